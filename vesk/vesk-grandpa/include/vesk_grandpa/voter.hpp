// Voter: the GRANDPA voter as a state machine. Events go in (votes of a round, timers,
// commits, catch-ups), actions come out (open a round and arm its timers, cast a vote, send
// a commit, a completed round, a finalised block, an equivocation). It reads no clock, does
// no I/O and starts no thread; the chain is asked through `Chain`, which answers at once.
//
// Per round r (t_r = when the round opened, T the gossip period, timers armed by the caller
// on OpenRound: prevote at 2T, precommit at 4T):
//   - the primary proposes the estimate of round r−1 at once;
//   - prevote at 2T or once r is completable: for the best chain containing the primary's
//     block when g(V_{r−1}) ≥ it > E_{r−1}, else containing E_{r−1};
//   - precommit g(V_r) once g(V_r) ≥ E_{r−1}, at 4T or once r is completable;
//   - round r+1 opens when r is completable and this voter has precommitted (an observer
//     needs completability only);
//   - a block is final when it is g(C) of some round and the prevotes hold a supermajority
//     for it, or when a commit carries precommits of threshold weight, of distinct members,
//     on its chain. After finalising through its own round the voter asks for the commit
//     delay and then sends a commit unless one for that block or higher came in (for any
//     round), or a higher block is final already; it carries
//     precommits of just the threshold weight (Round::justification).
// Completed rounds stay in the background (at most 8) until their estimate is final; a
// catch-up for a higher round that is completable with threshold weight in both phases
// moves the voter there. Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_grandpa/round.hpp"
#include "vesk_grandpa/types.hpp"
#include "vesk_grandpa/voter_set.hpp"

namespace vesk_grandpa {

enum class TimerKind : uint8_t { Prevote, Precommit, Commit };

namespace action {
// Open round r as the current round: subscribe to its votes, arm prevote (2T) and
// precommit (4T) timers that call on_timer(r, ...).
struct OpenRound { uint64_t round; };
// A round left the background: its vote stream may be closed.
struct CloseRound { uint64_t round; };
// Sign and send this vote of round r (through the signer guard). The voter counts it only
// when it comes back in through on_vote.
struct Cast { uint64_t round; Message message; };
// Arm the commit delay for round r; it calls on_timer(r, TimerKind::Commit).
struct ScheduleCommit { uint64_t round; };
struct SendCommit { uint64_t round; Commit commit; };
struct RoundCompleted { uint64_t round; Block base; std::vector<SignedMessage> votes; };
struct Finalized { Block block; uint64_t round; std::optional<Commit> commit; };
struct Equivocation { uint64_t round; SignedMessage first; SignedMessage second; };
}  // namespace action

using Action = std::variant<action::OpenRound, action::CloseRound, action::Cast, action::ScheduleCommit,
                            action::SendCommit, action::RoundCompleted, action::Finalized, action::Equivocation>;

// The round a voter resumes above: its number, base and the votes it held.
struct LastRound {
  uint64_t number = 0;
  Block base;
  std::vector<SignedMessage> votes;
};

class Voter {
 public:
  static constexpr size_t kMaxBackgroundRounds = 8;

  // `me` is this node's id, or nullopt for an observer (or a node whose id is not a member).
  Voter(VoterSet voters, std::optional<VoterId> me, Block finalized, LastRound last);
  Voter(const Voter&) = delete;
  Voter& operator=(const Voter&) = delete;

  // Restores the last round (its votes counted without actions) and opens the next one.
  void start(const Chain& chain);
  void on_vote(const Chain& chain, uint64_t round, const SignedMessage& vote);
  void on_timer(const Chain& chain, uint64_t round, TimerKind kind);
  void on_commit(const Chain& chain, uint64_t round, const Commit& commit);
  void on_catch_up(const Chain& chain, const CatchUp& catch_up);

  std::vector<Action> take_actions() { return std::exchange(actions_, {}); }

  uint64_t current_round() const noexcept { return current_ ? current_->round->number() : 0; }
  const Block& finalized() const noexcept { return finalized_; }
  const VoterSet& voters() const noexcept { return *voters_; }
  const Round* round(uint64_t number) const;
  // Rounds still listening for votes: the background ones and the current one.
  std::vector<uint64_t> live_rounds() const;

 private:
  struct Live {
    std::unique_ptr<Round> round;
    bool prevote_timer = false, precommit_timer = false;
    bool proposed = false, prevoted = false, precommitted = false;
    std::optional<uint64_t> commit_sent_for;  // highest block number a commit was seen/sent for
    std::optional<Block> finalized_here;
  };

  Live* find(uint64_t round);
  void process(const Chain& chain);
  bool step_current(const Chain& chain);
  void check_finality(const Chain& chain, Live& l);
  void finalize(const Chain& chain, const Block& b, uint64_t round, std::optional<Commit> commit);
  bool descends_or_equal(const Chain& chain, const Block& a, const Block& b) const;
  Block previous_estimate() const;
  void open_round(const Chain& chain, uint64_t number);
  void prune_background();
  bool is_voter() const { return me_index_.has_value(); }

  std::shared_ptr<const VoterSet> voters_;
  std::optional<VoterId> me_;
  std::optional<size_t> me_index_;
  Block finalized_;
  // The newest block this voter's own rounds (or an imported catch-up) finalised. A new
  // round stands on it rather than on a block finalised through a later round's commit:
  // the other voters opened that round on what their rounds finalised, and a base above
  // their votes would leave this voter unable to count any of them.
  Block rounds_finalized_;
  // The highest target of a valid commit taken in (any round) on the finalised chain: a
  // commit of ours for that block or below is not sent.
  uint64_t committed_seen_ = 0;
  LastRound last_;
  std::deque<Live> background_;   // completed rounds, oldest first; back() is round current−1
  std::unique_ptr<Live> current_;
  std::vector<Action> actions_;
};

}  // namespace vesk_grandpa
