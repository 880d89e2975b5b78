// Braid: the node's in-memory block DAG. It accepts blocks whose parents are known,
// parks orphans until their parents arrive, colours blocks (GHOSTDAG, when configured),
// chooses the fork, computes finality and drains final blocks in the one consensus
// order every node reproduces.
//
// Consensus code: no I/O, no clocks, no environment; no result depends on the
// iteration order of a hash map. Not thread-safe: the node owns one braid and
// serialises every call (queries included, since fork choice refreshes a cache).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ormek_deruvarav/bitset.hpp"
#include "ormek_deruvarav/config.hpp"
#include "ormek_deruvarav/ghostdag.hpp"
#include "ormek_deruvarav/present.hpp"
#include "ormek_deruvarav/view.hpp"

namespace ormek_deruvarav {

// Reason texts of InsertOutcome::Rejected and AcceptOutcome::Invalid.
namespace reason {
inline constexpr std::string_view kSelfParent = "self-parent";
inline constexpr std::string_view kTooManyMergeParents = "too many merge parents";
inline constexpr std::string_view kRootWithMergeParents = "root block with merge parents";
inline constexpr std::string_view kSelfMergeParent = "self merge parent";
inline constexpr std::string_view kMergeDuplicatesSpine = "merge parent duplicates spine parent";
inline constexpr std::string_view kDuplicateMergeParent = "duplicate merge parent";
inline constexpr std::string_view kBadHeight = "height not parent height + 1";
inline constexpr std::string_view kWindowOverflow = "window overflow";
inline constexpr std::string_view kPendingOverflow = "pending overflow";
}  // namespace reason

// One accepted block inside the window.
struct BlockRec {
  Hash hash{};
  Hash parent{};
  std::vector<Hash> merge_parents;
  uint64_t height = 0;
  Hash producer{};
  uint64_t difficulty = 0;
  uint64_t pending_parents = 0;  // in-window parents not yet drained
  bool emitted = false;          // drained
  bool barred = false;           // refused, or its spine passes a refused block: never a tip
};

struct InsertOutcome {
  enum class Kind { Accepted, Duplicate, Parked, BelowFinal, Rejected };
  Kind kind = Kind::Duplicate;
  uint64_t count = 0;          // Accepted: blocks accepted by the call
  std::vector<Hash> missing;   // Parked: spine parent first, then merge parents
  uint64_t final_height = 0;   // BelowFinal
  std::string reason;          // Rejected

  static InsertOutcome accepted(uint64_t n) { InsertOutcome o; o.kind = Kind::Accepted; o.count = n; return o; }
  static InsertOutcome duplicate() { return {}; }
  static InsertOutcome parked(std::vector<Hash> m) { InsertOutcome o; o.kind = Kind::Parked; o.missing = std::move(m); return o; }
  static InsertOutcome below_final(uint64_t f) { InsertOutcome o; o.kind = Kind::BelowFinal; o.final_height = f; return o; }
  static InsertOutcome rejected(std::string_view r) { InsertOutcome o; o.kind = Kind::Rejected; o.reason = r; return o; }
  bool operator==(const InsertOutcome&) const = default;
};

struct AcceptOutcome {
  enum class Kind { Accepted, MissingParents, Invalid, WindowFull };
  Kind kind = Kind::Accepted;
  std::vector<Hash> missing;
  std::string reason;
  bool operator==(const AcceptOutcome&) const = default;
};

enum class CertifyOutcome { Raised, AlreadyCovered, AheadOfTip, NotOnSpine, Followed, ConflictsWithFinal };

// One block of the recent-DAG view served by the API.
struct BlockSummary {
  Hash hash{};
  Hash parent{};
  std::vector<Hash> merge_parents;
  uint64_t height = 0;
  Hash producer{};
  uint64_t blue_score = 0;
  bool is_blue = false;
  bool operator==(const BlockSummary&) const = default;
};

struct BraidStats {
  std::optional<uint64_t> finality_margin;
  uint64_t records = 0;
  uint64_t ready = 0;
  uint64_t parked = 0;
  uint64_t tips = 0;
  uint64_t order_len = 0;
  uint64_t final_height = 0;
  uint64_t dropped_total = 0;
  uint64_t refused_at_door = 0;
  uint64_t dropped_below_final = 0;
  uint64_t rejected = 0;
  uint64_t cascade_rejected = 0;
  uint64_t evicted = 0;
  uint64_t bitset_bytes = 0;
  bool operator==(const BraidStats&) const = default;
};

// Key of the ready set: height, then producer, then hash.
struct ReadyKey {
  uint64_t height = 0;
  Hash producer{};
  Hash hash{};
  auto operator<=>(const ReadyKey&) const = default;
};

class Braid {
 public:
  explicit Braid(BraidConfig cfg);
  // An empty braid seeded with one trusted anchor; summaries offset blue scores by
  // base_height + 1.
  static Braid new_with_base(BraidConfig cfg, const Hash& base_hash, uint64_t base_height);

