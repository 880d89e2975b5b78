// The finality observer: turns committee votes into finality certificates. Per checkpoint
// height it keeps the members' votes, recognises members voting for two targets
// (equivocation), issues a certificate once a quorum of members agrees on one target
// (spine block hash + order hash), measures first-sight-to-certificate latency, counts
// refusals, prunes old heights and sums itself up in a one-line verdict.
//
// Everything is in memory. One observer per node, owned by the finality wire and used from
// the node's main loop only: no lock of its own, one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ormek_finality/config.hpp"
#include "ormek_finality/vote.hpp"

namespace ormek_finality {

using observer::env_config::CommitteeMember;

struct FinalityCertificate {
  uint64_t height = 0;
  Hash32 spine_block_hash{};
  Hash32 order_hash{};
  std::vector<FinalityVote> votes;  // distinct members, at least a quorum, any order
};

struct Equivocation {
  Hash32 validator_id{};
  uint64_t height = 0;
  FinalityVote first, second;  // the member's first votes for its first two targets
};

struct AssemblyReport {
  struct Group {
    uint64_t height = 0;
    Hash32 spine_block_hash{};
    Hash32 order_hash{};
    std::vector<FinalityVote> votes;
  };
  std::vector<Group> certifiable;
  std::vector<Equivocation> equivocations;
  std::vector<std::pair<FinalityVote, VoteRejection>> rejected;
};

// The assembly of one height's votes (arrival order) against a committee: each member
// with exactly one target counts for it; a member with two or more counts for none and
// yields one Equivocation. The observer keeps the same result incrementally.
AssemblyReport assemble(uint64_t height, const std::vector<FinalityVote>& votes,
                        const std::vector<CommitteeMember>& committee);

// n − floor((n − 1) / 3); 0 for an empty committee.
uint64_t quorum_of(uint64_t n);

namespace observer {

struct ObserverParams {
  uint64_t checkpoint_interval = 32;
  uint64_t retention_window = 4096;
  uint64_t max_retained_votes = 65536;
};

struct HeightTiming {
  std::optional<uint64_t> seen_ms;
  std::optional<uint64_t> certified_ms;
};

struct ObserveOutcome {
  enum class Kind : uint8_t { Certified, Recorded, Duplicate, Rejected, Ignored };
  Kind kind = Kind::Ignored;
  uint64_t height = 0;
  std::optional<uint64_t> latency_ms;  // Certified
  uint64_t count = 0;                  // Recorded: votes now held for the height
  VoteRejection rejection = VoteRejection::BadSignature;  // Rejected
  bool operator==(const ObserveOutcome&) const = default;
};

struct ObserverReport {
  std::optional<uint64_t> finalized;
  std::optional<uint64_t> latency_last_ms;
  std::optional<uint64_t> latency_mean_ms;
  uint64_t tip = 0;
  uint64_t depth_rule_height = 0;
  uint64_t certificates = 0;
  uint64_t equivocations = 0;
  uint64_t rejected = 0;
  uint64_t retained_votes = 0;
  uint64_t committee_size = 0;
  uint64_t quorum = 0;
  bool bft = false;

  // One of the three status lines ("finality: DISABLED ...", "... observing ...",
  // "finality: would-be-final=...").
  static std::string verdict(const ObserverReport& report);
};

class FinalityObserver {
 public:
  FinalityObserver(std::vector<CommitteeMember> committee, ObserverParams params);

  // One vote from gossip or from this node's own signing. Never fails.
  ObserveOutcome observe(FinalityVote vote, uint64_t now_ms);
  void note_checkpoint_seen(uint64_t height, uint64_t now_ms);
  // This node's vote, when the committee is not empty, the height is a checkpoint and
  // the key is a member's.
  std::optional<FinalityVote> own_vote(const vesk_sqisign::ed25519::KeyPair& signing_key, uint64_t height,
                                       const Hash32& spine_block_hash, const Hash32& order_hash) const;

  bool is_checkpoint(uint64_t height) const { return height % checkpoint_interval_ == 0; }
  const FinalityCertificate* certificate_for(uint64_t height) const;
  std::optional<uint64_t> finalized_height() const;
  std::optional<uint64_t> latency_ms(uint64_t height) const;
  ObserverReport report(uint64_t tip) const;

  uint64_t equivocations() const { return equivocations_; }
  uint64_t rejected() const { return rejected_; }
  uint64_t retained_votes() const { return retained_; }
  const std::vector<CommitteeMember>& committee() const { return committee_; }

 private:
  struct HashOfHash {
    size_t operator()(const Hash32& h) const noexcept;
  };
  struct Target {
    Hash32 block{}, order{};
    bool operator==(const Target&) const = default;
  };
  // What one member sent at one height: its first vote per target, at most two targets
  // (a third adds nothing: the member already counts for neither).
  struct MemberVotes {
    size_t first = 0, second = SIZE_MAX;  // indexes into HeightVotes::list
  };
  struct HeightVotes {
    std::vector<FinalityVote> list;                      // arrival order
    std::unordered_map<Hash32, MemberVotes, HashOfHash> members;
    std::vector<std::pair<Target, uint64_t>> counts;     // single-target members per target
    uint64_t equivocators = 0;
  };
  std::optional<uint64_t> retention_floor() const;
  void maintain(std::optional<uint64_t> floor);
  void add_count(HeightVotes& hv, const Target& t, int delta);

  std::vector<CommitteeMember> committee_;
  std::unordered_map<Hash32, bool, HashOfHash> member_set_;
  uint64_t quorum_ = 0;
  uint64_t checkpoint_interval_;
  uint64_t retention_window_;
  uint64_t max_retained_votes_;

  std::map<uint64_t, HeightVotes> votes_;
  std::map<uint64_t, FinalityCertificate> certificates_;
  std::map<uint64_t, uint64_t> equivocation_tally_;
  std::unordered_map<uint64_t, HeightTiming> timings_;
  unsigned __int128 latency_sum_ms_ = 0;
  uint64_t latency_samples_ = 0;
  uint64_t equivocations_ = 0;
  uint64_t rejected_ = 0;
  uint64_t retained_ = 0;
  std::optional<uint64_t> highest_seen_;
  std::optional<uint64_t> last_floor_;
  uint32_t since_maintenance_ = 0;
};

}  // namespace observer
}  // namespace ormek_finality
