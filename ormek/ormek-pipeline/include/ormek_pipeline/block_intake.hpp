// The one way a block from outside the ledger comes in, whatever its road: the message's
// size caps, the record's body within the block limits and the message's decode budget,
// the header read first and put through the precheck and the producer gate, only then the
// whole body, and the verdict on who is at fault when a block with a pinned header fails
// the door.
//
// A body is not covered by the header's hash (only by its roots), so a genuine signed
// header may travel over a forged body: such a failure is always the sender's. The body is
// dropped, the sender blamed, the height asked again of another peer, and the node never
// halts on it: peer ids cost nothing, so no count of peers agreeing on a failing body
// proves anything about the node's own state. Once 8 distinct bodies for one header have
// failed, the roads write one operator line a minute and keep asking; a header finality
// certified whose every body fails raises the operator alert as well, once per header.
//
// Owner: the main loop (FailedBodies); read_offered is pure and runs on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/chain_tip.hpp"

namespace ormek_pipeline::intake {

using ormek_chain_log::block::Block;
using vesk_core::ByteSpan;
using vesk_core::Hash32;

// Where a block came from.
enum class Road : uint8_t { Gossip, ByHash, Range, BootReplay, SnapshotTail, SnapshotCreate, Mint };
std::string_view road_name(Road road) noexcept;

struct Origin {
  std::string peer;  // the sender's id text; empty for the node's own roads
  Road road = Road::Gossip;
};

// What became of an offered block.
enum class Outcome : uint8_t {
  Applied,        // in the ledger
  Held,           // waits (ahead of the tip, or behind a log that cannot take it yet)
  RefusedHeader,  // the message, the record or the header is refused, or the block does
                  // not continue the tip: dropped, nobody blamed
  RefusedBody,    // a pinned header over a body that fails the door: the sender's fault
};
std::string_view outcome_name(Outcome o) noexcept;

// An outcome with what it names: for RefusedBody the peer it is blamed on (empty on the
// node's own roads, where nobody is), and for every refusal why.
struct Verdict {
  Outcome outcome = Outcome::RefusedHeader;
  std::string peer;
  std::string why;
  uint64_t height = 0;
  bool by_gate = false;  // refused by the header precheck or the producer gate
  // For RefusedBody: the operator line to write now, when this header has had
  // kStuckBodies distinct failed bodies and none was written in the last minute.
  std::string stuck_line;
  // For RefusedBody: the header is one finality certified and kStuckBodies of its bodies
  // failed; the operator alert is due (once per header).
  bool alert = false;
  bool operator==(const Verdict&) const = default;
};

// The largest message one record may come in: the body limit plus room for the frame and
// a body that does not compress (zstd's bound of the limit).
inline constexpr size_t kMaxRecordMessage = ormek_chain_log::chain_log::kMaxBlockBody + (ormek_chain_log::chain_log::kMaxBlockBody >> 7) + 4096;

// One record read in the fixed order. On refusal `block` is empty and `why` says why.
struct Offered {
  std::optional<Block> block;
  std::string why;
  bool budget_spent = false;  // the message's budget ran out: refuse all of it
  std::optional<uint64_t> gated;  // the header was read and the precheck or the gate refused it
};
// The record `bytes` under `budget`, its header put through check_header before the rest
// of the body is decoded. `front_passed`: read_front already passed this record under the
// same gate, so the header its front shows is not checked a second time before the body.
Offered read_offered(ByteSpan bytes, const chain::ProducerGate& gate, ormek_chain_log::chain_log::DecodeBudget& budget,
                     bool front_passed = false);

// The cheap first steps of read_offered alone, for a road that decodes the body on
// another thread: the message cap and the header read from the record's front through
// the precheck and the gate. `refused` with the refusal read_offered gives (`gated` when
// the precheck or the gate refused); `height` when the front showed the header. A record
// whose header only its whole body shows passes here unread (read_offered reads it).
struct Front {
  bool refused = false;
  Offered refusal;
  std::optional<uint64_t> height;
};
Front read_front(ByteSpan bytes, const chain::ProducerGate& gate);

// Bodies that failed the door under a header that passed the gate, by header hash: each
// distinct body (by digest) and the peers that sent any. Bounded: the oldest headers are
// forgotten, and a header keeps at most kBodies bodies and kPeers peers.
class FailedBodies {
 public:
  struct Tally {
    size_t bodies = 0;  // distinct failed bodies for the header
    size_t peers = 0;   // distinct peers that sent them
    bool operator==(const Tally&) const = default;
  };
  // Notes that `peer`'s body (named by `body_digest`) failed the door under the header
  // `header_hash`; what failed for that header so far.
  Tally note(const Hash32& body_digest, const Hash32& header_hash, const std::string& peer);
  // The digest a body is told apart by: BLAKE3 of its named MessagePack form.
  static Hash32 digest(const Block& block);
  size_t size() const noexcept { return by_header_.size(); }

