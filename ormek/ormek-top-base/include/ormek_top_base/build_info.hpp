// Build stamps of the dashboard executable, fixed at build time (CMake settings
// ORMEK_TOP_VERSION, ORMEK_TOP_VESK_REV, ORMEK_TOP_PLATFORM_KEY, ORMEK_TOP_RELEASE_BASES,
// ORMEK_TOP_RELEASE_PUBKEY, ORMEK_TOP_COMMUNITY_UPLOAD_REF, ORMEK_TOP_UPLOAD_SHA256,
// ORMEK_TOP_REPAIRED_SHA256). They live in their own small library so a test build of the
// executable can carry another version and release key (ormek_top_variant in CMake).
#pragma once

#include <array>
#include <string_view>

namespace ormek_top::build_info {

// The dashboard's version, "10.8.4" in a release build.
std::string_view version();
// The framework revision stamp: "full:" and 64 lower-case hex digits.
std::string_view vesk_rev();
// The platform key of this build in the release manifest's targets ("linux-x64").
std::string_view platform_key();
// The release channel's three base URLs, tried in order.
const std::array<std::string_view, 3>& release_bases();
// The pinned Ed25519 release public key, 64 lower-case hex digits.
std::string_view release_pubkey_hex();
// The community model's upload (a registry reference) and the SHA-256 of that upload and of
// its repaired copy as tested, 64 lower-case hex digits; all empty when the build names none.
std::string_view community_upload_ref();
std::string_view community_upload_sha256();
std::string_view community_repaired_sha256();

}  // namespace ormek_top::build_info
