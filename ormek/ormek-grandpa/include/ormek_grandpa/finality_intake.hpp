// Finality results and votes on the main loop: what the GRANDPA voter reports (blocks it
// finalised, blocks it needs) and what arrives on "/ormek/g3/finality-votes" (GRANDPA
// messages and committee votes). A finalised block becomes the pending final, which the
// braid takes up as a certificate as soon as it can; needed blocks are handed to the voter
// from the body store or asked of peers by hash; a committee vote may assemble a
// certificate, and the finality gate then moves the settlement line.
//
// Everything outside the loop (clocks, peers, fetches, the drain into the chain tip with
// its chain-log appends) goes through FinalityPorts, so tests drive the handlers with
// fakes. The braid, the body store, the in-flight table and the pending final belong to
// the DAG road and are borrowed per call; a straight-line node has none of them.
//
// Threads: FinalityIntake belongs to the main loop task. GrandpaFeeds is the one piece
// shared with the voter thread (its own mutex). The voter's spine tree is touched only
// under its own mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_finality/finality_wire.hpp"
#include "ormek_grandpa/grandpa_node.hpp"
#include "ormek_pipeline/chain/follower_reorg.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_relays/parent_fetch.hpp"

namespace ormek_grandpa {
struct SharedTree;
}

namespace ormek_grandpa {

using vesk_core::Hash32;

// Reports of each kind the voter may queue ahead of the loop.
inline constexpr size_t kGrandpaFeedCapacity = 64;
// Status lines of either kind: at most one per this many wall-clock ms.
inline constexpr uint64_t kFinalityLineGapMs = 1000;
// The needed-blocks line is written for the 1st, 33rd, 65th ... report.
inline constexpr uint64_t kNeededLineEvery = 32;

// A bounded queue one thread fills and the main loop empties. Thread-safe. The waker (when
// set) runs after every accepted item, outside the lock, so a sleeping loop wakes up.
template <class T>
class BoundedFeed {
 public:
  explicit BoundedFeed(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Queues `item`; when full, drops it and returns false (counted).
  bool push(T item) { return put(std::move(item), false); }
  // Queues `item`; when full, it takes the place of the newest queued item (counted).
  void push_superseding(T item) { (void)put(std::move(item), true); }
  std::optional<T> try_pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }
  void set_waker(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    waker_ = std::move(wake);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  // Items dropped or superseded because the queue was full.
  uint64_t overflowed() const {
    std::lock_guard lk(mu_);
    return overflowed_;
  }

 private:
  bool put(T item, bool supersede) {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= capacity_) {
        ++overflowed_;
        if (!supersede) return false;
        q_.back() = std::move(item);
      } else {
        q_.push_back(std::move(item));
      }
      wake = waker_;
    }
    if (wake) wake();
    return true;
  }

  mutable std::mutex mu_;
  std::deque<T> q_;
  size_t capacity_;
  uint64_t overflowed_ = 0;
  std::function<void()> waker_;
};

// What the voter thread hands the loop for positions 7 and 8. A finalised report that
// finds the queue full supersedes the newest one queued (GRANDPA finalises upward, and
// the loop keeps only the highest); a needed-blocks report that finds it full is dropped,
// as the voter asks again for what it still lacks.
struct GrandpaFeeds {
  BoundedFeed<grandpa_node::Finalized> finalized{kGrandpaFeedCapacity};
  BoundedFeed<std::vector<Hash32>> needed{kGrandpaFeedCapacity};
  void set_waker(const std::function<void()>& wake) {
    finalized.set_waker(wake);
    needed.set_waker(wake);
  }
};

// The two feeds, for the loop's sources (its positions 7 and 8).
enum class GrandpaFeed : uint8_t { Finalized, Needed };

// The running voter's parts the handlers use.
struct GrandpaLink {
  std::function<void(vesk_core::ByteSpan, std::string_view)> on_wire;  // the gossip transport's intake (payload, author)
  std::shared_ptr<ormek_grandpa::SharedTree> spine_tree;  // the voter's tree, own mutex
};

// The outside world of the handlers.
class FinalityPorts {
 public:
  virtual ~FinalityPorts() = default;
  // Milliseconds since the Unix epoch; 0 before 1970.
  virtual uint64_t wall_ms() = 0;
  // The monotonic time the parent-fetch in-flight table is stamped with.
  virtual ormek_relays::parent_fetch::Clock::time_point now() = 0;
  virtual std::vector<vesk_p2p::PeerId> connected_peers() = 0;
  // Starts one by-hash fetch to `peer`; the answer comes back at loop position 9.
  virtual void fetch(const vesk_p2p::PeerId& peer, std::vector<Hash32> hashes) = 0;
  // The DAG road's drain: applies what the braid holds as final to `tip` in consensus
  // order, appending each record under the node's chain-log rule, adds the counts to the
  // node's counters and, after an applied block, publishes the state change and the
  // applied height. Called on a DAG node only.
  virtual void drain(ormek_pipeline::block::ChainTip& tip) = 0;
};

// What one handler call borrows from the loop state. Only `tip` is required.
// The finality gate's view of a DAG body store (null: no bodies). The store must outlive
// the lookup.
ormek_finality::BodyLookup store_lookup(const ormek_pipeline::dag::BodyStore* bodies);

