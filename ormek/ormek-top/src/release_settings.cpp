// The release settings in force: the executable's build stamps unless a test replaced them.
#include "ormek_top/release_settings.hpp"

#include <string_view>

#include "ormek_top/build_info.hpp"

namespace ormek_top::build {
namespace {

// "https://host[:port]" of a base URL: the release site the manual fallback names.
std::string site_of(std::string_view base) {
  const size_t scheme = base.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = base.find('/', from);
  return std::string(base.substr(0, slash));
}

}  // namespace

ReleaseSettings settings_of_build() {
  ReleaseSettings s;
  const auto& bases = build_info::release_bases();
  for (size_t i = 0; i < bases.size(); ++i) s.bases[i] = std::string(bases[i]);
  s.pinned_key_hex = std::string(build_info::release_pubkey_hex());
  s.platform = std::string(build_info::platform_key());
  s.version = std::string(build_info::version());
  s.vesk_rev = std::string(build_info::vesk_rev());
  s.download_host = site_of(bases[0]);
  return s;
}

namespace {
ReleaseSettings& cell() {
  static ReleaseSettings s = settings_of_build();
  return s;
}
}  // namespace

const ReleaseSettings& release_settings() { return cell(); }
void set_release_settings_for_tests(ReleaseSettings s) { cell() = std::move(s); }

}  // namespace ormek_top::build
