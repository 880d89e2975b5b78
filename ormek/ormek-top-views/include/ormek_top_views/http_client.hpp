// The status fetch: a node's or a feed's status document, over plain HTTP or from a local
// file ("file:" followed by the path), decoded into a NodeStatus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_views/status_records.hpp"

namespace ormek_top::http_client {

// Nothing for a missing file, no answer, no JSON object in the text, or an invalid status.
std::optional<status_records::NodeStatus> fetch(const std::string& url);
// From the first "{" to the last "}" of a whole response (status line and headers included);
// a response whose status line is not 2xx gives nothing.
std::optional<status_records::NodeStatus> status_from_response(std::string_view text);

}  // namespace ormek_top::http_client
