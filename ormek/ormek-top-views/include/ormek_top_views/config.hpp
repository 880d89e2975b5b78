// What the dashboard runs with once its options are read: the status endpoint, the feed,
// the refresh interval and the mode. Set on the main thread before any view starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top {

// The operators' status endpoint and status-feed file (build-time settings).
inline constexpr std::string_view kDefaultApi = "https://status.ormek.network/api/v1/status";
inline constexpr std::string_view kDefaultFeed = "https://status.ormek.network/ormek-status.json";

struct Config {
  std::string api = std::string(kDefaultApi);
  std::string feed = std::string(kDefaultFeed);
  std::optional<std::string> update_note;  // the start-up update's notice (terminal mode)
  uint64_t interval = 2;                   // seconds between refreshes
  bool lite = false;
  bool once = false;
  bool tui = true;
};

}  // namespace ormek_top
