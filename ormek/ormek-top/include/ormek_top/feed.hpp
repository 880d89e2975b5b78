// The status fetch of the views: the best status available right now.
#pragma once

#include <string>

#include "ormek_top/entry.hpp"
#include "ormek_top/status_feed.hpp"

namespace ormek_top::feed {

struct Best {
  NodeStatus status;
  bool have_status = false;
  std::string source;  // "feed", "feed-stale", "local" or "offline"
};

// This build asks only the node at `config.api` (http_client::fetch): "local" when it
// answered, else an empty status and "offline". The feed files come with the views.
Best fetch_best(const Config& config);

}  // namespace ormek_top::feed
