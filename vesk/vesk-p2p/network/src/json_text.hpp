// JSON string writing for the swarm's log and event lines: the codec's escaping.
#pragma once

#include <string>
#include <string_view>

#include "vesk_codec/json_text.hpp"

namespace vesk_p2p::network::json_text {

inline void append_string(std::string& out, std::string_view s) { vesk_codec::append_json_string(out, s); }

}  // namespace vesk_p2p::network::json_text
