// The request side's small pieces: the backfill request record as the dashboard sends
// it, the outcome of a request task, dial advice, and the live tip read from the
// operators' mirrors (both fetch forms behind an HTTP seam, so tests script the hosts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vesk_core/bytes.hpp"

namespace ormek_top_sync::block_sync {

// The trust root: a height and the block hash there.
using AnchorTip = std::pair<uint64_t, vesk_core::Hash32>;

// One backfill request. Sent as compact JSON with the keys in the order
// from, to, headers_only, codec: {"from":20000,"to":30000,"headers_only":true,"codec":5}.
struct BackfillReq {
  uint64_t from = 0;
  uint64_t to = 0;  // included
  bool headers_only = true;
  uint8_t codec = 5;

  std::vector<uint8_t> encode() const;
};

// The codecs the dashboard asks for.
inline constexpr uint8_t kCodecSkeleton = 2;
inline constexpr uint8_t kCodecSnapshotHeader = 3;
inline constexpr uint8_t kCodecSnapshotTrailer = 4;
inline constexpr uint8_t kCodecHeaderPage = 5;

// What a chunk or probe task got.
struct TransportFailure {
  std::string error;
};
struct TimedOut {};
using RequestOutcome = std::variant<std::vector<uint8_t>, TransportFailure, TimedOut>;

using LogFn = std::function<void(std::string)>;

// Counts transport failures over every kind of request.
class ReplyFailures {
 public:
  uint64_t count() const { return n_.load(std::memory_order_relaxed); }
  uint64_t add() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<uint64_t> n_{0};
};
ReplyFailures& reply_failures();  // the process-wide counter

// Answer bytes as they are; none for a time-out (silent) or a transport failure, which
// is counted and logged as "[sync] {kind} request failed: {error} ({n} so far)" on the
// first and every 64th.
std::optional<std::vector<uint8_t>> reply_bytes(RequestOutcome outcome, std::string_view kind);
std::optional<std::vector<uint8_t>> reply_bytes(RequestOutcome outcome, std::string_view kind,
                                                ReplyFailures& failures, const LogFn& log);

// Advice for a failed dial: known Windows socket codes and words, else the first 110
// characters of the error.
std::string dial_error_hint(std::string_view error);

// ---- live tip ----

// Bodies larger than this are not read.
inline constexpr size_t kLiveTipMaxBody = 64 * 1024;
inline constexpr std::chrono::seconds kLiveTipTimeout{5};
// Each awaited answer of the blocking fetch waits at most this long.
inline constexpr std::chrono::seconds kLiveTipWait{6};

// A body read: the height (none when missing, not a non-negative 64-bit JSON integer,
// or 0), or the JSON error when the body is not one JSON text.
struct LiveTipRead {
  std::optional<uint64_t> height;
  std::optional<std::string> json_error;
};
LiveTipRead read_live_tip_body(std::string_view body);

// One GET: the body, or the transport's error text.
struct HttpReply {
  std::optional<std::string> body;
  std::string error;
};
// The HTTP seam: GET `url` with "cache-control: no-cache", time-out 5 s, body capped at
// kLiveTipMaxBody (a longer body is an error). Must be callable from several threads.
using TipGet = std::function<HttpReply(const std::string& url)>;

// The production GET on the process-wide blocking client.
HttpReply live_tip_http_get(const std::string& url);

// The live-tip files asked, in order: ORMEK_LIVE_TIP_URL's comma-separated URLs when it is
// text (blank pieces dropped, so a blank value asks none), else the operators' two mirrors.
std::vector<std::string> live_tip_endpoints();
// `endpoint` + "?cb=" + `now_ms`.
std::string cache_busted(std::string_view endpoint, uint64_t now_ms);
// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
uint64_t unix_now_ms();

// Both mirrors at once on threads of their own; the first height wins. Each failed
// mirror logs "[tipfetch] request failed for {url}: {error}" or
// "[tipfetch] bad JSON from {url}: {error}". Each wait lasts at most `wait`; a wait that
// runs out, or both mirrors failing, gives none.
std::optional<uint64_t> fetch_live_tip_blocking(const TipGet& get, const std::vector<std::string>& endpoints,
                                                uint64_t now_ms, const LogFn& log,
                                                std::chrono::milliseconds wait = kLiveTipWait);
std::optional<uint64_t> fetch_live_tip_blocking();

// The mirrors one after the other ("[tip] {} get err: {}", "[tip] {} json err: {}").
std::optional<uint64_t> fetch_live_tip_inner(const TipGet& get, const std::vector<std::string>& endpoints,
                                             uint64_t now_ms, const LogFn& log);
std::optional<uint64_t> fetch_live_tip_inner();

}  // namespace ormek_top_sync::block_sync
