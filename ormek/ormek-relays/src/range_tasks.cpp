// The range request tasks, their shared bookkeeping and the window top-up.
#define BOOST_ASIO_NO_DEPRECATED 1
#include "ormek_relays/range_tasks.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <zstd.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "fmt/format.h"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/peer_choice.hpp"
#include "ormek_relays/serve_read.hpp"
#include "ormek_record/record.hpp"
#include "vesk_core/backoff.hpp"
#include "vesk_core/env.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_relays::range_tasks {

namespace asio = boost::asio;
using vesk_p2p::network::RequestResult;

uint64_t initial_chunk(std::optional<uint64_t> setting) {
  return std::clamp<uint64_t>(setting.value_or(kChunkMax), kChunkMin, kChunkMax);
}
uint64_t grown_chunk(uint64_t c) { return std::min<uint64_t>(c + c / 4, kChunkMax); }
uint64_t shrunk_chunk(uint64_t c) { return std::max<uint64_t>(c / 2, kChunkMin); }

Clock::duration busy_wait(uint32_t n) {
  constexpr vesk_core::Backoff kBusy{std::chrono::milliseconds(25), std::chrono::milliseconds(400)};
  return kBusy.delay(n);
}
Clock::duration backoff_delay(uint32_t failures) {
  constexpr vesk_core::Backoff kRange{std::chrono::milliseconds(250), std::chrono::seconds(8)};
  return kRange.delay(failures);
}

uint64_t braid_gap_chunk() {
  const auto v = vesk_core::env_get("ORMEK_BRAID_GAP_CHUNK");
  const auto n = v ? vesk_core::parse_unsigned(*v) : std::nullopt;
  if (!n) return kBraidGapChunkDefault;
  return std::clamp<uint64_t>(*n, kBraidGapChunkMin, kChunkMax);
}

std::string first_bytes_hex(ByteSpan answer) {
  if (answer.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < answer.size() && i < 8; ++i) out += fmt::format("{:02x}", answer[i]);
  return out;
}

// ---- answers with their records

size_t record_room(ByteSpan bytes, size_t cap) noexcept {
  if (bytes.empty()) return 0;
  if (bytes[0] == ormek_record::kJsonFirstByte) return std::min(bytes.size(), cap);
  if (bytes[0] != ormek_record::kFrameByte || bytes.size() <= ormek_record::kFrameHeaderSize) return 0;
  const ByteSpan payload = bytes.subspan(ormek_record::kFrameHeaderSize);
  const unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return cap;
  return stated < cap ? size_t(stated) : cap;
}

namespace {

// One answer of a peer decodes at a time: what a peer's answers cost in decoding stays
// within one answer's budget (and what decoding takes beside it), however many of its
// answers arrive at once. A decoding waits for the one before it from the same peer; the
// one it waits for waits on nothing.
class DecodeTurns {
 public:
  // Takes the peer's turn when it is free (a coroutine that must not block its thread
  // asks again later); `give` hands it back.
  bool try_take(const vesk_p2p::PeerId& peer) {
    std::lock_guard lock(mu_);
    return busy_.insert(peer).second;
  }
  void give(const vesk_p2p::PeerId& peer) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(peer);
    }
    freed_.notify_all();
  }
  class Turn {
   public:
    Turn(DecodeTurns& t, const vesk_p2p::PeerId& peer) : t_(t), peer_(peer) {
      std::unique_lock lock(t_.mu_);
      t_.freed_.wait(lock, [&] { return !t_.busy_.contains(peer_); });
      t_.busy_.insert(peer_);
    }
    ~Turn() {
      {
        std::lock_guard lock(t_.mu_);
        t_.busy_.erase(peer_);
      }
      t_.freed_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    DecodeTurns& t_;
    vesk_p2p::PeerId peer_;
  };

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_set<vesk_p2p::PeerId> busy_;
};

DecodeTurns& decode_turns() {
  static DecodeTurns turns;
  return turns;
}

}  // namespace

