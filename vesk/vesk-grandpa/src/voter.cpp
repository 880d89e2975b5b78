/*
 * Turns each event into a recorded fact on the round it names, then lets process work out the
 * consequences. process checks finality, prunes old rounds and calls step_current, which casts
 * votes and moves a finished round into background_. Effects queue up in actions_ until
 * take_actions collects them. start comes before votes and timers, which find no round otherwise:
 * it puts the restored round into background_, whose back() step_current reads as the round before
 * the current one.
 */
#include "vesk_grandpa/voter.hpp"

#include <algorithm>

namespace vesk_grandpa {

Voter::Voter(VoterSet voters, std::optional<VoterId> me, Block finalized, LastRound last)
    : voters_(std::make_shared<const VoterSet>(std::move(voters))),
      me_(me),
      finalized_(finalized),
      rounds_finalized_(finalized),
      last_(std::move(last)) {
  if (me_) me_index_ = voters_->index_of(*me_);
}

void Voter::start(const Chain& chain) {
  Live prev;
  prev.round = std::make_unique<Round>(voters_.get(), last_.number, last_.base);
  // Outcomes are dropped, so an equivocation among the restored votes is not reported; finality
  // reached by them still comes out through process below.
  for (const auto& v : last_.votes) (void)prev.round->import(chain, v);
  prev.prevoted = prev.precommitted = prev.proposed = true;
  background_.push_back(std::move(prev));
  last_.votes.clear();
  open_round(chain, last_.number + 1);
  process(chain);
}

void Voter::open_round(const Chain& chain, uint64_t number) {
  // What the rounds finalised, while it still lies on the finalised chain; else (pruned
  // from the chain, or never set) the finalised block.
  const Block base = descends_or_equal(chain, rounds_finalized_, finalized_) ? rounds_finalized_ : finalized_;
  current_ = std::make_unique<Live>();
  current_->round = std::make_unique<Round>(voters_.get(), number, base);
  actions_.push_back(action::OpenRound{number});
}

// The pointer is good only until process runs, which may move or drop the round.
Voter::Live* Voter::find(uint64_t round) {
  if (current_ && current_->round->number() == round) return current_.get();
  for (auto& l : background_)
    if (l.round->number() == round) return &l;
  return nullptr;
}

const Round* Voter::round(uint64_t number) const {
  auto* self = const_cast<Voter*>(this);
  Live* l = self->find(number);
  return l ? l->round.get() : nullptr;
}

std::vector<uint64_t> Voter::live_rounds() const {
  std::vector<uint64_t> out;
  for (auto& l : background_) out.push_back(l.round->number());
  if (current_) out.push_back(current_->round->number());
  return out;
}

void Voter::on_vote(const Chain& chain, uint64_t round, const SignedMessage& vote) {
  Live* l = find(round);
  if (!l) return;
  if (l->round->import(chain, vote) == ImportOutcome::Equivocation) {
    auto& [a, b] = l->round->last_equivocation();
    actions_.push_back(action::Equivocation{round, a, b});
  }
  process(chain);
}

void Voter::on_timer(const Chain& chain, uint64_t round, TimerKind kind) {
  Live* l = find(round);
  if (!l) return;
  switch (kind) {
    case TimerKind::Prevote: l->prevote_timer = true; break;
    // A precommit needs a prevote first, so this also releases a prevote whose own timer has not
    // fired; process then takes the two steps in turn.
    case TimerKind::Precommit: l->prevote_timer = l->precommit_timer = true; break;
    case TimerKind::Commit: {
      auto f = l->finalized_here;
      if (!f || !is_voter()) break;
      // With block 7 finalised here, a commit for 7 or 9 noted on this round stops ours, while one
      // for 5 does not hold it back.
      if (l->commit_sent_for && *l->commit_sent_for >= f->number) break;
      // A block at or above it is final already through a commit that came in (of any
      // round) or a later round of ours, whose own commit carries the proof: this one
      // would only repeat part of it to every node.
      if (committed_seen_ >= f->number || finalized_.number > f->number) break;
      auto body = l->round->justification(*f);
      if (body.empty()) body = l->round->precommits_for(*f);
      Commit c{f->hash, f->number, std::move(body)};
      l->commit_sent_for = f->number;
      actions_.push_back(action::SendCommit{round, std::move(c)});
      break;
    }
  }
  process(chain);
}

bool Voter::descends_or_equal(const Chain& chain, const Block& a, const Block& b) const {
  if (a.hash == b.hash) return a.number == b.number;
  if (b.number <= a.number) return false;
  auto p = chain.ancestry(a.hash, b.hash);
  // From block 5 to block 8 there are two hashes in between, and 2 + 1 = 3; a mismatch means a
  // claimed number is wrong.
  return p && p->size() + 1 == b.number - a.number;
}

void Voter::on_commit(const Chain& chain, uint64_t round, const Commit& commit) {
  const Block target{commit.target_hash, commit.target_number};
  // Threshold weight of distinct members, each precommit the target or on top of it.
  std::vector<bool> seen(voters_->count(), false);
  uint64_t weight = 0;
  for (const auto& pc : commit.precommits) {
    auto vi = voters_->index_of(pc.id);
    if (!vi || seen[*vi]) continue;
    if (!descends_or_equal(chain, target, {pc.target_hash, pc.target_number})) continue;
    // Marked only after the chain check, so a member's off-chain precommit does not hide one on
    // the chain later in the list.
    seen[*vi] = true;
    weight += voters_->weight_at(*vi);
  }
  if (weight < voters_->threshold()) return;
  if (Live* l = find(round)) {
    if (!l->commit_sent_for || *l->commit_sent_for < target.number) l->commit_sent_for = target.number;
  }
  finalize(chain, target, round, commit);
  // Runs after finalize so that it compares with the updated finalized_: with 5 final, a commit
  // for 8 on its chain first moves finalized_ to 8 and then counts. One for a fork changes
  // neither.
  if (target.number > committed_seen_ && descends_or_equal(chain, target, finalized_)) committed_seen_ = target.number;
  process(chain);
}

void Voter::on_catch_up(const Chain& chain, const CatchUp& cu) {
  if (cu.round <= current_round()) return;
  const Block base{cu.base_hash, cu.base_number};
  // The base must lie on our finalised chain: at or above the finalised block, or below it.
  if (!descends_or_equal(chain, finalized_, base) && !descends_or_equal(chain, base, finalized_)) return;
  // Built apart and adopted only when the checks below hold, so a catch-up that falls short leaves
  // the voter unchanged.
  auto r = std::make_unique<Round>(voters_.get(), cu.round, base);
  for (const auto& v : cu.prevotes) (void)r->import(chain, v.as_message(Kind::Prevote));
  for (const auto& v : cu.precommits) (void)r->import(chain, v.as_message(Kind::Precommit));
  const uint64_t t = voters_->threshold();
  if (r->participation(Kind::Prevote) < t || r->participation(Kind::Precommit) < t || !r->completable()) return;
  std::vector<uint64_t> closed;
  for (auto& l : background_) closed.push_back(l.round->number());
  if (current_) closed.push_back(current_->round->number());
  background_.clear();
  Live l;
  l.round = std::move(r);
  l.prevoted = l.precommitted = l.proposed = true;
  l.prevote_timer = l.precommit_timer = true;
  actions_.push_back(action::RoundCompleted{cu.round, base, l.round->votes()});
  background_.push_back(std::move(l));
  for (uint64_t n : closed) actions_.push_back(action::CloseRound{n});
  // Done before open_round, so that the new round's base can be what this round finalised.
  check_finality(chain, background_.back());
  open_round(chain, cu.round + 1);
  process(chain);
}

Block Voter::previous_estimate() const {
  const Round& prev = *background_.back().round;
  auto e = prev.estimate();
  return e ? *e : prev.base();
}

void Voter::check_finality(const Chain& chain, Live& l) {
  auto f = l.round->finalized();
  if (!f) return;
  // This runs for each live round on each pass, so only a higher block than last time gets
  // through; a round that first finalises 2 and later 3 acts twice.
  if (l.finalized_here && l.finalized_here->number >= f->number) return;
  const bool higher = f->number > finalized_.number;
  l.finalized_here = f;
  if (f->number > rounds_finalized_.number && descends_or_equal(chain, rounds_finalized_, *f)) rounds_finalized_ = *f;
  if (higher) {
    finalize(chain, *f, l.round->number(), std::nullopt);
  }
  if (is_voter() && (!l.commit_sent_for || *l.commit_sent_for < f->number))
    actions_.push_back(action::ScheduleCommit{l.round->number()});
}

void Voter::finalize(const Chain& chain, const Block& b, uint64_t round, std::optional<Commit> commit) {
  if (b.number <= finalized_.number) return;
  // Never step off the finalised chain: a block that does not descend from it is ignored.
  if (!descends_or_equal(chain, finalized_, b)) return;
  finalized_ = b;
  actions_.push_back(action::Finalized{b, round, std::move(commit)});
}

void Voter::prune_background() {
  // Keep round current−1 (its estimate feeds the current round); drop older rounds whose
  // estimate is final, and the oldest beyond the cap.
  while (background_.size() > 1) {
    const Round& r = *background_.front().round;
    auto e = r.estimate();
    const bool done = !e || e->number <= finalized_.number;
    if (!done && background_.size() <= kMaxBackgroundRounds) break;
    actions_.push_back(action::CloseRound{r.number()});
    background_.pop_front();
  }
}

void Voter::process(const Chain& chain) {
  // Finality comes first because pruning and a new round's base read its result. The bound ends
  // the loop even if steps keep succeeding; the next event carries on from there.
  for (int guard = 0; guard < 64; ++guard) {
    for (auto& l : background_) check_finality(chain, l);
    if (current_) check_finality(chain, *current_);
    prune_background();
    if (!step_current(chain)) break;
  }
}

// One step of the current round; true when something changed that may enable another.
bool Voter::step_current(const Chain& chain) {
  if (!current_) return false;
  Live& cur = *current_;
  Round& r = *cur.round;
  const Round& prev = *background_.back().round;
  const Block prev_e = previous_estimate();

  if (!cur.proposed) {
    cur.proposed = true;
    // previous_estimate may return a fallback base, so prev.estimate() is asked again: only a real
    // estimate is proposed.
    if (is_voter() && voters_->primary(r.number()) == *me_ && prev.estimate()) {
      actions_.push_back(action::Cast{r.number(), {Kind::PrimaryPropose, prev_e.hash, prev_e.number}});
    }
  }

  if (!cur.prevoted && (cur.prevote_timer || r.completable())) {
    cur.prevoted = true;
    if (is_voter()) {
      // With estimate 5 and the previous round's ghost 8 on one chain, a primary block 7 is taken,
      // while 9 lies above the ghost and leaves 5.
      Block l = prev_e;
      if (auto p = r.primary_block()) {
        auto g = prev.prevote_ghost();
        if (g && p->number > prev_e.number && descends_or_equal(chain, prev_e, *p) &&
            descends_or_equal(chain, *p, *g))
          l = *p;
      }
      // A round cannot count votes below its base.
      if (l.number < r.base().number) l = r.base();
      auto best = chain.best_chain_containing(l.hash);
      Block target = best ? *best : l;
      actions_.push_back(action::Cast{r.number(), {Kind::Prevote, target.hash, target.number}});
    }
    return true;
  }

  if (cur.prevoted && !cur.precommitted && (cur.precommit_timer || r.completable())) {
    auto g = r.prevote_ghost();
    // A ghost descends from the round's base, so when the estimate's number is at or below the
    // base's, no ancestry check is made. Without a fitting ghost the flag stays false and a later
    // event tries again.
    if (g && (prev_e.number <= r.base().number || descends_or_equal(chain, prev_e, *g))) {
      cur.precommitted = true;
      if (is_voter()) actions_.push_back(action::Cast{r.number(), {Kind::Precommit, g->hash, g->number}});
      return true;
    }
  }

  if (r.completable() && (cur.precommitted || !is_voter())) {
    cur.prevoted = cur.precommitted = true;
    actions_.push_back(action::RoundCompleted{r.number(), r.base(), r.votes()});
    // The Round lives on the heap and only its owner moves, so r stays valid after the reset,
    // while cur does not. The push comes before the next round opens because that round's steps
    // read background_.back().
    background_.push_back(std::move(cur));
    current_.reset();
    open_round(chain, r.number() + 1);
    return true;
  }
  return false;
}

}  // namespace vesk_grandpa
