// Two small outbound operations of the release module: the DNS tip anchor fetch (one line
// of text for the terminal dashboard) and the event webhook (a detached post to
// ORMEK_TOP_WEBHOOK). Blocking calls except the post; no logging of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_host/node_values.hpp"  // kTipRecordName
#include "vesk_core/bytes.hpp"

namespace ormek_top::release {

// The DNS-over-HTTPS resolver this build asks for the tip-anchor record (kTipRecordName).
inline constexpr std::string_view kDohBase = "https://cloudflare-dns.com";

// One line, never an error: "✓ DNS anchor: ..." only when the record's signature verifies
// against the build's anchor key, "⚠ DNS anchor: ... NOT verified ..." when it does not
// (or no key is configured), "✗ DNS anchor: ..." for every failure.
std::string fetch_dns_anchor();
// The same against another resolver base (tests: a stand-in on 127.0.0.1) and key.
std::string fetch_dns_anchor_from(std::string_view doh_base, std::optional<vesk_core::Bytes> anchor_key,
                                  bool allow_private);
// Steps 5 to 9 on a resolver's answer body.
std::string dns_anchor_line(std::string_view body, const std::optional<vesk_core::Bytes>& anchor_key);

// Posts {"source":"ormek-top","version":"10.8.4","vesk_rev":...,"event":...,"detail":...}
// on a detached thread when ORMEK_TOP_WEBHOOK is set and not blank; never blocks.
void vesk_webhook(std::string_view event, std::string_view detail);
// The body of an event post.
std::string webhook_body(std::string_view event, std::string_view detail);

}  // namespace ormek_top::release