  static constexpr size_t kHeaders = 256;
  static constexpr size_t kBodies = 64;
  static constexpr size_t kPeers = 64;

 private:
  struct Entry {
    std::set<Hash32> bodies;
    std::set<std::string> peers;
  };
  std::map<Hash32, Entry> by_header_;
  std::deque<Hash32> order_;
};

// Distinct failed bodies for one header after which the roads tell the operator.
inline constexpr size_t kStuckBodies = 8;
// The least time between two such lines.
inline constexpr std::chrono::seconds kStuckLineEvery{60};

// True when `block` failed the door on `tip` for its body alone: its header (hash
// `header_hash`) passes the precheck and `gate` and continues the tip (height and
// parent), so what failed is what the header does not cover (the transition, the events).
// Reads the header only.
bool body_fault(const block::ChainTip& tip, const Block& block, const chain::ProducerGate& gate,
                const Hash32& header_hash);

// Where a block that passed the intake's reading goes: the road's own state (the
// straight-line pending map and tip, the braid and body store, a replay's tip). `record`
// holds the bytes the block was read from (empty: none; the road encodes it). A road asks
// the intake for the verdict on a body that failed its door (body_failed).
class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual Verdict take(Block&& block, const Hash32& header_hash, vesk_core::Bytes record, const Origin& origin) = 0;
};

// The one entry for blocks, on every road: the fixed order (message cap, body under the
// message's budget, header through the precheck and the producer gate before the rest of
// the body), then the road's ledger, which puts the block through the door and the
// chain-log rule. Who is to blame for a refused body, when the operator hears of a header
// no body reaches and when the alert is due are decided here and nowhere else; the blame
// hook (the node scores and disconnects the peer) runs once per blamed refusal.
//
// Owner: the main loop (or the one replaying thread); not thread-safe.
class BlockIntake {
 public:
  explicit BlockIntake(chain::ProducerGate gate) : gate(std::move(gate)) {}

  // A message of `origin.road` from `origin.peer`, read under a budget of its own.
  Verdict offer(ByteSpan bytes, const Origin& origin, Ledger& into);
  // The same under a budget the message's other records share (a range answer).
  Verdict offer(ByteSpan bytes, const Origin& origin, Ledger& into, ormek_chain_log::chain_log::DecodeBudget& budget);
  // A block read already under the same reader and limits (a range answer decoded on the
  // workers, the log's records in a replay, the mint's own block): the gate, then the
  // ledger. `record` as in Ledger::take.
  Verdict offer(Block&& block, const Origin& origin, Ledger& into, vesk_core::Bytes record = {});

  // The verdict on `block` (header `header_hash`, passed the gate) whose body failed the
  // door for `why`: always refused and blamed on `origin.peer` (the blame hook runs when
  // there is a peer), with the operator line and the alert when they are due. Bodies are
  // told apart by `body_digest` when given (a road that kept only the header passes the
  // digest of what it received), else by FailedBodies::digest of `block`.
  Verdict body_failed(const Block& block, const Hash32& header_hash, const Origin& origin, std::string why,
                      const Hash32* body_digest = nullptr);
  // A refusal that blames nobody (the header, the record, the continuity).
  Verdict refused(const Block* block, std::string why);

  chain::ProducerGate gate;
  // Told the peer a refused body is blamed on, and why: the node scores it and may drop it.
  std::function<void(const std::string& peer, const std::string& why)> blame;
  // Whether finality certified the header `hash` at `height` (none: nothing is).
  std::function<bool(uint64_t height, const Hash32& hash)> certified;
  // The clock of the operator line (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  FailedBodies failed;
  uint64_t headers_refused = 0, bodies_refused = 0;
  // The peer a body was last blamed on.
  std::string last_blamed;

 private:
  std::optional<std::chrono::steady_clock::time_point> last_stuck_line_;
  std::set<Hash32> alerted_;  // certified headers the alert was raised for (bounded)
};

// The ledger of the node's own roads (the replays, a straight-line mint): the block goes
// onto the tip through the door at once, nothing held. `apply`, when given, is the door
// (the mint's, which reuses the ledger its commit built); else the tip's own.
class TipLedger final : public Ledger {
 public:
  using Apply = std::function<chain::CheckResult(Block&&)>;
  TipLedger(BlockIntake& intake, block::ChainTip& tip, Apply apply = {})
      : intake_(intake), tip_(tip), apply_(std::move(apply)) {}
  Verdict take(Block&& block, const Hash32& header_hash, vesk_core::Bytes record, const Origin& origin) override;

 private:
  BlockIntake& intake_;
  block::ChainTip& tip_;
  Apply apply_;
};

// The door for boot replay, the snapshot tail and snapshot-create on `road`: every record
// offered as a block read on the replay's decoding threads (`prepare` checks its header
// there), then the gate and the tip's door.
block::ReplayDoor replay_road(chain::ProducerGate gate, Road road);

}  // namespace ormek_pipeline::intake
