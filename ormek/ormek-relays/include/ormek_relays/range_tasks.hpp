// Range backfill: the request tasks that ask peers for runs of blocks by height, the
// bookkeeping they share with the main loop (adaptive width, rewind height, per-range
// back-off, per-peer failure scores, the slots in flight), the loop's window top-up that
// starts them, and the bounded channel that carries their checked blocks back.
//
//   windowed_range_task   one window slot [from, to]; busy answers retried (≤ 20 waits),
//                         budget-cut answers continued from just above the last block
//   peer_heights_task     a heartbeat showed a greater height; 12 s limit
//   braid_gap_fill_task   a parked block's gap on a DAG node; 12 s limit, 3 permits
//   gap_request_task      a block ahead of a straight-line chain; failures are silent
//
// Threads: tasks run as coroutines on the node's io_context, any number at once. The
// counters are atomics; each map or set has its own mutex, held for one lookup or change
// and never across a wait. `WindowTopUp` and the receiving end of `ResultChannel` belong
// to the main loop task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_header/small_records.hpp"
#include "ormek_chain_log/block.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_relays/held_ledger.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/events.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_relays::range_tasks {

using ormek_chain_log::block::Block;
using Clock = std::chrono::steady_clock;
using vesk_core::ByteSpan;
using vesk_core::Bytes;
using Request = ormek_header::aux::BackfillReq;
using Range = std::pair<uint64_t, uint64_t>;  // from, to (both asked for)