struct FinalityDeps {
  ormek_pipeline::block::ChainTip* tip = nullptr;
  ormek_deruvarav::Braid* braid = nullptr;          // DAG node only
  ormek_pipeline::dag::BodyStore* bodies = nullptr;                 // DAG node only
  ormek_relays::parent_fetch::InFlight* in_flight = nullptr;      // the loop's table; the intake's own when none
  // The highest GRANDPA-final block the braid has not taken up yet; the produce tick and
  // gossip intake re-apply it (`grandpa_node::apply_final`). The intake's own when none.
  grandpa_node::PendingFinal* pending = nullptr;
  // The follower's reorganisation ring, told every finalized height (a rollback never
  // goes below it); none without the ring.
  ormek_pipeline::chain::follower_reorg::ReorgRing* reorg = nullptr;
  bool producer = false;
  ormek_finality::finality_wire::FinalityWire* wire = nullptr;      // committee votes and the gate
  ormek_finality::JsonSlot* certificate_slot = nullptr;             // the API's latest certificate
  ormek_finality::tip_proof_signer::TipProofSigner* signer = nullptr;
  ormek_finality::PublishCertificate publish_certificate;           // the event bus's certificate event
};

// "🏁 grandpa: finalized H={} (round {}) · settled H={} · pending {}".
std::string finalized_line(uint64_t height, uint64_t round, const ormek_pipeline::block::ChainTip& tip,
                           const grandpa_node::PendingFinal& pending);
// "🔒 finality: certificate at H={} (assembled in {})" with "{}ms" or "unknown".
std::string certificate_line(uint64_t height, std::optional<uint64_t> assembly_ms);

class FinalityIntake {
 public:
  // `grandpa` is present when the voter runs. Lines go to `err`.
  FinalityIntake(FinalityPorts& ports, std::optional<GrandpaLink> grandpa, std::FILE* err);

  // Position 7: one finalised block (hash, height, round).
  void on_finalized(const grandpa_node::Finalized& report, const FinalityDeps& d);
  // Position 8: the block hashes the voter needs.
  void on_needed(const std::vector<Hash32>& hashes, const FinalityDeps& d);
  // One message on the finality-votes topic, whatever the halted flag says. Never fails;
  // a payload neither mechanism reads is dropped silently. `from` (the author) tells the
  // gossip transport which peer holds what it sent.
  void on_gossip_finality_vote(vesk_core::ByteSpan payload, std::string_view from, const FinalityDeps& d);

  // The loop's try_source for one feed: takes one report from `feeds` and handles it.
  // False without feeds (no voter) or when that feed is empty.
  bool try_take(GrandpaFeed feed, GrandpaFeeds* feeds, const FinalityDeps& d);

  uint64_t grandpa_asks() const noexcept { return asks_; }
  bool has_grandpa() const noexcept { return grandpa_.has_value(); }

 private:
  // True (and the mark moved) when a line is due at `now`; a clock that went backwards
  // counts as no time passed.
  static bool line_due(uint64_t& last_ms, uint64_t now);

  FinalityPorts& ports_;
  std::optional<GrandpaLink> grandpa_;
  std::FILE* err_;
  ormek_relays::parent_fetch::InFlight own_in_flight_;
  grandpa_node::PendingFinal own_pending_;
  ormek_finality::JsonSlot own_certificate_slot_;
  uint64_t grandpa_published_ = 0;  // the height last stored for the API
  // Process-wide in effect: one intake per node process.
  uint64_t last_grandpa_line_ms_ = 0;
  uint64_t asks_ = 0;
  uint64_t last_certificate_line_ms_ = 0;
};

// Ports over the node's swarm and runtime: fetches are spawn_parent_fetch tasks on `io`
// with the session handshake, answering into `results`; `drain` is the DAG road's.
class NodeFinalityPorts final : public FinalityPorts {
 public:
  NodeFinalityPorts(boost::asio::io_context& io, std::shared_ptr<vesk_p2p::network::NetworkManager> swarm,
                    std::optional<ormek_relays::parent_fetch::Handshake> handshake,
                    std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> results,
                    std::function<void(ormek_pipeline::block::ChainTip&)> drain);
  uint64_t wall_ms() override;
  ormek_relays::parent_fetch::Clock::time_point now() override;
  std::vector<vesk_p2p::PeerId> connected_peers() override;
  void fetch(const vesk_p2p::PeerId& peer, std::vector<Hash32> hashes) override;
  void drain(ormek_pipeline::block::ChainTip& tip) override;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm_;
  std::optional<ormek_relays::parent_fetch::Handshake> handshake_;
  std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> results_;
  std::function<void(ormek_pipeline::block::ChainTip&)> drain_;
};

// The running voter with its feeds.
struct GrandpaRun {
  grandpa_node::GrandpaNode node;
  std::shared_ptr<GrandpaFeeds> feeds;
  GrandpaLink link() const;
};

struct GrandpaBoot {
  bool braid_present = false;
  const ormek_pipeline::block::ChainTip* tip = nullptr;
  // Publishes one payload on the finality-votes topic (the swarm).
  grandpa_node::GrandpaNode::Publish publish;
  std::filesystem::path dir;
  std::FILE* err = stderr;
  // The loop's wake-up after each report (optional).
  std::function<void()> wake;
  // The genesis block hash; none when genesis cannot be built. Defaults to a fresh build.
  std::function<std::optional<Hash32>()> genesis_hash;
};

// Starts the voter at boot when GRANDPA is selected (`grandpa_node::enabled`) and the node
// has a braid, anchored on the chain tip's last block. Without an anchor or a genesis
// hash: "🏁 grandpa: NOT started — no settled tip or genesis to anchor on". Not selected,
// or no braid: nothing is written and there is no voter. The voter's reports then reach
// the returned feeds.
std::optional<GrandpaRun> start_grandpa(const GrandpaBoot& boot);

}  // namespace ormek_grandpa
