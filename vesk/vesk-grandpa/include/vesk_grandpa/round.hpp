// Round: the votes of one GRANDPA round over a vote graph rooted at the round's base, and
// what they imply: the prevote GHOST g(V), the precommit GHOST g(C), the estimate and
// whether the round is completable.
//
// Counting, with t the threshold: a vote for B counts for B and every ancestor of B down to
// the base. A voter with two different votes of one kind equivocates; from then on it counts
// for every block (supermajority) and against every block (impossibility), so that further
// votes can neither help nor hurt and at most f such voters cannot break either rule.
//   supermajority(B)  for(B) + equivocators ≥ t
//   impossible(B)     (voters seen not voting ≥ B) + equivocators ≥ t
//                     ⇔ participation − for(B) ≥ t
//   g(S)              the highest block with a supermajority in S (descending from the base)
//   estimate          the highest block on chain(g(V)) that precommits may still give a
//                     supermajority
//   completable       estimate < g(V), or every child of g(V) is impossible for precommits
// Votes whose target is not the base or a descendant of it are not counted. Not
// thread-safe: one owner (the voter).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vesk_grandpa/types.hpp"
#include "vesk_grandpa/voter_set.hpp"

namespace vesk_grandpa {

struct HashKey {
  size_t operator()(const Hash& h) const noexcept {
    size_t v;
    static_assert(sizeof(v) <= 32);
    __builtin_memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};

// What importing one vote did.
enum class ImportOutcome : uint8_t {
  Counted,       // a first vote of this voter and kind
  Equivocation,  // a second, different vote: the voter now equivocates (see equivocation())
  Duplicate,     // the same vote again, or a third vote of an equivocator
  NotMember,     // the signer is not in the voter set
  Unrelated,     // the target is not the base or a descendant of it (or its number is wrong)
};

class Round {
 public:
  Round(const VoterSet* voters, uint64_t number, Block base);

  uint64_t number() const noexcept { return number_; }
  const Block& base() const noexcept { return base_; }

  // Counts one signed vote. Primary proposals are kept (first one from the round's primary)
  // but not counted.
  ImportOutcome import(const Chain& chain, const SignedMessage& vote);

  std::optional<Block> prevote_ghost() const { return ghost(0); }
  std::optional<Block> precommit_ghost() const { return ghost(1); }
  std::optional<Block> estimate() const;
  bool completable() const;
  // g(C) when the prevotes also hold a supermajority for it: the block this round finalises.
  std::optional<Block> finalized() const;
  std::optional<Block> primary_block() const { return primary_; }

  // Every vote taken (counted, equivocating and the primary's proposal), in arrival order.
  const std::vector<SignedMessage>& votes() const noexcept { return votes_; }
  // The two votes of the last equivocation detected.
  const std::pair<SignedMessage, SignedMessage>& last_equivocation() const { return last_equivocation_; }

  uint64_t participation(Kind k) const noexcept { return participation_[idx(k)]; }
  uint64_t equivocating_weight(Kind k) const noexcept { return equivocators_[idx(k)]; }
  // Weight of non-equivocating votes for `b` or its descendants (0 when not in the graph).
  uint64_t weight_for(Kind k, const Hash& b) const;
  // Whether `b` is `a` or a descendant of `a` within this round's graph.
  bool graph_descends(const Hash& a, const Hash& b) const;
  bool in_graph(const Hash& h) const { return index_.count(h) != 0; }
  // The precommits that are the target or descend from it, one per voter: a commit's body.
  std::vector<SignedVote> precommits_for(const Block& target) const;
  // The smallest body a receiver can check: precommits_for's votes, those for the target
  // itself first (a receiver needs no block above it to count them), taken until they
  // reach the threshold weight. Every precommit of a round is gossiped on its own, so a
  // commit carries only what proves it: with many voters it is most of the finality bytes.
  // Empty when the precommits on the target's chain fall short of the threshold.
  std::vector<SignedVote> justification(const Block& target) const;

 private:
  struct Node {
    Block block;
    int32_t parent = -1;
    std::vector<int32_t> children;
    uint64_t cum[2] = {0, 0};
  };
  struct VoterVotes {
    int32_t first = -1;   // index into votes_, -1 = none
    int32_t second = -1;
  };
  static size_t idx(Kind k) { return size_t(k) & 1; }

  int32_t node_for(const Chain& chain, const Block& target);
  void add_weight(size_t k, int32_t node, uint64_t w, bool add);
  std::optional<Block> ghost(size_t k) const;
  int32_t ghost_node(size_t k) const;
  bool supermajority(size_t k, int32_t node) const;

  const VoterSet* voters_;
  uint64_t number_;
  Block base_;
  std::vector<Node> nodes_;
  std::unordered_map<Hash, int32_t, HashKey> index_;
  std::vector<VoterVotes> by_voter_[2];
  std::vector<int32_t> target_of_vote_;  // node per votes_ entry (-1 for proposals)
  uint64_t participation_[2] = {0, 0};
  uint64_t equivocators_[2] = {0, 0};
  std::vector<SignedMessage> votes_;
  std::optional<Block> primary_;
  std::pair<SignedMessage, SignedMessage> last_equivocation_;
};

}  // namespace vesk_grandpa
