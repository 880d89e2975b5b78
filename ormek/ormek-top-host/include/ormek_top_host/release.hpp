// The signed release manifest and signed texts from the release hosts: decoding,
// detached Ed25519 signatures against the pinned key, the fetch with its retries and
// messages, the choice of this platform's build and the channel status texts. Every
// failure is one line of text; nothing here prints or logs. Blocking: call off the
// dashboard's frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace ormek_top {

struct Target {
  std::string url;         // required
  std::string blake3_hex;  // also accepted as "blake3"
  uint64_t size_bytes = 0;  // also accepted as "size"; 0: not stated
};

struct Release {
  std::string version;
  std::string url;          // accepted, not used
  std::string blake3_hex;   // accepted, not used
  uint64_t size_bytes = 0;  // accepted, not used
  std::map<std::string, Target> targets;
  std::string vesk_rev;

  // This platform's build (build::release_settings().platform), or an empty target.
  Target for_self() const;
};

namespace top_core {
// Index of the release base whose manifest last passed its signature check.
extern std::atomic<std::size_t> ACTIVE_BASE;
}  // namespace top_core

namespace release {

inline constexpr std::string_view kManifestName = "ormek-top-latest.json";
inline constexpr std::string_view kSignatureInvalid = "MANIFEST SIGNATURE INVALID";

// Decodes a manifest: an object (or the positional array form) of the fields above;
// unknown keys skipped; a repeated key (also once under each of two names), a wrong
// type, a missing target url or trailing bytes are errors (serde-style texts).
vesk_core::Result<Release, std::string> decode_release(std::string_view json);

// Steps 4 to 6 of the signature check: the pinned key, the signature text (128 hex
// digits, white space around ignored) and the Ed25519 check over `body`.
std::optional<std::string> check_signature(std::string_view name, std::string_view sig_text, std::string_view body);

// The entry of the release bases at ACTIVE_BASE, clamped to the last.
std::string active_base();

// GETs {base}/{name}.sig2 and checks it against `body`.
vesk_core::Result<void, std::string> verify_signed_body(const std::string& base, std::string_view name,
                                                        std::string_view body);

// GETs {base}/{name} and verifies it; the verified text.
vesk_core::Result<std::string, std::string> fetch_signed_text(const std::string& base, std::string_view name);

// The signed manifest from the first base that serves one (two attempts each, none after
// a signature failure).
vesk_core::Result<Release, std::string> fetch_latest();

// "…" quoted form of the first 48 characters, as the parse error shows the body.
std::string quoted_head(std::string_view body, std::size_t chars = 48);

// Of the notification code beside this module: posts the event notice to
// ORMEK_TOP_WEBHOOK (when set and not blank) on a thread of its own; never fails.
void vesk_webhook(std::string_view event, std::string_view detail);

// One status line about the DNS tip anchor.
std::string fetch_dns_anchor();

}  // namespace release

namespace channel_msg {
std::string release_channel_stale_msg(std::string_view channel_version);
std::string release_channel_current_msg(std::string_view channel_version);
}  // namespace channel_msg

}  // namespace ormek_top