inline constexpr uint64_t kChunkMin = 256;
inline constexpr uint64_t kChunkMax = 1024;
// Heights beyond the chain's next height the window asks for at a time (0x7C00).
inline constexpr uint64_t kWindow = 31'744;
inline constexpr uint64_t kDefaultInflight = 16;
// A window task gives up on a busy peer at this many busy answers in a row.
inline constexpr uint32_t kBusyGiveUp = 21;
// Continuations of one window slot after budget-cut answers.
inline constexpr uint32_t kMaxCuts = 511;
inline constexpr uint32_t kMaxPeerScore = 64;
// Peers with a failure score kept, and failed ranges kept for their back-off: peers can
// mint identities and steer the ranges through the heights they announce, so both tables
// are bounded (a new entry in a full one pushes out the least telling: the lowest score,
// the range that failed longest ago).
inline constexpr size_t kMaxPeerRecords = 4096;
inline constexpr size_t kMaxBackoffRanges = 4096;
inline constexpr size_t kResultCapacity = 64;
inline constexpr uint64_t kPeerHeightsMax = 2;
inline constexpr int kGapFillPermits = 3;
inline constexpr std::chrono::milliseconds kAnswerLimit{12'000};
// The smallest gap between two catch-up requests started from gossip.
inline constexpr std::chrono::milliseconds kRequestGap{15};
// The braid gap range: ORMEK_BRAID_GAP_CHUNK heights (16..1024, default 512); its start
// line is written for the 1st, 65th, 129th ... request.
inline constexpr uint64_t kBraidGapChunkMin = 16;
inline constexpr uint64_t kBraidGapChunkDefault = 512;
inline constexpr uint64_t kBraidGapLineEvery = 64;

// The width rules: a start-up setting clamped to 256..1024; ×1.25 after blocks arrived
// (at most 1024); ÷2 after a failure (at least 256).
uint64_t initial_chunk(std::optional<uint64_t> setting);
uint64_t grown_chunk(uint64_t c);
uint64_t shrunk_chunk(uint64_t c);
// A readable width: values below 256 count as 256.
inline uint64_t usable_chunk(uint64_t c) { return c < kChunkMin ? kChunkMin : c; }
// The wait before asking a busy peer again after its n-th busy answer: 25 ms × 2^min(n, 4).
Clock::duration busy_wait(uint32_t n);
// How long a failed window slot is held back: 250 ms × 2^min(failures, 5).
Clock::duration backoff_delay(uint32_t failures);
// ORMEK_BRAID_GAP_CHUNK as read now: an unsigned number clamped to 16..1024, 512 when
// unset or not a number.
uint64_t braid_gap_chunk();
// The first (at most 8) bytes of an answer as lower-case hex, "(none)" when empty.
std::string first_bytes_hex(ByteSpan answer);

// The API's sync queue; empty hooks report nothing.
struct SyncReport {
  std::function<void(uint64_t from, uint64_t to, const std::string& peer, uint64_t width)> started;
  std::function<void(uint64_t from, uint64_t to)> busy;
  std::function<void(uint64_t from, uint64_t to, uint64_t received)> finished;
};

// One answer's blocks that passed the header checks, in answer order, and who sent them.
// `records` is empty, or holds for each block the chain-log record it was decoded from
// (an empty entry where the answer carried none the log can take as it is).
// `checked_under`: what every block passed the checks under, when the check said so; the
// loop, whose gate checks under the same, then takes the blocks without checking again.
struct RangeBatch {
  RangeBatch() = default;
  RangeBatch(std::string p, std::vector<Block> b, std::vector<Bytes> r = {})
      : peer(std::move(p)), blocks(std::move(b)), records(std::move(r)) {}
  std::string peer;
  std::vector<Block> blocks;
  std::vector<Bytes> records;
  std::optional<ormek_pipeline::chain::CheckedUnder> checked_under;
  // Its charge to the sender's held bytes while it waits for the loop.
  vesk_p2p::HeldTicket held;
};
using CheckFn = std::function<ormek_pipeline::chain::CheckedBlocks(std::vector<Block>)>;

// An answer's blocks with their records: a raw answer (ORMEKR1/ORMEKR2) keeps each
// binary record whose frame height is its block's height; other forms carry none.
// Errors as decode_backfill_resp.
struct DecodedAnswer {
  std::vector<Block> blocks;
  std::vector<Bytes> records;  // empty, or one per block
};
// With `held`, the decompressed bytes are charged to `peer` while the answer is decoded
// (each record's room before it is inflated: its stated size, or the block limit when it
// states none; what it took after), and so are its decoded values as they are reserved
// (4 MiB chunks drawn before each vector is sized; in a blocks answer, its inflated body
// and its values alike), all given back when it returns. One answer of a peer decodes
// at a time (a second waits for the first): a peer's answers in decoding take at most one
// answer's budget, within its share. A charge refused is kHeldError (a peer past its
// share is disconnected).
inline constexpr char kHeldError[] = "answer passes the peer's held-bytes share";
// The most decompressed bytes decoding the record `bytes` may take under `cap`: a text
// record's length, a binary record's stated size when its frame states one, else the cap.
size_t record_room(ByteSpan bytes, size_t cap) noexcept;
vesk_core::Result<DecodedAnswer, std::string> decode_answer(ByteSpan answer,
                                                            const std::shared_ptr<vesk_p2p::HeldBytes>& held = {},
                                                            const vesk_p2p::PeerId& peer = {});
// decode_answer without the wait: none while another answer of `peer` decodes. A coroutine
// asks again after a pause rather than hold one of the runtime's threads for the turn.
std::optional<vesk_core::Result<DecodedAnswer, std::string>> try_decode_answer(
    ByteSpan answer, const std::shared_ptr<vesk_p2p::HeldBytes>& held, const vesk_p2p::PeerId& peer);
// The checked blocks of an answer with their records kept beside them: `check` may drop
// blocks but keeps the order. A record stays only when its block's header hash is unique
// in the answer, so each kept block is matched to the bytes it came from.
RangeBatch checked_batch(std::string peer, DecodedAnswer answer, const CheckFn& check);

// The tasks' results, bounded: a sender waits while it is full; after close() sending
// drops the batch. `waker` (set before tasks start) runs after every batch that went in,
// on the sender's thread, so the loop does not sleep on a ready batch. Thread-safe.
class ResultChannel {
 public:
  explicit ResultChannel(size_t capacity = kResultCapacity) : capacity_(capacity ? capacity : 1) {}
  enum class Send { Ok, Full, Closed };
  Send try_send(RangeBatch& batch);  // moves from `batch` only on Ok
  std::optional<RangeBatch> try_recv();
  void close();
  size_t size() const;
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  std::deque<RangeBatch> q_;
  size_t capacity_;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct Backoff {
  uint32_t failures = 0;
  Clock::time_point last{};
};

// Window tasks waiting out a peer's busy answer, by peer. A peer serves a node a few
// full-block answers at a time (often one), so the window's other slots wait; slots that
// went busy together would ask together again and all but one be turned away once more,
// the peer idle between the rounds. So when an answer of a peer comes in (its job there
// is done), the lowest waiting slot of that peer asks at once instead of at the end of
// its wait: one request for the job just freed, the lowest heights first, which the
// chain needs first. The others keep their waits.
class BusyTurns {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Joins the peer's waiting slots at `from`; the flag is set when it is handed the turn.
  Flag wait(const std::string& peer, uint64_t from);
  // Leaves (whether or not it was handed the turn).
  void leave(const std::string& peer, uint64_t from, const Flag& flag);
  // An answer of `peer` came in: its lowest waiting slot takes the turn (leaving the
  // queue). False when none waits.
  bool hand(const std::string& peer);
  size_t waiting(const std::string& peer) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::multimap<uint64_t, Flag>> waiting_;
};

// What the loop and the tasks share for as long as either lives.
struct Shared {
  BusyTurns busy_turns;
  std::atomic<uint64_t> fetch_chunk{kChunkMax};
  std::atomic<uint64_t> rewind_to{UINT64_MAX};  // UINT64_MAX: nothing to revisit
  std::mutex backoff_mu;
  std::map<Range, Backoff> range_backoff;       // at most kMaxBackoffRanges
  std::mutex peers_mu;
  std::map<std::string, uint32_t> peer_failures;  // base58 id -> 0..64, at most kMaxPeerRecords
  std::atomic<uint64_t> inflight_count{0};
  parent_fetch::RangeSet inflight_ranges;
  std::atomic<uint64_t> ph_inflight{0};  // running peer-heights tasks
  uint64_t ph_last_from = 0;             // the loop's own: `from` of the last one started
  std::atomic<int> gap_fill_permits{kGapFillPermits};
  std::atomic<uint64_t> gap_fails{0};

  // Atomic minimum.
  void lower_rewind(uint64_t height);
  // Takes the rewind height (leaving none).
  std::optional<uint64_t> take_rewind();
  void peer_failed(const std::string& peer);     // +1, at most 64
  void peer_delivered(const std::string& peer);  // -1, at least 0
  // One more failure of the range, stamped `now`.
  void range_failed(const Range& r, Clock::time_point now);
  // Drops the back-off of ranges starting below `next` (the chain has them).
  void forget_ranges_below(uint64_t next);
  uint32_t peer_score(const std::string& peer);
  std::map<std::string, int32_t> scores();  // a copy for the peer choice
  std::optional<Backoff> backoff(const Range& r);
  bool take_gap_permit();
  void return_gap_permit();

 private:
  // peers_mu held.
  std::map<std::string, uint32_t>::iterator peer_entry(const std::string& peer);
};

// How the tasks reach the network, the header checks, the sync queue, the clock and the
// operator lines. Tests replace any of them.
struct TaskPorts {
  parent_fetch::SendFn send;
  // The header checks (`checked_blocks_under` with the node's producer gate, naming
  // what the kept blocks passed under); none keeps all. It may drop blocks but keeps the
  // others unchanged and in order.
  CheckFn check;
  SyncReport sync;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // When set, busy waits call it instead of sleeping (tests count the waits).
  std::function<void(Clock::duration)> fake_sleep;
  std::chrono::milliseconds answer_limit = kAnswerLimit;  // peer-heights and braid gap fill
  std::FILE* err = stderr;
  // The peers' held-bytes account: an answer is charged to its sender while it is
  // decoded, and its batch from the moment it is checked until the loop takes it (none:
  // nothing is counted).
  std::shared_ptr<vesk_p2p::HeldBytes> held;
  // Told the sender of an answer no honest peer sends (past the decode budget or the
  // block limits); the node counts it among the peer's bad messages.
  std::function<void(const vesk_p2p::PeerId&)> bad_answer;
};

// A window task's slot and peer.
struct Slot {
  Request request;
  vesk_p2p::PeerId peer;
  std::string peer_text;
  uint64_t from = 0, to = 0;
};

struct Handles {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<TaskPorts> ports;
  std::shared_ptr<ResultChannel> results;
};

// Each starts one task on `io` and returns at once. The caller has already reserved what
// the task releases: a window slot (inflight_count, inflight_ranges), a peer-heights run
// (ph_inflight), a gap-fill permit.
void windowed_range_task(boost::asio::io_context& io, Slot slot, Handles h);
void peer_heights_task(boost::asio::io_context& io, Slot slot, Handles h);
void braid_gap_fill_task(boost::asio::io_context& io, Slot slot, Handles h);
void gap_request_task(boost::asio::io_context& io, Slot slot, Handles h);

// The failure bookkeeping, bound to a task's slot (exposed for tests).
void note_window_failure(const Slot& slot, Handles& h, const std::string& reason, uint64_t cur_from);
void note_peer_heights_failure(const Slot& slot, Handles& h, const std::string& reason);
void report_gap_fill_failure(const Slot& slot, Handles& h, const std::string& reason);

// A request as every task kind sends it: headers_only false, codec 0, zstd, no by_hash;
// `raw` and `max_bytes` from the node's raw-backfill settings.
Request make_request(uint64_t from, uint64_t to, const std::optional<ormek_header::aux::EphemeralSessionHandshakeV0>& hs,
                     bool raw, std::optional<uint64_t> max_bytes);

// A connected peer as the top-up sees it.
struct PeerRef {
  vesk_p2p::PeerId id;
  std::string text;
};

// The window top-up of the main loop: keeps the cursor and the peer rotation and starts
// window tasks through `start` (the node's: windowed_range_task on its io_context).
class WindowTopUp {
 public:
  WindowTopUp(std::shared_ptr<Shared> shared, uint64_t inflight_max) : shared_(std::move(shared)), max_(inflight_max) {}

  struct Inputs {
    uint64_t next = 0;    // the chain's next height
    uint64_t target = 0;  // the highest height heard of
    std::vector<PeerRef> peers;                 // connected, in connection order
    std::map<std::string, uint64_t> heights;    // announced next heights by peer text
    Clock::time_point now{};
    std::optional<ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
    bool raw = true;
    std::optional<uint64_t> max_bytes;
  };
  // Starts window tasks until the window is full or a stop condition holds. Returns how
  // many were started. `started` reports each to the sync queue before its task starts.
  size_t top_up(const Inputs& in, const std::function<void(Slot)>& start, const SyncReport& sync = {});

  uint64_t cursor() const noexcept { return cursor_; }

 private:
  std::shared_ptr<Shared> shared_;
  uint64_t max_;
  uint64_t cursor_ = 0;
  uint64_t rotation_ = 0;
};

}  // namespace ormek_relays::range_tasks
