// The release settings in force: the executable's build stamps unless a test replaced them.
#include "ormek_top_host/release_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_base/build_info.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::build {
namespace {

// "https://host[:port]" of a base URL: the release site the manual fallback names.
std::string site_of(std::string_view base) {
  const size_t scheme = base.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = base.find('/', from);
  return std::string(base.substr(0, slash));
}

// ORMEK_TOP_RELEASE_BASE (text, not blank, its trailing "/" dropped) in place of all three
// bases: a devnet's join.env points it at the devnet. Whatever comes from there is still
// checked against the built-in key.
std::optional<std::string> release_base_setting() {
  const auto v = vesk_core::env_get("ORMEK_TOP_RELEASE_BASE");
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  std::string b(vesk_core::trim_unicode_whitespace(*v));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return std::nullopt;
  return b;
}

}  // namespace

ReleaseSettings settings_of_build() {
  ReleaseSettings s;
  const auto& bases = build_info::release_bases();
  const auto named = release_base_setting();
  for (size_t i = 0; i < bases.size(); ++i) s.bases[i] = named ? *named : std::string(bases[i]);
  s.pinned_key_hex = std::string(build_info::release_pubkey_hex());
  s.platform = std::string(build_info::platform_key());
  s.version = std::string(build_info::version());
  s.vesk_rev = std::string(build_info::vesk_rev());
  s.download_host = site_of(s.bases[0]);
  return s;
}

namespace {
// Read by detached threads (the release check, the boot-health mark, the assistant's
// downloads), which may still run while the process exits: never destroyed.
ReleaseSettings& cell() {
  static ReleaseSettings& s = *new ReleaseSettings(settings_of_build());
  return s;
}
}  // namespace

const ReleaseSettings& release_settings() { return cell(); }
void set_release_settings_for_tests(ReleaseSettings s) { cell() = std::move(s); }

}  // namespace ormek_top::build
