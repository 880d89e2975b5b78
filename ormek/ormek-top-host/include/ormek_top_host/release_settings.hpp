// The build's release settings as the self-update reads them: the three release bases,
// the pinned release key, the platform key of this build, the version and the framework
// revision stamp. The executable's build fixes them; tests install their own.
#pragma once

#include <array>
#include <string>

namespace ormek_top::build {

struct ReleaseSettings {
  std::array<std::string, 3> bases;  // HTTPS downloads directories, no trailing slash
  std::string pinned_key_hex;        // Ed25519 public key, 64 hex digits
  std::string platform;              // the `targets` key this build installs, "linux-x64"
  std::string version;               // this build's version, "10.8.4"
  std::string vesk_rev;              // "full:" and 64 lower-case hex digits
  std::string download_host;         // the release site named in the manual fallback
  std::string ca_file;               // tests: the authority of their own HTTPS host; else empty
};

// The build's own settings: its stamps (build_info), the fallback's download host being the
// scheme and host of the primary release base.
ReleaseSettings settings_of_build();

// The settings in force (the build's, unless a test replaced them).
const ReleaseSettings& release_settings();

// Replaces the settings for the rest of the process; call before any other thread reads
// them (tests and test fixtures only).
void set_release_settings_for_tests(ReleaseSettings s);

}  // namespace ormek_top::build