namespace {

// decode_answer in the peer's turn, which the caller holds.
vesk_core::Result<DecodedAnswer, std::string> decode_in_turn(ByteSpan bytes,
                                                             const std::shared_ptr<vesk_p2p::HeldBytes>& held,
                                                             const vesk_p2p::PeerId& peer) {
  const bool raw = bytes.size() >= serve_read::kMagicSize &&
                   (std::memcmp(bytes.data(), serve_read::kRaw, serve_read::kMagicSize) == 0 ||
                    std::memcmp(bytes.data(), serve_read::kRawCut, serve_read::kMagicSize) == 0);
  // What this decoding holds charged to the peer, given back on every return.
  struct Charged {
    const std::shared_ptr<vesk_p2p::HeldBytes>& account;
    const vesk_p2p::PeerId& peer;
    size_t bytes = 0;
    ~Charged() {
      if (account && bytes) account->release(peer, bytes);
    }
  } charged{held, peer};
  // Decoded values (and inflated bytes) charged to the peer as they are reserved, a chunk
  // at a time; the chunks stay charged until the answer is handed on.
  bool share_refused = false;
  std::function<bool(size_t)> source;
  if (held) {
    source = [&](size_t n) {
      if (held->charge(peer, n) != vesk_p2p::HeldBytes::Charge::Held) {
        share_refused = true;
        return false;
      }
      charged.bytes += n;
      return true;
    };
  }
  if (!raw) {
    auto d = serve_read::decode_backfill_resp(bytes, source);
    if (share_refused) return vesk_core::Err(std::string(kHeldError));
    if (!d.ok()) return vesk_core::Err(std::move(d).error());
    return DecodedAnswer{std::move(*d), {}};
  }
  // The frames as decode_backfill_resp reads them (a torn last frame ends the answer; a
  // record that does not decode is skipped), each decoded block beside its bytes.
  DecodedAnswer out;
  ormek_chain_log::chain_log::DecodeBudget budget;  // one for the whole answer
  size_t p = serve_read::kMagicSize;
  while (bytes.size() - p >= 4) {
    const uint32_t len = uint32_t(bytes[p]) | uint32_t(bytes[p + 1]) << 8 | uint32_t(bytes[p + 2]) << 16 |
                         uint32_t(bytes[p + 3]) << 24;
    if (bytes.size() - p - 4 < len) break;
    const ByteSpan rec = bytes.subspan(p + 4, len);
    p += 4 + size_t(len);
    // The record's room: what it says it holds (honest records say), else the block limit.
    const size_t room =
        record_room(rec, std::min({ormek_chain_log::chain_log::kMaxBlockBody, budget.left, budget.inflate_left}));
    if (held && room > 0) {
      if (held->charge(peer, room) != vesk_p2p::HeldBytes::Charge::Held) return vesk_core::Err(std::string(kHeldError));
      charged.bytes += room;
    }
    const size_t left_before = budget.left;
    auto body = ormek_chain_log::chain_log::record_body(rec, &budget);
    if (held && room > 0) {
      // The record keeps what it took; the rest of its room goes back.
      const size_t unused = room - std::min(room, left_before - budget.left);
      held->release(peer, unused);
      charged.bytes -= unused;
    }
    if (budget.spent) return vesk_core::Err(std::string(serve_read::kBudgetError));
    if (!body) continue;
    size_t drawn = 0;
    const size_t values_before = budget.left;
    auto b = ormek_chain_log::chain_log::block_from_body(*body, &budget, source, &drawn);
    body.reset();
    if (held && drawn > 0) {
      // Each record draws whole chunks; what its values did not take goes back now, or a
      // full answer of small blocks would pass the share one chunk a block.
      const size_t unused = drawn - std::min(drawn, values_before - budget.left);
      held->release(peer, unused);
      charged.bytes -= std::min(charged.bytes, unused);
    }
    if (share_refused) return vesk_core::Err(std::string(kHeldError));
    if (budget.spent) return vesk_core::Err(std::string(serve_read::kBudgetError));
    if (!b) continue;
    // The log's index trusts a binary record's frame height: only a record whose frame
    // names its own block's height goes into the log as it came.
    const bool keep = rec[0] == ormek_record::kFrameByte && ormek_record::probe_height(rec) == b->height();
    out.records.push_back(keep ? Bytes(rec.begin(), rec.end()) : Bytes{});
    out.blocks.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

vesk_core::Result<DecodedAnswer, std::string> decode_answer(ByteSpan bytes,
                                                            const std::shared_ptr<vesk_p2p::HeldBytes>& held,
                                                            const vesk_p2p::PeerId& peer) {
  const DecodeTurns::Turn turn(decode_turns(), peer);
  return decode_in_turn(bytes, held, peer);
}

std::optional<vesk_core::Result<DecodedAnswer, std::string>> try_decode_answer(
    ByteSpan bytes, const std::shared_ptr<vesk_p2p::HeldBytes>& held, const vesk_p2p::PeerId& peer) {
  auto& turns = decode_turns();
  if (!turns.try_take(peer)) return std::nullopt;
  struct Give {
    DecodeTurns& t;
    const vesk_p2p::PeerId& peer;
    ~Give() { t.give(peer); }
  } give{turns, peer};
  return decode_in_turn(bytes, held, peer);
}

RangeBatch checked_batch(std::string peer, DecodedAnswer answer, const CheckFn& check) {
  RangeBatch out{std::move(peer), {}, {}};
  if (!check) {
    out.blocks = std::move(answer.blocks);
    out.records = std::move(answer.records);
    return out;
  }
  bool with = !answer.blocks.empty() && answer.records.size() == answer.blocks.size();
  std::vector<uint64_t> heights;
  if (with) {
    heights.reserve(answer.blocks.size());
    for (const auto& b : answer.blocks) {
      // Strictly rising heights make a kept block's height name the one it was.
      if (!heights.empty() && b.height() <= heights.back()) with = false;
      heights.push_back(b.height());
    }
  }
  auto checked = check(std::move(answer.blocks));
  out.blocks = std::move(checked.blocks);
  out.checked_under = checked.under;
  if (!with) return out;
  out.records.resize(out.blocks.size());
  size_t j = 0;
  for (size_t k = 0; k < out.blocks.size(); ++k) {
    const uint64_t h = out.blocks[k].height();
    while (j < heights.size() && heights[j] < h) ++j;
    if (j < heights.size() && heights[j] == h) out.records[k] = std::move(answer.records[j++]);
  }
  return out;
}

// ---- result channel

ResultChannel::Send ResultChannel::try_send(RangeBatch& batch) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Send::Closed;
    if (q_.size() >= capacity_) return Send::Full;
    q_.push_back(std::move(batch));
    wake = waker_;
  }
  if (wake) wake();
  return Send::Ok;
}

std::optional<RangeBatch> ResultChannel::try_recv() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  RangeBatch b = std::move(q_.front());
  q_.pop_front();
  return b;
}

void ResultChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  q_.clear();
  waker_ = nullptr;
}

size_t ResultChannel::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void ResultChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

// ---- shared bookkeeping

void Shared::lower_rewind(uint64_t height) {
  uint64_t cur = rewind_to.load();
  while (height < cur && !rewind_to.compare_exchange_weak(cur, height)) {
  }
}

std::optional<uint64_t> Shared::take_rewind() {
  const uint64_t v = rewind_to.exchange(UINT64_MAX);
  if (v == UINT64_MAX) return std::nullopt;
  return v;
}

// The peer's entry, made when missing; a full table first gives up its lowest score
// (0 reads the same as no entry, so those go first).
std::map<std::string, uint32_t>::iterator Shared::peer_entry(const std::string& peer) {
  auto it = peer_failures.find(peer);
  if (it != peer_failures.end()) return it;
  if (peer_failures.size() >= kMaxPeerRecords)
    peer_failures.erase(std::min_element(peer_failures.begin(), peer_failures.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  return peer_failures.emplace(peer, 0).first;
}

void Shared::peer_failed(const std::string& peer) {
  std::lock_guard lk(peers_mu);
  auto it = peer_entry(peer);
  if (it->second < kMaxPeerScore) ++it->second;
}

void Shared::peer_delivered(const std::string& peer) {
  std::lock_guard lk(peers_mu);
  auto it = peer_entry(peer);
  if (it->second > 0) --it->second;
}

void Shared::range_failed(const Range& r, Clock::time_point now) {
  std::lock_guard lk(backoff_mu);
  auto it = range_backoff.find(r);
  if (it == range_backoff.end()) {
    if (range_backoff.size() >= kMaxBackoffRanges)
      range_backoff.erase(std::min_element(range_backoff.begin(), range_backoff.end(),
                                           [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    it = range_backoff.emplace(r, Backoff{}).first;
  }
  if (it->second.failures < UINT32_MAX) ++it->second.failures;
  it->second.last = now;
}

void Shared::forget_ranges_below(uint64_t next) {
  std::lock_guard lk(backoff_mu);
  range_backoff.erase(range_backoff.begin(), range_backoff.lower_bound(Range{next, 0}));
}

uint32_t Shared::peer_score(const std::string& peer) {
  std::lock_guard lk(peers_mu);
  auto it = peer_failures.find(peer);
  return it == peer_failures.end() ? 0 : it->second;
}

std::map<std::string, int32_t> Shared::scores() {
  std::lock_guard lk(peers_mu);
  std::map<std::string, int32_t> out;
  for (const auto& [p, s] : peer_failures) out.emplace(p, int32_t(s));
  return out;
}

std::optional<Backoff> Shared::backoff(const Range& r) {
  std::lock_guard lk(backoff_mu);
  auto it = range_backoff.find(r);
  if (it == range_backoff.end()) return std::nullopt;
  return it->second;
}

bool Shared::take_gap_permit() {
  int n = gap_fill_permits.load();
  while (n > 0 && !gap_fill_permits.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

void Shared::return_gap_permit() { gap_fill_permits.fetch_add(1); }

BusyTurns::Flag BusyTurns::wait(const std::string& peer, uint64_t from) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  waiting_[peer].emplace(from, flag);
  return flag;
}

void BusyTurns::leave(const std::string& peer, uint64_t from, const Flag& flag) {
  std::lock_guard lk(mu_);
  auto it = waiting_.find(peer);
  if (it == waiting_.end()) return;
  auto& q = it->second;
  for (auto [a, b] = q.equal_range(from); a != b; ++a)
    if (a->second == flag) {
      q.erase(a);
      break;
    }
  if (q.empty()) waiting_.erase(it);
}

bool BusyTurns::hand(const std::string& peer) {
  std::lock_guard lk(mu_);
  auto it = waiting_.find(peer);
  if (it == waiting_.end() || it->second.empty()) return false;
  auto first = it->second.begin();
  first->second->store(true, std::memory_order_release);
  it->second.erase(first);
  if (it->second.empty()) waiting_.erase(it);
  return true;
}

size_t BusyTurns::waiting(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = waiting_.find(peer);
  return it == waiting_.end() ? 0 : it->second.size();
}

Request make_request(uint64_t from, uint64_t to, const std::optional<ormek_header::aux::EphemeralSessionHandshakeV0>& hs,
                     bool raw, std::optional<uint64_t> max_bytes) {
  Request q;
  q.from = from;
  q.to = to;
  q.headers_only = false;
  q.codec = 0;
  q.handshake = hs;
  q.zstd = true;
  q.raw = raw;
  q.max_bytes = raw ? max_bytes : std::nullopt;
  return q;
}

// ---- failure bookkeeping

namespace {

// Halves the shared width; the new and old values when it changed.
std::optional<std::pair<uint64_t, uint64_t>> halve_chunk(Shared& s) {
  uint64_t c = s.fetch_chunk.load();
  for (;;) {
    const uint64_t n = shrunk_chunk(usable_chunk(c));
    if (n == c) return std::nullopt;
    if (s.fetch_chunk.compare_exchange_weak(c, n)) return std::make_pair(c, n);
  }
}

void grow_chunk(Shared& s) {
  uint64_t c = s.fetch_chunk.load();
  while (!s.fetch_chunk.compare_exchange_weak(c, grown_chunk(usable_chunk(c)))) {
  }
}

}  // namespace

void note_window_failure(const Slot& slot, Handles& h, const std::string& reason, uint64_t cur_from) {
  if (auto ch = halve_chunk(*h.shared))
    fmt::print(h.ports->err, "\u21e9 rr-backfill: {} for [{}..={}) \u2014 fetch chunk {} \u2192 {}\n", reason, cur_from,
               slot.to, ch->first, ch->second);
  h.shared->lower_rewind(cur_from);
  h.shared->range_failed({slot.from, slot.to}, h.ports->now());
  h.shared->peer_failed(slot.peer_text);
}

void note_peer_heights_failure(const Slot& slot, Handles& h, const std::string& reason) {
  if (auto ch = halve_chunk(*h.shared))
    fmt::print(h.ports->err, "\u21e9 rr-backfill(peer-heights): {} for [{}..={}) \u2014 fetch chunk {} \u2192 {}\n",
               reason, slot.from, slot.to, ch->first, ch->second);
  h.shared->peer_failed(slot.peer_text);
}

void report_gap_fill_failure(const Slot& slot, Handles& h, const std::string& reason) {
  const uint64_t before = h.shared->gap_fails.fetch_add(1);
  if (before % 32 == 0)
    fmt::print(h.ports->err, "\u26a0 rr-backfill(braid): gap fill [{}..={}] from {} failed: {} ({} failures so far)\n",
               slot.from, slot.to, slot.peer_text, reason, before + 1);
}

// ---- the tasks

namespace {

// How often a task looks at its pending answer or a full channel: the swarm hands out a
// std::future, which a coroutine can only poll without holding a worker thread.
constexpr auto kPoll = std::chrono::milliseconds(1);

struct Answer {
  std::optional<RequestResult> result;  // none: the limit passed first
};

asio::awaitable<void> pause(asio::steady_timer& timer, Clock::duration d) {
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// How long an answer is looked at every kPoll; after that the gap doubles up to kPollSlow.
// An answer that takes longer is noticed at most kPollSlow late, and a peer that never
// answers costs each waiting task about 130 wake-ups a second instead of 1,000.
constexpr auto kPollFast = std::chrono::milliseconds(64);
constexpr auto kPollSlow = std::chrono::milliseconds(8);

// Sends and waits for the answer, at most `limit` when given.
asio::awaitable<Answer> ask(Handles& h, const Slot& slot, Bytes bytes, std::optional<Clock::duration> limit,
                            asio::steady_timer& timer) {
  auto fut = h.ports->send(slot.peer, std::move(bytes));
  const auto start = Clock::now();
  const auto deadline = limit ? std::optional(start + *limit) : std::nullopt;
  Clock::duration gap = kPoll;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) co_return Answer{};
    if (now - start >= kPollFast) gap = std::min<Clock::duration>(gap * 2, kPollSlow);
    co_await pause(timer, deadline ? std::min<Clock::duration>(gap, *deadline - now) : gap);
  }
  co_return Answer{fut.get()};
}

// A task's answer decoded charged to its peer; an answer no honest peer sends is told.
// The peer's decoding turn is waited for without holding the thread: answers that come
// faster than one decodes would otherwise each block one of the node's runtime threads
// (and with all of them blocked, every task's timers and the main loop's turns stop).
// A busy reply needs no turn.
asio::awaitable<vesk_core::Result<DecodedAnswer, std::string>> decode_from(Handles& h, const Slot& slot, ByteSpan answer,
                                                                           asio::steady_timer& timer) {
  if (serve_read::is_busy_reply(answer)) co_return vesk_core::Err(std::string(serve_read::kBusyError));
  std::optional<vesk_core::Result<DecodedAnswer, std::string>> decoded;
  while (!(decoded = try_decode_answer(answer, h.ports->held, slot.peer))) co_await pause(timer, kPoll);
  auto& d = *decoded;
  if (!d.ok() && h.ports->bad_answer && serve_read::is_bad_answer(d.error())) h.ports->bad_answer(slot.peer);
  co_return std::move(d);
}

// Checks and delivers one batch, waiting while the channel is full. False when the loop
// is gone (the batch is dropped).
asio::awaitable<bool> deliver(Handles& h, const Slot& slot, DecodedAnswer answer, asio::steady_timer& timer) {
  RangeBatch batch = checked_batch(slot.peer_text, std::move(answer), h.ports->check);
  // The batch waits here and in the channel charged to its sender. Refused (the peer past
  // its share, which disconnects it, or the node past its total), it is dropped and the
  // task ends: the window asks for the heights again.
  size_t bytes = 0;
  for (size_t i = 0; i < batch.blocks.size(); ++i)
    bytes += held::block_bytes(batch.blocks[i], batch.records.size() == batch.blocks.size() ? batch.records[i].size() : 0);
  vesk_p2p::HeldBytes::Charge charged{};
  batch.held = vesk_p2p::HeldTicket::charge(h.ports->held, slot.peer, bytes, &charged);
  if (charged != vesk_p2p::HeldBytes::Charge::Held) co_return false;
  for (;;) {
    switch (h.results->try_send(batch)) {
      case ResultChannel::Send::Ok: co_return true;
      case ResultChannel::Send::Closed: co_return false;
      case ResultChannel::Send::Full: break;
    }
    co_await pause(timer, kPoll);
  }
}

// The wait after the n-th busy answer of a window slot, cut short when an answer of the
// same peer hands this slot the turn (BusyTurns).
asio::awaitable<void> busy_pause(Handles& h, const Slot& slot, uint64_t from, asio::steady_timer& timer, uint32_t n) {
  if (h.ports->fake_sleep) {
    h.ports->fake_sleep(busy_wait(n));
    co_return;
  }
  auto& turns = h.shared->busy_turns;
  const auto flag = turns.wait(slot.peer_text, from);
  const auto until = Clock::now() + busy_wait(n);
  while (!flag->load(std::memory_order_acquire) && Clock::now() < until)
    co_await pause(timer, std::min<Clock::duration>(kPoll, until - Clock::now()));
  turns.leave(slot.peer_text, from, flag);
}

// An answer from `peer` that is not the busy reply (or a failed send: the connection is
// gone and its jobs with it) frees a job there: one waiting slot asks now.
void answered(Handles& h, const Slot& slot, const RequestResult& r) {
  if (!r.ok() || !serve_read::is_busy_reply(*r)) h.shared->busy_turns.hand(slot.peer_text);
}

bool is_budget_cut(ByteSpan answer) {
  return answer.size() >= serve_read::kMagicSize &&
         std::memcmp(answer.data(), serve_read::kRawCut, serve_read::kMagicSize) == 0;
}

asio::awaitable<void> run_windowed(Slot slot, Handles h) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& err = h.ports->err;
  uint64_t cur_from = slot.from, received = 0;
  uint32_t cuts = 0;
  for (;;) {
    slot.request.from = cur_from;
    const Bytes bytes = ormek_header::aux::write_backfill_request(slot.request);
    DecodedAnswer blocks;
    bool cut = false;
    for (uint32_t busy = 0;;) {
      auto a = co_await ask(h, slot, bytes, std::nullopt, timer);
      const RequestResult& r = *a.result;
      answered(h, slot, r);
      if (!r.ok()) {
        fmt::print(err, "\u26a0 rr-backfill(windowed): send_request failed for [{}..={}) to {}: {}\n", slot.from,
                   slot.to, slot.peer_text, r.error());
        note_window_failure(slot, h, "send failed", cur_from);
        break;
      }
      cut = is_budget_cut(*r);
      auto d = co_await decode_from(h, slot, *r, timer);
      if (!d.ok() && d.error() == serve_read::kBusyError) {
        ++busy;
        if (h.ports->sync.busy) h.ports->sync.busy(slot.from, slot.to);
        if (busy < kBusyGiveUp) {
          co_await busy_pause(h, slot, cur_from, timer, busy);
          continue;
        }
        fmt::print(err, "\u26a0 rr-backfill(windowed): {} still busy after {} asks for [{}..={})\n", slot.peer_text,
                   busy, slot.from, slot.to);
        note_window_failure(slot, h, "still busy", cur_from);
        break;
      }
      if (!d.ok()) {
        fmt::print(err,
                   "\u26a0 rr-backfill(windowed): decode failed for [{}..={}) from {}: {} \u00b7 received {} B, first "
                   "bytes {}\n",
                   slot.from, slot.to, slot.peer_text, d.error(), r->size(), first_bytes_hex(*r));
        note_window_failure(slot, h, "decode failed", cur_from);
        break;
      }
      if (d->blocks.empty()) {
        fmt::print(err,
                   "\u26a0 rr-backfill(windowed): peer {} returned an EMPTY response for [{}..={}) \u2014 "
                   "request-ahead slot stuck\n",
                   slot.peer_text, slot.from, slot.to);
        note_window_failure(slot, h, "empty response", cur_from);
        break;
      }
      grow_chunk(*h.shared);
      h.shared->peer_delivered(slot.peer_text);
      {
        std::lock_guard lk(h.shared->backoff_mu);
        h.shared->range_backoff.erase({slot.from, slot.to});
      }
      blocks = std::move(*d);
      break;
    }
    const uint64_t n = blocks.blocks.size();
    uint64_t top = 0;
    for (const auto& b : blocks.blocks) top = std::max(top, b.height());
    const bool more = slot.request.max_bytes && n > 0 && top >= cur_from && top < slot.to && cut;
    received += n;
    const bool delivered = co_await deliver(h, slot, std::move(blocks), timer);
    if (!more || !delivered) break;
    const uint64_t next_from = top + 1;
    if (++cuts <= kMaxCuts) {
      cur_from = next_from;
      continue;
    }
    fmt::print(err,
               "\u26a0 rr-backfill(windowed): [{}..={}] from {} still short after {} budget-cut replies \u2014 the "
               "rest, from {}, goes back to the window\n",
               slot.from, slot.to, slot.peer_text, cuts, next_from);
    h.shared->lower_rewind(next_from);
    break;
  }
  if (h.ports->sync.finished) h.ports->sync.finished(slot.from, slot.to, received);
  h.shared->inflight_count.fetch_sub(1);
  {
    std::lock_guard lk(h.shared->inflight_ranges.mu);
    h.shared->inflight_ranges.ranges.erase({slot.from, slot.to});
  }
}

asio::awaitable<void> run_peer_heights(Slot slot, Handles h) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& err = h.ports->err;
  auto a = co_await ask(h, slot, ormek_header::aux::write_backfill_request(slot.request),
                        Clock::duration(h.ports->answer_limit), timer);
  if (a.result) answered(h, slot, *a.result);
  if (!a.result) {
    fmt::print(err,
               "\u26a0 rr-backfill(peer-heights): no answer in 12s for [{}..={}) from {} (vesk-p2p never resolved the "
               "request)\n",
               slot.from, slot.to, slot.peer_text);
    note_peer_heights_failure(slot, h, "no answer in 12s");
  } else if (!a.result->ok()) {
    fmt::print(err, "\u26a0 rr-backfill(peer-heights): send_request failed for [{}..={}) to {}: {}\n", slot.from,
               slot.to, slot.peer_text, a.result->error());
    note_peer_heights_failure(slot, h, "send failed");
  } else {
    const Bytes& r = **a.result;
    auto d = co_await decode_from(h, slot, r, timer);
    if (d.ok()) {
      if (!d->blocks.empty()) {
        grow_chunk(*h.shared);
        h.shared->peer_delivered(slot.peer_text);
      } else {
        fmt::print(err,
                   "\u26a0 rr-backfill(peer-heights): peer {} returned an EMPTY response for [{}..={}) \u2014 the "
                   "repeating-request-no-progress symptom\n",
                   slot.peer_text, slot.from, slot.to);
        note_peer_heights_failure(slot, h, "empty response");
      }
      (void)co_await deliver(h, slot, std::move(*d), timer);
    } else if (d.error() != serve_read::kBusyError) {
      fmt::print(err, "\u26a0 rr-backfill(peer-heights): decode failed for [{}..={}) from {}: {} ({} B received)\n",
                 slot.from, slot.to, slot.peer_text, d.error(), r.size());
      note_peer_heights_failure(slot, h, "decode failed");
    }
  }
  h.shared->ph_inflight.fetch_sub(1);
}

asio::awaitable<void> run_gap_fill(Slot slot, Handles h) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto a = co_await ask(h, slot, ormek_header::aux::write_backfill_request(slot.request),
                        Clock::duration(h.ports->answer_limit), timer);
  std::string reason;
  if (!a.result) {
    reason = "no answer in 12s (vesk-p2p never resolved the request)";
  } else if (!a.result->ok()) {
    reason = "send_request: " + a.result->error();
  } else {
    const Bytes& r = **a.result;
    auto d = co_await decode_from(h, slot, r, timer);
    if (!d.ok()) {
      if (d.error() != serve_read::kBusyError) reason = fmt::format("decode ({} B): {}", r.size(), d.error());
    } else if (d->blocks.empty()) {
      reason = fmt::format("empty response ({} B)", r.size());
    } else {
      (void)co_await deliver(h, slot, std::move(*d), timer);
    }
  }
  if (!reason.empty()) report_gap_fill_failure(slot, h, reason);
  h.shared->return_gap_permit();
}

asio::awaitable<void> run_gap_request(Slot slot, Handles h) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto a = co_await ask(h, slot, ormek_header::aux::write_backfill_request(slot.request), std::nullopt, timer);
  if (!a.result->ok()) co_return;
  auto d = co_await decode_from(h, slot, **a.result, timer);
  if (!d.ok()) co_return;
  (void)co_await deliver(h, slot, std::move(*d), timer);
}

// A task that throws (allocation failure) must still release what the loop reserved for
// it, or the window shrinks for good.
template <class Release>
void spawn(asio::io_context& io, asio::awaitable<void> task, Release release) {
  asio::co_spawn(io, std::move(task), [release = std::move(release)](std::exception_ptr e) mutable {
    if (e) release();
  });
}

}  // namespace

void windowed_range_task(asio::io_context& io, Slot slot, Handles h) {
  auto shared = h.shared;
  const Range r{slot.from, slot.to};
  spawn(io, run_windowed(std::move(slot), std::move(h)), [shared, r] {
    shared->inflight_count.fetch_sub(1);
    std::lock_guard lk(shared->inflight_ranges.mu);
    shared->inflight_ranges.ranges.erase(r);
  });
}

void peer_heights_task(asio::io_context& io, Slot slot, Handles h) {
  auto shared = h.shared;
  spawn(io, run_peer_heights(std::move(slot), std::move(h)), [shared] { shared->ph_inflight.fetch_sub(1); });
}

void braid_gap_fill_task(asio::io_context& io, Slot slot, Handles h) {
  auto shared = h.shared;
  spawn(io, run_gap_fill(std::move(slot), std::move(h)), [shared] { shared->return_gap_permit(); });
}

void gap_request_task(asio::io_context& io, Slot slot, Handles h) {
  spawn(io, run_gap_request(std::move(slot), std::move(h)), [] {});
}

// ---- window top-up

size_t WindowTopUp::top_up(const Inputs& in, const std::function<void(Slot)>& start, const SyncReport& sync) {
  Shared& s = *shared_;
  const uint64_t n = in.next;
  if (cursor_ < n) cursor_ = n;
  if (auto rw = s.take_rewind(); rw && *rw >= n && *rw < cursor_) cursor_ = *rw;
  // Every slot starts at the cursor, at or above the chain's next height: a range below
  // it is never asked again.
  s.forget_ranges_below(n);
  const uint64_t window_end = n > UINT64_MAX - kWindow ? UINT64_MAX : n + kWindow;
  size_t started = 0;
  if (cursor_ >= in.target || cursor_ >= window_end) return 0;
  std::vector<std::string> texts;
  texts.reserve(in.peers.size());
  // The highest height a connected peer announced: no peer serves past its own chain, so a
  // slot ends there even when the target (heights seen in gossip, which can run ahead of
  // every chain, as a DAG producer's frontier runs ahead of its settled tip) lies beyond.
  std::optional<uint64_t> reach;
  for (const auto& p : in.peers) {
    texts.push_back(p.text);
    if (auto it = in.heights.find(p.text); it != in.heights.end()) reach = std::max(reach.value_or(0), it->second);
  }
  for (;;) {
    if (s.inflight_count.load() >= max_) break;
    const uint64_t chunk = usable_chunk(s.fetch_chunk.load());
    const uint64_t from = cursor_;
    uint64_t to = std::min(from > UINT64_MAX - chunk ? UINT64_MAX : from + chunk, in.target);
    if (reach && *reach > from) to = std::min(to, *reach);
    ++rotation_;
    auto pick = peer_pick::choose_capable_peer(texts, in.heights, s.scores(), to, rotation_);
    if (!pick) break;
    auto peer = std::find_if(in.peers.begin(), in.peers.end(), [&](const PeerRef& p) { return p.text == *pick; });
    if (peer == in.peers.end()) break;
    {
      std::lock_guard lk(s.inflight_ranges.mu);
      if (s.inflight_ranges.ranges.count({from, to})) break;
    }
    if (auto b = s.backoff({from, to})) {
      // A stamp in the future counts as a failure just now.
      const auto since = in.now > b->last ? in.now - b->last : Clock::duration::zero();
      if (since < backoff_delay(b->failures)) break;
    }
    {
      std::lock_guard lk(s.inflight_ranges.mu);
      s.inflight_ranges.ranges.insert({from, to});
    }
    if (sync.started) sync.started(from, to, peer->text, chunk);
    Slot slot{make_request(from, to, in.handshake, in.raw, in.max_bytes), peer->id, peer->text, from, to};
    s.inflight_count.fetch_add(1);
    start(std::move(slot));
    ++started;
    // A slot cut short by the target or the peers' reach ends the cursor there: heights
    // past it that a later, higher target or announcement brings must still be asked for.
    cursor_ = std::min(from > UINT64_MAX - chunk ? UINT64_MAX : from + chunk, std::max(to, from + 1));
    if (cursor_ >= window_end || cursor_ >= in.target || (reach && cursor_ >= *reach)) break;
  }
  return started;
}

}  // namespace ormek_relays::range_tasks
