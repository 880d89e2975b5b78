/*
 * Holds the bodies of the background release work: looking for a new version, installing it, and
 * reporting the outcome as text lines or webhook posts. The one-shot functions hand their result
 * to the `send` callback they are given. The headless loop instead repeats until it is stopped or
 * an update is installed, and then asks the node to stop. Its waits come from an environment
 * setting or from long defaults with a clock-derived offset, and are slept in short slices so that
 * a stop request is noticed quickly.
 */
#include "ormek_top_host/release_threads.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "ormek_top_host/boot_health.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/sink.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::release_threads {

namespace {

// webhook_body puts no quotes around its values, so its JSON relies on json_escape writing them.
// The inner block ends the sink's life before `buf` is read.
void json_escape_into(std::string& out, std::string_view s) {
  std::vector<uint8_t> buf;
  {
    vesk_codec::Sink sink(buf);
    vesk_codec::json_escape(sink, s);
  }
  out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
}

// The nanoseconds within the current second, 0 to 999,999,999, used as a cheap source of spread
// for the waits. A clock set before the epoch gives nothing, which the waits treat as offset 0.
std::optional<uint64_t> subsec_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() % 1'000'000'000;
  return static_cast<uint64_t>(ns);
}

// Sleeps `d` in 200 ms slices; false when `stop` was set.
bool wait_for(std::chrono::seconds d, const std::atomic<bool>* stop) {
  // The steady clock keeps the wait's length unaffected by changes to the wall clock.
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop && stop->load()) return false;
    // The last slice is cut to the time left. If the end passes between the loop test and this
    // line, the duration is negative and the sleep returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(200), end - std::chrono::steady_clock::now()));
  }
  // Catches a stop that was set during the last slice.
  return !(stop && stop->load());
}

}  // namespace

std::string webhook_body(std::string_view event, std::string_view detail) {
  const auto& s = build::release_settings();
  std::string out = "{\"source\":\"ormek-top\",\"version\":";
  json_escape_into(out, s.version);
  out += ",\"vesk_rev\":";
  json_escape_into(out, s.vesk_rev);
  out += ",\"event\":";
  json_escape_into(out, event);
  out += ",\"detail\":";
  json_escape_into(out, detail);
  out += "}";
  return out;
}

std::optional<std::string> webhook_url() {
  auto v = vesk_core::env_get("ORMEK_TOP_WEBHOOK");
  if (!v || !vesk_core::is_valid_utf8(*v) || text::trim(*v).empty()) return std::nullopt;
  return v;
}

// Blocks the calling thread for the post, unlike release::vesk_webhook, which starts its own.
void deliver_webhook(const std::string& url, const std::string& body) {
  vesk_http_client::PostRequest r;
  r.url = url;
  r.headers = {{"content-type", "application/json"}};
  r.body = body;
  r.timeout = std::chrono::seconds(4);
  // The URL is this user's own setting, often a receiver on this machine or network.
  r.allow_private = true;
  (void)vesk_http_client::post(r);  // no retry, no status check; the URL is never logged
}

// Accepts plain digits with one optional leading "+", so "+90" gives 90, while " 90", "90s" and
// "0" give nothing and the default waits apply.
std::optional<uint64_t> update_period() {
  auto v = vesk_core::env_get("ORMEK_TOP_UPDATE_EVERY_SECS");
  if (!v) return std::nullopt;
  std::string_view t = *v;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
  // below cannot overflow.
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// Without a set period the wait is 600 to 899 seconds: 123,456,789 ns % 300 is 189, giving 789.
// The offset keeps hosts started together from asking at the same moment.
std::chrono::seconds first_wait(std::optional<uint64_t> period, std::optional<uint64_t> subsec_ns) {
  if (period) return std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*period, 1ull << 40)));
  return std::chrono::seconds(600 + static_cast<int64_t>(subsec_ns ? *subsec_ns % 300 : 0));
}

// The default here is 21,600 to 23,399 seconds, so six hours plus up to half an hour.
std::chrono::seconds next_wait(std::optional<uint64_t> period, std::optional<uint64_t> subsec_ns) {
  if (period) return std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*period, 1ull << 40)));
  return std::chrono::seconds(21'600 + static_cast<int64_t>(subsec_ns ? *subsec_ns % 1'800 : 0));
}

void dns_anchor_lookup(LineSink send) { send(release::fetch_dns_anchor()); }

// Receivers tell the outcomes apart by prefix. A failure other than an invalid signature sends
// "AUTO-CHECK:" with no version after it, so being offline raises no alarm.
void periodic_release_check(LineSink send) {
  auto r = release::fetch_latest();
  if (r.ok()) return send("AUTO-CHECK:" + r->version);
  if (r.error().find(release::kSignatureInvalid) != std::string::npos) return send("AUTO-CHECK-ERR:" + r.error());
  send("AUTO-CHECK:");
}

std::string update_failed_text(std::string_view version, std::string_view error) {
  const auto& s = build::release_settings();
  return "update v" + std::string(version) + " failed: " + std::string(error) + " — fallback: wget " +
         s.download_host + "/downloads/ormek-top-v" + std::string(version) + "-" + s.platform;
}

// Installs when the published version is strictly greater than the running one; a failed install
// sends the manual download command along with the error.
void update_check(LineSink send) {
  auto r = release::fetch_latest();
  if (!r.ok()) return send("⚠ update check: " + r.error());
  const Release& rel = r.value();
  if (top_core::version_gt(rel.version, build::release_settings().version)) {
    auto s = self_update::self_update(rel);
    if (s.ok()) return send(std::move(s).value());
    return send(update_failed_text(rel.version, s.error()));
  }
  send(channel_msg::release_channel_current_msg(rel.version));
}

// Returning on `stop` skips the last two calls, so the node is asked to stop only when an update
// was installed.
void headless_update_loop(const std::atomic<bool>* stop) {
  const auto period = update_period();
  if (!wait_for(first_wait(period, subsec_now()), stop)) return;
  std::string installed;
  for (;;) {
    // After a crash loop, or into a directory this user cannot write, nothing is tried.
    if (boot_health::auto_updates_stopped() || !self_update::install_dir_writable()) {
      if (!wait_for(next_wait(period, subsec_now()), stop)) return;
      continue;
    }
    auto r = own_node::headless_update_once();
    if (!r.ok()) {
      std::fprintf(stderr, "ormek-top: update check: %s\n", r.error().c_str());
    } else if (r.value()) {
      // A successful result that holds no version means nothing was installed, and the loop waits
      // for the next round.
      installed = *r.value();
      break;
    }
    if (!wait_for(next_wait(period, subsec_now()), stop)) return;
  }
  // The pending version is recorded before the stop is requested, so it is already set when
  // shutdown begins.
  own_node::set_update_pending(installed);
  own_node::request_own_stop();
}

}  // namespace ormek_top::release_threads
