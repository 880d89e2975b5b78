/*
 * Turns the published release anchor into one line of text for display, and posts release events
 * to a webhook the operator configured. For the anchor, a DNS-over-HTTPS answer is fetched,
 * checked as UTF-8, then passed through JSON parsing, record decoding and signature checking; the
 * first step that fails decides the text. Problems come back as text, so callers have no separate
 * error path. The webhook side builds its request on the calling thread and sends it from a
 * detached one.
 */
#include "ormek_top_host/release_anchor_webhook.hpp"

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "ormek_top_base/json_util.hpp"
#include "ormek_dns_anchor/anchor.hpp"
#include "ormek_top_host/release_threads.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::release {

namespace {

// No anchor key is pinned in this build: records are shown as not verified.
const std::optional<vesk_core::Bytes>& build_anchor_key() {
  static const std::optional<vesk_core::Bytes> k;
  return k;
}

}  // namespace

// The leading mark grades the result: ✗ means no record could be decoded, ⚠ means one was decoded
// but its signature is not confirmed, and ✓ is reached only after verification returns true.
std::string dns_anchor_line(std::string_view body, const std::optional<vesk_core::Bytes>& anchor_key) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return "✗ DNS anchor: JSON parse: " + parsed.error;
  std::string record;
  // Just the first answer is looked at. An absent, empty or oddly typed answer leaves `record`
  // empty and so reads as not published.
  if (const auto* ans = jsonu::member(*parsed.value, "Answer"); ans && ans->is_array() && !ans->as_array().empty()) {
    if (const auto* d = jsonu::member(ans->as_array()[0], "data"); d && d->is_string()) {
      // TXT data arrives in DNS presentation form, so "abc" with its quotes becomes abc before
      // decoding.
      std::string_view s = d->get_string();
      while (!s.empty() && s.front() == '"') s.remove_prefix(1);
      while (!s.empty() && s.back() == '"') s.remove_suffix(1);
      record = std::string(s);
    }
  }
  if (record.empty()) return "✗ DNS anchor: _ormek-tip TXT record not published yet";
  auto a = ormek_dns_anchor::decode(record);
  if (!a.ok()) return "✗ DNS anchor: parse failed: " + a.error().to_string();
  const auto& an = a.value();
  const std::string head = fmt::format("DNS anchor: {} @ height {} · key {}…", an.record_type, an.height,
                                       an.key_id.substr(0, std::min<size_t>(8, an.key_id.size())));
  // Tested after decoding, so the height and key id can be shown even without a key.
  if (!anchor_key) return "⚠ " + head + " (signature NOT verified: no anchor key in this build)";
  auto v = ormek_dns_anchor::verify_signed_anchor(an, *anchor_key);
  // An error here means the check could not be completed; a false value below means it ran and the
  // signature did not match.
  if (!v.ok()) return "⚠ " + head + " (signature NOT verified: " + v.error().to_string() + ")";
  if (!v.value()) return "⚠ " + head + " (signature NOT verified: it does not match the anchor key)";
  return "✓ " + head + " (SQIsign signature verified)";
}

std::string fetch_dns_anchor_from(std::string_view doh_base, std::optional<vesk_core::Bytes> anchor_key,
                                  bool allow_private) {
  const std::string url = fmt::format("{}/dns-query?name={}&type=TXT", doh_base, kTipRecordName);
  vesk_http_client::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(5);
  // 64 << 10 is 65,536 bytes.
  o.max_body = 64 << 10;
  o.allow_private = allow_private;
  auto client = vesk_http_client::Client::create(o);
  if (!client.ok()) return "✗ DNS anchor: client init failed: " + client.error();
  auto r = client.value().get(url, {{"accept", "application/dns-json"}});
  if (!r.ok()) return "✗ DNS anchor: DoH request failed: " + r.error();
  if (!valid_utf8(r.value().body)) return "✗ DNS anchor: read body: the answer is not valid UTF-8";
  return dns_anchor_line(r.value().body, anchor_key);
}

std::string fetch_dns_anchor() { return fetch_dns_anchor_from(kDohBase, build_anchor_key(), false); }

// One body for every event post: the notification code's.
std::string webhook_body(std::string_view event, std::string_view detail) {
  return release_threads::webhook_body(event, detail);
}

// An unset, non-UTF-8 or blank setting turns the webhook off, and the event is then dropped
// without a message.
void vesk_webhook(std::string_view event, std::string_view detail) {
  auto url = env_overlay::get("ORMEK_TOP_WEBHOOK");
  if (!url || !valid_utf8(*url) || text::trim(*url).empty()) return;
  vesk_http_client::PostRequest req;
  req.url = std::string(text::trim(*url));
  req.headers = {{"content-type", "application/json"}};
  req.body = webhook_body(event, detail);
  req.timeout = std::chrono::seconds(4);
  // The operator chose the receiver; it may well be on this machine.
  req.allow_private = true;
  try {
    // The request is moved into the thread because this function returns before the post ends. The
    // outcome is discarded, so callers never learn whether it arrived.
    std::thread([req = std::move(req)] { (void)vesk_http_client::post(req); }).detach();
  } catch (const std::exception&) {
    // No thread: the event is dropped.
  }
}

}  // namespace ormek_top::release