  Braid(Braid&&) = default;
  Braid& operator=(Braid&&) = default;
  Braid(const Braid&) = delete;
  Braid& operator=(const Braid&) = delete;

  // ---- acceptance and parking ----
  // The only way a block enters the braid.
  InsertOutcome insert(BlockView view);
  // Acceptance without the duplicate, shape and finality checks.
  AcceptOutcome try_accept(BlockView view);
  void park(BlockView view);
  std::optional<BlockView> unpark_take(const Hash& hash);
  // Unparks, breadth first, everything that waited for `hash`; returns how many were
  // accepted.
  uint64_t cascade_unpark(const Hash& hash);
  bool evict_oldest_parked();
  // Hashes to fetch: sorted, unique.
  std::vector<Hash> missing_parents() const;
  // For each missing hash, the parked blocks waiting for it with their heights.
  std::vector<std::pair<Hash, std::vector<std::pair<Hash, uint64_t>>>> missing_parent_report(size_t limit) const;
  void anchor_trusted(const Hash& hash, uint64_t height);
  bool contains(const Hash& hash) const;  // record or trusted anchor
  std::optional<uint64_t> known_height(const Hash& hash) const;
  std::optional<uint64_t> height_of(const Hash& hash) const { return known_height(hash); }
  bool is_parked(const Hash& hash) const { return parked_.count(hash) != 0; }
  std::optional<uint64_t> tip_height() const;

  // ---- finality, certification and summaries ----
  std::optional<uint64_t> computed_final() const;
  uint64_t finalized_height() const { return computed_final().value_or(0); }
  CertifyOutcome set_certified(uint64_t height, const Hash& hash);
  std::optional<std::vector<Hash>> anchored_candidates() const;
  std::optional<uint64_t> pending_floor_height() const;
  bool is_on_spine(const Hash& hash) const;
  std::optional<Hash> spine_block_at(uint64_t height) const;
  std::vector<BlockSummary> recent_summary(size_t n) const;
  BraidStats stats() const;

  // ---- refused blocks ----
  // A record whose body the node refused (it failed to apply). Fork choice no longer
  // offers it, nor any block whose spine passes it, as the selected tip; it stays in
  // the DAG (merged, ordered, counted) like any other header. False when `hash` is no
  // record. Marks leave with their records when the window is pruned.
  bool refuse(const Hash& hash);
  // Lifts a refusal (a different body for the block has been stored); its spine
  // descendants become candidates again unless another refusal bars them. False when
  // `hash` was not refused.
  bool readmit(const Hash& hash);
  bool is_refused(const Hash& hash) const { return refused_.count(hash) != 0; }
  // Whether fork choice passes over the record (refused, or a spine descendant of one).
  bool is_barred(const Hash& hash) const {
    const BlockRec* r = record(hash);
    return r && r->barred;
  }
  size_t refused_count() const noexcept { return refused_.size(); }
  // Refused blocks that another block names as its spine parent, sorted: a producer
  // built on one, so a body that applies may exist and is worth asking for again.
  std::vector<Hash> refused_built_on() const;

  // ---- fork choice, merge tips and ordered drain ----
  // The heaviest record that is not barred.
  std::optional<Hash> selected_tip() const;
  std::vector<Hash> merge_tips(const Hash& spine_parent, size_t max) const;
  std::vector<Hash> suffix_order() const;
  Hash order_hash() const;
  // Housekeeping, then the newly final blocks in consensus order; each hash is
  // returned exactly once over the braid's life.
  std::vector<Hash> drain_ordered();

  // ---- braid word ----
  BraidPresentation braid_word(uint64_t from, uint64_t to) const;

