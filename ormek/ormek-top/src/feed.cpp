#include "ormek_top/feed.hpp"

#include "ormek_top/http_client.hpp"

namespace ormek_top::feed {

Best fetch_best(const Config& config) {
  if (auto s = http_client::fetch(config.api)) return {*s, true, "local"};
  return {NodeStatus{}, false, "offline"};
}

}  // namespace ormek_top::feed
