// Parent fetch: asking one peer, by hash, for blocks the node lacks, and the small pieces
// the node's backfill requests share (answer budget, raw switch, range bookkeeping).
//
// Threads: `InFlight` belongs to the node's main loop (no lock). Fetch tasks run on the
// node's Asio runtime and share only the failure counter (atomic), the request sender
// and the results channel (its own mutex). `RangeSet` carries its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ormek_deruvarav/view.hpp"
#include "ormek_header/handshake_forms.hpp"
#include "ormek_chain_log/block.hpp"
#include "vesk_p2p/held_bytes.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/events.hpp"

namespace boost::asio {
class io_context;
}
namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_relays::parent_fetch {

using ormek_chain_log::block::Block;
using vesk_core::Bytes;
using vesk_core::Hash32;
using Clock = std::chrono::steady_clock;
using Handshake = ormek_header::aux::EphemeralSessionHandshakeV0;

// Which parent hashes may be asked for now: each hash at most once per 2 s.
class InFlight {
 public:
  static constexpr size_t kMaxPerCall = 64;
  static constexpr size_t kPruneAbove = 512;
  static constexpr std::chrono::seconds kRetryAfter{2};
  static constexpr std::chrono::seconds kPruneAge{8};

  // The hashes to request now, in input order, at most 64, each once; stamps them with
  // `now`. Prunes entries 8 s or older only when the table holds more than 512.
  std::vector<Hash32> take_new(const std::vector<Hash32>& hashes, Clock::time_point now);
  size_t size() const noexcept { return table_.size(); }
  // Records `hash` as handed out at `at` (start-up and tests).
  void stamp(const Hash32& hash, Clock::time_point at) { table_[hash] = at; }

 private:
  ormek_deruvarav::HashMap<Clock::time_point> table_;
};

// "ORMEK_BACKFILL_RAW": raw range answers wanted unless the trimmed value is "0".
// Read once per process.
bool want_raw();
// "ORMEK_BACKFILL_MAX_BYTES" (trimmed, optional "+"; 0 = no budget; clamped to
// 16,384..50,331,648; default 16,777,216), only while want_raw(). Read once per process.
std::optional<uint64_t> want_max_bytes();
// The two rules over given values (unset = nullopt), for callers that read elsewhere.
bool raw_from(const std::optional<std::string>& value);
std::optional<uint64_t> max_bytes_from(const std::optional<std::string>& value);

// The range backfill requests in flight, both ends inclusive.
struct RangeSet {
  std::mutex mu;
  std::set<std::pair<uint64_t, uint64_t>> ranges;
};
bool range_in_flight(RangeSet& set, uint64_t height);

// The compact by-hash request: from 1, to 0, headers_only false, codec 0, the handshake
// when held, zstd true, by_hash as 64 lower-case hex digits each.
Bytes parent_fetch_request(const std::vector<Hash32>& hashes, const std::optional<Handshake>& handshake);

// The failure line for the failure that found the counter at `before`: the 1st, 33rd,
// 65th... are written, the others are not.
std::optional<std::string> failure_line(uint64_t before, size_t hashes, const std::string& peer,
                                        const std::string& reason);
// Counts one failed fetch process-wide and writes its line (if due) to standard error.
void log_fetch_failure(size_t hashes, const std::string& peer, const std::string& reason);
uint64_t fetch_failures();

// The loop's bounded results channel: lists of blocks from fetch tasks. Thread-safe.
class ResultsChannel {
 public:
  explicit ResultsChannel(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  enum class Send { Ok, Full, Closed };
  // Moves from `blocks` (and `held`, the blocks' charge to their sender, given back when
  // the loop takes them) only on Ok.
  Send try_send(std::vector<Block>& blocks, vesk_p2p::HeldTicket* held = nullptr);
  std::optional<std::vector<Block>> try_recv();
  void close();
  bool closed() const;
  // Runs after every batch that went in, outside the lock (a sleeping loop wakes up).
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<Block>> q_;
  std::deque<vesk_p2p::HeldTicket> held_;  // one per entry of q_
  size_t capacity_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// One request on "/ormek/backfill/1" to a peer; the future holds the answer or an error.
using SendFn =
    std::function<std::future<vesk_p2p::network::RequestResult>(const vesk_p2p::PeerId&, Bytes)>;

inline constexpr std::chrono::milliseconds kAnswerWait{12'000};

// Starts one fetch task on `io` and returns at once. The task sends the by-hash request,
// waits at most 12 s, decodes the answer and sends the blocks (waiting for room) to
// `results`; every failure is logged once through log_fetch_failure. Nothing is retried.
// From the decoding until the loop takes them the blocks are charged to the peer's held
// bytes (`network`'s account; `held` in the general form, none: not counted); a charge
// refused drops them (a peer past its share is disconnected). An answer past the decode
// budget or the block limits counts among the sender's bad messages (`network`'s count;
// `bad_answer` in the general form), as on the range road.
void spawn_parent_fetch(boost::asio::io_context& io, std::shared_ptr<vesk_p2p::network::NetworkManager> network,
                        vesk_p2p::PeerId peer, std::vector<Hash32> hashes, std::optional<Handshake> handshake,
                        std::shared_ptr<ResultsChannel> results);
// The same over any request sender, with the answer wait as a parameter; `on_failure`
// (when set) also receives each failure's reason, on the task's thread.
void spawn_parent_fetch_with(boost::asio::io_context& io, SendFn send, vesk_p2p::PeerId peer,
                             std::vector<Hash32> hashes, std::optional<Handshake> handshake,
                             std::shared_ptr<ResultsChannel> results, std::chrono::milliseconds wait = kAnswerWait,
                             std::function<void(const std::string&)> on_failure = {},
                             std::shared_ptr<vesk_p2p::HeldBytes> held = {},
                             std::function<void(const vesk_p2p::PeerId&)> bad_answer = {});

}  // namespace ormek_relays::parent_fetch
