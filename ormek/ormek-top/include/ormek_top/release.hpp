// The signed release manifest as the verbs call it.
#pragma once

#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace ormek_top {

struct Release {
  std::string version;
  std::string vesk_rev;
};

namespace release {
inline constexpr std::string_view kManifestName = "ormek-top-latest.json";
// GET of the manifest and its detached signature, checked against the pinned key.
vesk_core::Result<Release, std::string> fetch_latest();
}  // namespace release

namespace channel_msg {
// "✓ up to date (v{}; channel v{}) — checked", or the stale-channel warning.
std::string release_channel_current_msg(std::string_view channel_version);
}  // namespace channel_msg

}  // namespace ormek_top
