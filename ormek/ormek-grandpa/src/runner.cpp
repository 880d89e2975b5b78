#include "ormek_grandpa/runner.hpp"

#include <fmt/format.h>

namespace ormek_grandpa {

using namespace vesk_grandpa;

std::shared_ptr<Runner> Runner::create(std::shared_ptr<OrmekEnv> env, VoterSet voters, Scheduler& sched,
                                       std::function<void(const std::string&)> log) {
  return std::shared_ptr<Runner>(new Runner(std::move(env), std::move(voters), sched, std::move(log)));
}

void Runner::start() {
  const Block finalized = env_->finalized();
  LastRound last;
  uint64_t guard_newest;
  bool newest_precommitted;
  {
    std::lock_guard lk(env_->guard()->mu);
    guard_newest = env_->guard()->guard.newest_round();
    auto rec = env_->guard()->guard.recorded(guard_newest);
    newest_precommitted = false;
    for (auto& [r, m] : rec) newest_precommitted |= m.kind == Kind::Precommit;
  }
  auto completed = env_->transport()->completed();
  if (!completed || completed->round == 0) {
    // A newest round without a precommit is reopened rather than skipped: the others may
    // need this voter's precommit to complete it.
    uint64_t resume = newest_precommitted || guard_newest == 0 ? guard_newest : guard_newest - 1;
    last = LastRound{resume, finalized, {}};
  } else {
    bool base_known;
    {
      std::lock_guard lk(env_->tree()->mu);
      base_known = env_->tree()->tree.contains(completed->base_hash);
    }
    if (base_known) last = LastRound{completed->round, {completed->base_hash, completed->base_number}, completed->votes};
    else last = LastRound{completed->round, finalized, {}};
  }
  if (log_) {
    log_(fmt::format("🏁 grandpa: voter starting above round {} ({} of its votes, guard newest {}) from finalized H={} (n={}, gossip {} ms)",
                     last.number, last.votes.size(), guard_newest, finalized.number, voters_.count(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(env_->period()).count()));
  }
  // Re-announce what this validator signed before the restart.
  size_t announced = 0;
  {
    std::lock_guard lk(env_->guard()->mu);
    const uint64_t from = guard_newest >= 2 ? guard_newest - 1 : 1;
    for (auto& [round, m] : env_->guard()->guard.recorded(from)) {
      env_->transport()->reannounce(round, sign(env_->key(), env_->context(), env_->set_id(), round, m));
      ++announced;
    }
  }
  if (announced > 0 && log_)
    log_(fmt::format("🏁 grandpa: re-announced {} vote(s) this validator signed before the restart", announced));

  global_ = env_->global_incoming();
  std::weak_ptr<Runner> weak = weak_from_this();
  global_->set_waker([weak] {
    if (auto r = weak.lock()) r->wake();
  });
  std::optional<VoterId> me = voters_.index_of(env_->voter_id()) ? std::optional(env_->voter_id()) : std::nullopt;
  voter_ = std::make_unique<Voter>(voters_, me, finalized, std::move(last));
  voter_->start(*env_);
  drain();
  poll_all();
}

void Runner::stop() {
  stopped_ = true;
  rounds_.clear();
  global_.reset();
}

void Runner::wake() {
  if (poll_pending_.exchange(true)) return;
  std::weak_ptr<Runner> weak = weak_from_this();
  sched_.post([weak] {
    if (auto r = weak.lock()) {
      r->poll_pending_ = false;
      r->poll_all();
    }
  });
}

void Runner::arm(Clock::time_point when) {
  if (timer_at_ && *timer_at_ <= when && *timer_at_ >= sched_.now()) return;
  timer_at_ = when;
  std::weak_ptr<Runner> weak = weak_from_this();
  sched_.at(when, [weak, when] {
    if (auto r = weak.lock()) {
      if (r->timer_at_ == when) r->timer_at_.reset();
      r->poll_all();
    }
  });
}

void Runner::poll_all() {
  if (stopped_ || !voter_) return;
  std::optional<Clock::time_point> next;
  auto note = [&](const std::optional<Clock::time_point>& w) {
    if (w && (!next || *w < next)) next = w;
  };
  // Rounds may open or close while we feed the voter: walk a snapshot of the keys.
  for (bool progress = true; progress && !stopped_;) {
    progress = false;
    std::vector<uint64_t> keys;
    for (const auto& [k, _] : rounds_) keys.push_back(k);
    for (uint64_t round : keys) {
      auto it = rounds_.find(round);
      if (it == rounds_.end()) continue;
      SignedMessage m;
      std::optional<Clock::time_point> w;
      auto p = it->second->poll(m, w);
      if (p == HeldStream<SignedMessage>::Poll::Item) {
        voter_->on_vote(*env_, round, m);
        drain();
        progress = true;
      } else if (p == HeldStream<SignedMessage>::Poll::Ended) {
        rounds_.erase(it);
      } else {
        note(w);
      }
    }
    if (global_) {
      GlobalMsg g;
      std::optional<Clock::time_point> w;
      auto p = global_->poll(g, w);
      if (p == HeldStream<GlobalMsg>::Poll::Item) {
        if (auto* c = std::get_if<GlobalCommit>(&g)) voter_->on_commit(*env_, c->round, c->commit);
        else voter_->on_catch_up(*env_, std::get<CatchUp>(g));
        drain();
        progress = true;
      } else {
        note(w);
      }
    }
  }
  if (next) arm(*next);
}

void Runner::drain() {
  std::weak_ptr<Runner> weak = weak_from_this();
  auto timer = [&](Clock::time_point when, uint64_t round, TimerKind k) {
    sched_.at(when, [weak, round, k] {
      auto r = weak.lock();
      if (!r || r->stopped_ || !r->voter_) return;
      r->voter_->on_timer(*r->env_, round, k);
      r->drain();
      r->poll_all();
    });
  };
  for (auto& a : voter_->take_actions()) {
    if (auto* o = std::get_if<action::OpenRound>(&a)) {
      auto d = env_->round_data(o->round);
      d.incoming->set_waker([weak] {
        if (auto r = weak.lock()) r->wake();
      });
      rounds_[o->round] = std::move(d.incoming);
      timer(d.prevote_at, o->round, TimerKind::Prevote);
      timer(d.precommit_at, o->round, TimerKind::Precommit);
      wake();
    } else if (auto* c = std::get_if<action::CloseRound>(&a)) {
      rounds_.erase(c->round);
    } else if (auto* cast = std::get_if<action::Cast>(&a)) {
      env_->cast(cast->round, cast->message);
    } else if (auto* sc = std::get_if<action::ScheduleCommit>(&a)) {
      timer(sched_.now() + env_->commit_delay(), sc->round, TimerKind::Commit);
    } else if (auto* send = std::get_if<action::SendCommit>(&a)) {
      env_->send_commit(send->round, send->commit);
    } else if (auto* rc = std::get_if<action::RoundCompleted>(&a)) {
      env_->round_completed(rc->round, rc->base, rc->votes);
    } else if (auto* f = std::get_if<action::Finalized>(&a)) {
      env_->block_finalized(f->block, f->round);
    } else if (auto* e = std::get_if<action::Equivocation>(&a)) {
      env_->note_equivocation(e->round, e->first, e->second);
    }
  }
}

}  // namespace ormek_grandpa
