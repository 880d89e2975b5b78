#include "ormek_relays/parent_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "ormek_header/small_records.hpp"
#include "ormek_relays/held_ledger.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_relays/serve_read.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_relays::parent_fetch {

namespace asio = boost::asio;

std::vector<Hash32> InFlight::take_new(const std::vector<Hash32>& hashes, Clock::time_point now) {
  std::vector<Hash32> out;
  for (const Hash32& h : hashes) {
    if (out.size() >= kMaxPerCall) break;
    auto it = table_.find(h);
    // A stamp in the future counts as just handed out.
    if (it != table_.end() && (it->second > now || now - it->second < kRetryAfter)) continue;
    if (std::find(out.begin(), out.end(), h) != out.end()) continue;
    table_[h] = now;
    out.push_back(h);
  }
  if (table_.size() > kPruneAbove) {
    std::erase_if(table_, [&](const auto& e) { return e.second <= now && now - e.second >= kPruneAge; });
  }
  return out;
}

namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

constexpr uint64_t kDefaultMaxBytes = 16'777'216;
constexpr uint64_t kMinMaxBytes = 16'384;
constexpr uint64_t kMaxMaxBytes = 50'331'648;

std::atomic<uint64_t> g_fetch_failures{0};

}  // namespace

bool raw_from(const std::optional<std::string>& value) { return !value || trimmed(*value) != "0"; }

std::optional<uint64_t> max_bytes_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultMaxBytes;
  auto n = vesk_core::parse_unsigned(trimmed(*value));
  if (!n) return kDefaultMaxBytes;
  if (*n == 0) return std::nullopt;
  return std::clamp(*n, kMinMaxBytes, kMaxMaxBytes);
}

bool want_raw() {
  static const bool raw = raw_from(vesk_core::env_get("ORMEK_BACKFILL_RAW"));
  return raw;
}

std::optional<uint64_t> want_max_bytes() {
  static const std::optional<uint64_t> budget = max_bytes_from(vesk_core::env_get("ORMEK_BACKFILL_MAX_BYTES"));
  return want_raw() ? budget : std::nullopt;
}

bool range_in_flight(RangeSet& set, uint64_t height) {
  std::lock_guard lock(set.mu);
  for (const auto& [first, last] : set.ranges)
    if (first <= height && height <= last) return true;
  return false;
}

Bytes parent_fetch_request(const std::vector<Hash32>& hashes, const std::optional<Handshake>& handshake) {
  ormek_header::aux::BackfillReq req;
  req.from = 1;
  req.to = 0;
  req.handshake = handshake;
  req.zstd = true;
  std::vector<std::string> hex;
  hex.reserve(hashes.size());
  for (const auto& h : hashes) hex.push_back(vesk_core::hex_encode(vesk_core::ByteSpan(h)));
  req.by_hash = std::move(hex);
  return ormek_header::aux::write_backfill_request(req);
}

std::optional<std::string> failure_line(uint64_t before, size_t hashes, const std::string& peer,
                                        const std::string& reason) {
  if (before % 32 != 0) return std::nullopt;
  return fmt::format("\xE2\x9A\xA0 by-hash: {} DAG parents from {} failed: {} ({} failures so far)", hashes, peer,
                     reason, before + 1);
}

void log_fetch_failure(size_t hashes, const std::string& peer, const std::string& reason) {
  const uint64_t before = g_fetch_failures.fetch_add(1, std::memory_order_relaxed);
  if (auto line = failure_line(before, hashes, peer, reason)) std::fprintf(stderr, "%s\n", line->c_str());
}

uint64_t fetch_failures() { return g_fetch_failures.load(std::memory_order_relaxed); }

ResultsChannel::Send ResultsChannel::try_send(std::vector<Block>& blocks, vesk_p2p::HeldTicket* held) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Send::Closed;
    if (q_.size() >= capacity_) return Send::Full;
    q_.push_back(std::move(blocks));
    held_.push_back(held ? std::move(*held) : vesk_p2p::HeldTicket{});
    wake = waker_;
  }
  if (wake) wake();
  return Send::Ok;
}

void ResultsChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

std::optional<std::vector<Block>> ResultsChannel::try_recv() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  auto v = std::move(q_.front());
  q_.pop_front();
  held_.pop_front();
  return v;
}

void ResultsChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  q_.clear();
  held_.clear();
}