  // ---- read access ----
  const BraidConfig& config() const noexcept { return cfg_; }
  const BlockRec* record(const Hash& h) const {
    auto it = records_.find(h);
    return it == records_.end() ? nullptr : &it->second;
  }
  size_t record_count() const noexcept { return records_.size(); }
  size_t parked_count() const noexcept { return parked_.size(); }
  const std::set<ReadyKey>& ready() const noexcept { return ready_; }
  const std::vector<Hash>& order() const noexcept { return order_; }
  uint64_t order_returned() const noexcept { return order_returned_; }
  const Hash& order_acc() const noexcept { return order_acc_; }
  uint64_t generation() const noexcept { return generation_; }
  uint64_t blue_score_offset() const noexcept { return blue_score_offset_; }
  std::optional<std::pair<uint64_t, Hash>> certified() const { return certified_; }
  std::optional<std::pair<uint64_t, Hash>> cert_anchor() const { return cert_anchor_; }
  const BitfieldDag& dag() const noexcept { return dag_; }
  const GhostdagStore* ghostdag() const noexcept { return ghostdag_ ? &*ghostdag_ : nullptr; }
  const std::vector<Hash>* children_of(const Hash& h) const {
    auto it = children_.find(h);
    return it == children_.end() ? nullptr : &it->second;
  }
  std::optional<uint64_t> parked_seq_of(const Hash& h) const {
    auto it = parked_seq_.find(h);
    if (it == parked_seq_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> trusted_height(const Hash& h) const {
    auto it = trusted_.find(h);
    if (it == trusted_.end()) return std::nullopt;
    return it->second;
  }
  size_t trusted_count() const noexcept { return trusted_.size(); }
  size_t waiting_count() const noexcept { return waiting_.size(); }
  uint64_t last_prune_final() const noexcept { return last_prune_final_; }

 private:
  enum class TipState : uint8_t { Empty, NoTip, Tip };

  AcceptOutcome accept_impl(BlockView& view);

  void set_trusted(const Hash& hash, uint64_t height);
  void append_waiting(const Hash& key, const Hash& child);
  void remove_from_waiting(const Hash& child);
  void prune_waiting();
  // Fork-choice weight; only compared between blocks of the same braid.
  u128 weight_of(const Hash& h) const;
  bool heavier(const Hash& a, const Hash& b) const;  // a beats b
  std::optional<uint64_t> depth_final(const Hash& tip, uint64_t h) const;
  std::optional<uint64_t> quorum_final(const Hash& tip) const;
  bool is_stale(const Hash& hash, uint64_t tip_h) const;
  void prune(uint64_t final_height);
  // Sets `barred` on the spine descendants of `from` (itself included) by the rule:
  // refused, or the spine parent is barred.
  void rebar_from(const Hash& from);

  BraidConfig cfg_;
  HashMap<BlockRec> records_;
  // Indexes over the records so pruning needs no scan: hashes by height, and how many
  // records not yet drained sit at each height.
  std::map<uint64_t, std::vector<Hash>> records_by_height_;
  std::map<uint64_t, uint64_t> undrained_heights_;
  HashMap<std::vector<Hash>> children_;
  HashMap<BlockView> parked_;
  HashMap<std::vector<Hash>> waiting_;
  // For each hash, the waiting keys whose lists it was appended to (a superset of the
  // lists that still hold it), so eviction need not scan every list.
  HashMap<std::vector<Hash>> waiting_keys_;
  HashMap<uint64_t> parked_tip_;
  HashMap<uint64_t> parked_seq_;
  std::map<uint64_t, Hash> parked_by_seq_;  // park sequence to hash, for eviction
  std::map<uint64_t, uint64_t> parked_heights_;
  HashSet refused_;  // records only: bounded by the window
  HashMap<uint64_t> trusted_;
  // The same anchors grouped by height, so the drain drops old ones without a scan.
  std::map<uint64_t, std::vector<Hash>> trusted_by_height_;
  std::set<ReadyKey> ready_;
  BitfieldDag dag_;
  std::optional<GhostdagStore> ghostdag_;
  std::optional<std::pair<uint64_t, Hash>> certified_;
  std::optional<std::pair<uint64_t, Hash>> cert_anchor_;
  std::vector<Hash> order_;
  uint64_t order_returned_ = 0;
  Hash order_acc_{};
  uint64_t blue_score_offset_ = 0;
  uint64_t generation_ = 0;
  mutable uint64_t tip_cache_gen_ = 0;
  mutable TipState tip_cache_state_ = TipState::Empty;
  mutable Hash tip_cache_hash_{};
  uint64_t last_prune_final_ = 0;
  uint64_t refused_at_door_ = 0;
  uint64_t dropped_below_final_ = 0;
  uint64_t park_seq_ = 0;
  uint64_t evicted_ = 0;
  uint64_t rejected_ = 0;
  uint64_t cascade_rejected_ = 0;
};

}  // namespace ormek_deruvarav
