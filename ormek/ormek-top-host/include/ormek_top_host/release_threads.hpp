// The background threads of the release channel and the notices: the DNS anchor lookup,
// the webhook delivery, the headless auto-update loop, the periodic release check and the
// update key's check. Each one-shot thread sends exactly one line to its sink and ends;
// a sink whose receiver has gone must simply drop the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top::release_threads {

using LineSink = std::function<void(std::string)>;

// {"source":"ormek-top","version":"…","vesk_rev":"…","event":…,"detail":…}
std::string webhook_body(std::string_view event, std::string_view detail);

// ORMEK_TOP_WEBHOOK when set, valid and not blank after trimming.
std::optional<std::string> webhook_url();

// Posts `body` to `url` (content-type application/json, 4 s); the answer is dropped.
void deliver_webhook(const std::string& url, const std::string& body);

// ORMEK_TOP_UPDATE_EVERY_SECS: a positive decimal (optional "+"), else nothing.
std::optional<uint64_t> update_period();

// The waits of the headless loop without a fixed period, from the clock's sub-second
// nanoseconds: 600 + ns % 300 before the first check, 21,600 + ns % 1,800 between checks.
std::chrono::seconds first_wait(std::optional<uint64_t> period, std::optional<uint64_t> subsec_ns);
std::chrono::seconds next_wait(std::optional<uint64_t> period, std::optional<uint64_t> subsec_ns);

// The thread bodies (run them on their own threads).
void dns_anchor_lookup(LineSink send);
void periodic_release_check(LineSink send);
void update_check(LineSink send);
// Runs until it has installed a release, then records it and stops the in-process node;
// `stop` (may be null) ends the loop early, tested every 200 ms.
void headless_update_loop(const std::atomic<bool>* stop = nullptr);

// The text the update key sends when the install failed.
std::string update_failed_text(std::string_view version, std::string_view error);

}  // namespace ormek_top::release_threads