bool ResultsChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// How often a task looks at its pending answer or at a full channel: the request API
// hands out a std::future, which an Asio task can only poll without blocking a worker.
constexpr std::chrono::milliseconds kPoll{5};

asio::awaitable<void> fetch_task(SendFn send, vesk_p2p::PeerId peer, Bytes request, size_t count,
                                 std::shared_ptr<ResultsChannel> results, std::chrono::milliseconds wait,
                                 std::function<void(const std::string&)> on_failure,
                                 std::shared_ptr<vesk_p2p::HeldBytes> account,
                                 std::function<void(const vesk_p2p::PeerId&)> bad_answer) {
  auto log_fetch_failure = [&](size_t n, const std::string& p, const std::string& reason) {
    parent_fetch::log_fetch_failure(n, p, reason);
    if (on_failure) on_failure(reason);
  };
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec);
  const std::string peer_text = peer.to_base58();
  auto answer = send(peer, std::move(request));
  const auto deadline = Clock::now() + wait;
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (Clock::now() >= deadline) {
      log_fetch_failure(count, peer_text,
                        fmt::format("no answer in {}s", std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      co_return;
    }
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto r = answer.get();
  if (!r.ok()) {
    log_fetch_failure(count, peer_text, "send_request: " + r.error());
    co_return;
  }
  // Decoded charged to the sender as it goes, like a range answer, in the sender's turn,
  // which is waited for without holding this thread (the range tasks' reason).
  std::optional<vesk_core::Result<range_tasks::DecodedAnswer, std::string>> turn;
  while (!(turn = range_tasks::try_decode_answer(*r, account, peer))) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto& decoded = *turn;
  if (!decoded.ok() && bad_answer && serve_read::is_bad_answer(decoded.error())) bad_answer(peer);
  if (!decoded.ok()) {
    log_fetch_failure(count, peer_text, fmt::format("decode ({} B): {}", r->size(), decoded.error()));
    co_return;
  }
  auto blocks = std::move(decoded->blocks);
  if (blocks.empty()) {
    log_fetch_failure(count, peer_text, "peer holds none of them");
    co_return;
  }
  size_t bytes = 0;
  for (const auto& b : blocks) bytes += held::block_bytes(b, 0);
  vesk_p2p::HeldBytes::Charge charged{};
  auto ticket = vesk_p2p::HeldTicket::charge(account, peer, bytes, &charged);
  if (charged != vesk_p2p::HeldBytes::Charge::Held) {
    log_fetch_failure(count, peer_text, fmt::format("not kept: {} B over the held-bytes limit", bytes));
    co_return;
  }
  for (;;) {
    switch (results->try_send(blocks, &ticket)) {
      case ResultsChannel::Send::Ok:
      case ResultsChannel::Send::Closed:
        co_return;
      case ResultsChannel::Send::Full:
        timer.expires_after(kPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

void spawn_parent_fetch_with(asio::io_context& io, SendFn send, vesk_p2p::PeerId peer, std::vector<Hash32> hashes,
                             std::optional<Handshake> handshake, std::shared_ptr<ResultsChannel> results,
                             std::chrono::milliseconds wait, std::function<void(const std::string&)> on_failure,
                             std::shared_ptr<vesk_p2p::HeldBytes> held,
                             std::function<void(const vesk_p2p::PeerId&)> bad_answer) {
  Bytes request = parent_fetch_request(hashes, handshake);
  asio::co_spawn(io, fetch_task(std::move(send), std::move(peer), std::move(request), hashes.size(),
                                std::move(results), wait, std::move(on_failure), std::move(held),
                                std::move(bad_answer)),
                 asio::detached);
}

void spawn_parent_fetch(asio::io_context& io, std::shared_ptr<vesk_p2p::network::NetworkManager> network,
                        vesk_p2p::PeerId peer, std::vector<Hash32> hashes, std::optional<Handshake> handshake,
                        std::shared_ptr<ResultsChannel> results) {
  SendFn send = [network](const vesk_p2p::PeerId& p, Bytes data) { return network->send_request(p, std::move(data)); };
  spawn_parent_fetch_with(io, std::move(send), std::move(peer), std::move(hashes), std::move(handshake),
                          std::move(results), kAnswerWait, {}, network->held(),
                          [network](const vesk_p2p::PeerId& p) { network->report_bad_message(p); });
}

}  // namespace ormek_relays::parent_fetch
