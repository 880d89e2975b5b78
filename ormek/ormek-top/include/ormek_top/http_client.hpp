// The status fetch as the feed fetchers call it.
#pragma once

#include <optional>
#include <string>

#include "ormek_top/status_feed.hpp"

namespace ormek_top::http_client {

// A node's or feed's status document over plain HTTP or from a local file; none when
// nothing valid answered.
std::optional<NodeStatus> fetch(const std::string& url);

}  // namespace ormek_top::http_client
