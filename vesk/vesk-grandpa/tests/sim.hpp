// A virtual-time network of GRANDPA voters for the safety property: honest voters (with a
// guard that never lets a (round, kind) be signed twice, crash-restarts from what they
// persisted), Byzantine voters (equivocating, forking or silent), and a seeded schedule that
// delays, drops, duplicates and reorders every delivery until it heals.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>

#include "test_chain.hpp"
#include "vesk_grandpa/voter.hpp"

namespace vesk_grandpa::sim {
using namespace test;

// The order matters, because the constructor casts i % 3 to this type: id 1 equivocates, id 2
// forks and id 3 is silent. One Byzantine voter is therefore an equivocating one.
enum class Byz { Equivocating, Forking, Silent };

struct Config {
  int n = 4;
  int byzantine = 1;          // the first `byzantine` ids (mixed behaviours)
  uint64_t seed = 1;
  uint64_t period = 100;      // T, virtual milliseconds
  uint64_t heal_at = 10000;   // the schedule is hostile before this time
  uint64_t end_at = 20000;
  // Chances per delivery, used only before heal_at. The duplicate draw is made on what was not
  // dropped, so about 0.8 * 0.1 = 8% of sends arrive twice.
  double drop = 0.2, duplicate = 0.1;
  bool crashes = true;
};

struct Report {
  bool conflict = false;
  bool honest_double_vote = false;
  std::string detail;
  std::vector<uint64_t> finalized_after_heal;  // per honest node: number finalised at the end
  // Zero means not sampled yet; run() fills it once, just before the first event at or after
  // heal_at executes.
  uint64_t chain_height_at_heal = 0;
  size_t equivocations_reported = 0;
  size_t finalizations = 0;
};

class Sim {
 public:
  // Draws from rng_ follow event order, so adding, removing or moving a draw changes every later
  // decision of a given seed.
  explicit Sim(Config c) : cfg_(c), rng_(c.seed) {
    std::vector<std::pair<VoterId, uint64_t>> e;
    for (int i = 0; i < cfg_.n; ++i) e.push_back({Id(uint8_t(i + 1)), 1});
    set_ = *VoterSet::make(e);
    // Sized once and never again: events hold node indices, and handlers keep Node references
    // across nested calls.
    nodes_.resize(size_t(cfg_.n));
    for (int i = 0; i < cfg_.n; ++i) {
      Node& nd = nodes_[size_t(i)];
      nd.id = Id(uint8_t(i + 1));
      nd.byz = i < cfg_.byzantine;
      nd.behaviour = Byz(i % 3);
      // Between 0 and 199 ms at the default period, so honest voters disagree about the newest one
      // or two blocks.
      nd.lag = uint64_t(rng_() % (2 * cfg_.period));
      nd.disk.finalized = nd.finalized = Block{H(0), 0};
    }
  }

  // Honest voters start directly, before the queue runs, so they begin on genesis alone. The loop
  // ends at the first violation, which keeps report_.detail about that one, or at the first event
  // past end_at; the recurring events never empty the queue themselves.
  Report run() {
    main_tip_ = H(0);
    fork_tip_ = H(0);
    at(0, [this] { grow(); });
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].byz) at(cfg_.period, [this, i] { byz_tick(i); });
      else start_node(i);
      at(4 * cfg_.period, [this, i] { tick(i); });
    }
    while (!q_.empty() && !report_.conflict && !report_.honest_double_vote) {
      // Copied before the pop, since running the event pushes new ones into the same queue.
      auto ev = q_.top();
      q_.pop();
      if (ev.time > cfg_.end_at) break;
      now_ = ev.time;
      if (now_ >= cfg_.heal_at && report_.chain_height_at_heal == 0) report_.chain_height_at_heal = chain_.number(main_tip_);
      ev.fn();
    }
    for (auto& nd : nodes_)
      if (!nd.byz) report_.finalized_after_heal.push_back(nd.finalized.number);
    return report_;
  }

 private:
  struct Event {
    uint64_t time, seq;
    std::function<void()> fn;
    // Reversed on purpose: std::priority_queue puts the largest element on top, and this makes
    // that the earliest time, then the lowest seq. Of (100, 7) and (100, 3) the second runs first.
    bool operator<(const Event& o) const { return time != o.time ? time > o.time : seq > o.seq; }
  };
  // What an honest node keeps on disk: the guard's records, its last completed round and the
  // finalised block.
  struct Disk {
    // Keyed by (round, kind), so the last entry belongs to the newest round this node signed in;
    // start_node depends on that order.
    std::map<std::pair<uint64_t, uint8_t>, Message> guard;
    std::optional<LastRound> completed;
    Block finalized{};
  };
  struct Node {
    VoterId id{};
    bool byz = false;
    Byz behaviour = Byz::Silent;
    uint64_t lag = 0;
    // Raised at each start and crash. Timers and pending restarts remember the value they were
    // created under and do nothing once it has changed.
    uint64_t epoch = 0;
    bool up = false;
    std::unique_ptr<Voter> voter;
    Disk disk;
    Block finalized{};
    // Votes land here even while the node is down or has not opened their round; opening the round
    // replays them.
    std::map<uint64_t, std::vector<SignedMessage>> buffer;  // received votes per round
    uint64_t highest_seen = 0;                              // byzantine: newest round seen
    uint64_t byz_voted = 0;                                 // byzantine: last round it voted in
  };
  // The chain as one node sees it: every block for ancestry, only blocks older than its lag
  // for its best chain.
  struct View : Chain {
    const Sim* sim;
    uint64_t lag;
    std::optional<std::vector<Hash>> ancestry(const Hash& b, const Hash& x) const override {
      return sim->chain_.ancestry(b, x);
    }
    // Takes the highest visible descendant of base, the smaller hash on ties, and base itself if
    // nothing better is visible, even when base is younger than the lag.
    std::optional<Block> best_chain_containing(const Hash& base) const override {
      if (!sim->chain_.has(base)) return std::nullopt;
      Block best = sim->chain_.block(base);
      for (auto it = sim->order_.rbegin(); it != sim->order_.rend(); ++it) {
        // With lag 150 at time 1000, a block added at 800 is visible and one added at 900 is not.
        if (it->first + lag > sim->now_) continue;
        const Hash& h = it->second;
        uint64_t num = sim->chain_.number(h);
        // Height and hash are compared first so that the parent walk in descends() runs only for
        // blocks that would win.
        if (num < best.number || (num == best.number && !(h < best.hash))) continue;
        if (sim->descends(base, h)) best = {h, num};
      }
      return best;
    }
  };
  // A block descends from itself here, unlike in ancestry(). The walk stops at base's height, so
  // only one comparison is left to make; an h below base gives false.
  bool descends(const Hash& base, Hash h) const {
    const uint64_t bn = chain_.number(base);
    while (chain_.number(h) > bn) {
      auto p = parent_of_.find(h);
      if (p == parent_of_.end()) return false;
      h = p->second;
    }
    return h == base;
  }

  void at(uint64_t t, std::function<void()> fn) { q_.push({t, seq_++, std::move(fn)}); }

  // The block script: one block per period on the main chain, now and then a fork of up to
  // three blocks branching one or two blocks below the tip.
  void grow() {
    // Main and fork blocks share one counter, and fork names add 0x800000, so no name is used
    // twice in a run.
    uint32_t name = next_block_++;
    // Producers build on the finalised chain: should a fork have been finalised, the main
    // chain moves over to it.
    if (!finalized_all_.empty()) {
      const Block& top = *std::max_element(finalized_all_.begin(), finalized_all_.end(),
                                           [](const Block& a, const Block& b) { return a.number < b.number; });
      // Checks only the highest finalised block, since lower ones are its ancestors as long as no
      // conflict was reported.
      if (!descends(top.hash, main_tip_)) {
        View v;
        v.sim = this;
        v.lag = 0;
        main_tip_ = v.best_chain_containing(top.hash)->hash;
      }
    }
    const Hash old = main_tip_;
    chain_.add(H(name), old);
    main_tip_ = H(name);
    parent_of_[main_tip_] = old;
    added_[main_tip_] = now_;
    order_.push_back({now_, main_tip_});
    if (rng_() % 10 < 3) {
      Hash p = main_tip_;
      int back = 1 + int(rng_() % 2);
      // Steps back from the new tip and stops at genesis, which has no parent entry.
      for (int i = 0; i < back && chain_.number(p) > 0; ++i) p = parent_of_.count(p) ? parent_of_[p] : p;
      // At most as long as the step back: with the tip at 10 and back 2, the fork starts on 8 and
      // ends at 9 or 10. It can pass the main tip only near genesis, where the walk back was cut
      // short.
      uint32_t len = 1 + uint32_t(rng_() % uint32_t(back));
      for (uint32_t i = 0; i < len; ++i) {
        uint32_t f = 0x800000 + next_block_++;
        chain_.add(H(f), p);
        parent_of_[H(f)] = p;
        p = H(f);
        added_[p] = now_;
        order_.push_back({now_, p});
      }
      fork_tip_ = p;
    }
    at(now_ + cfg_.period, [this] { grow(); });
  }

  View view(size_t i) const { View v; v.sim = this; v.lag = nodes_[i].lag; return v; }

  // Every delivery between nodes passes here, so this is where the schedule is hostile. Whether it
  // is depends on the sending time: a message sent just before the heal may still be lost or
  // arrive late.
  void send(size_t from, size_t to, std::function<void(size_t)> deliver) {
    if (to == from) {  // own votes come back through the incoming stream, not re-entrantly
      at(now_, [deliver, to] { deliver(to); });
      return;
    }
    bool hostile = now_ < cfg_.heal_at;
    std::uniform_real_distribution<double> u(0, 1);
    if (hostile && u(rng_) < cfg_.drop) return;
    int copies = hostile && u(rng_) < cfg_.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      // Hostile delays run from 0 to 299 ms, long enough to miss the 200 ms prevote timer; healed
      // ones from 1 to 25 ms.
      uint64_t d = hostile ? rng_() % (3 * cfg_.period) : 1 + rng_() % (cfg_.period / 4);
      at(now_ + d, [deliver, to] { deliver(to); });
    }
  }
  void broadcast(size_t from, std::function<void(size_t)> deliver) {
    for (size_t to = 0; to < nodes_.size(); ++to) send(from, to, deliver);
  }

  // No real cryptography: the salt only makes signatures differ. Honest votes use 0, so signing
  // the same message again gives an equal SignedMessage that receivers recognise as a duplicate.
  SignedMessage sign(size_t i, const Message& m, uint8_t salt = 0) {
    SignedMessage s;
    s.message = m;
    s.id = nodes_[i].id;
    s.signature[0] = salt;
    return s;
  }

  // Called when a vote is signed, not when it arrives, so a double vote counts even if the network
  // drops it. Repeating the identical message is allowed, as restarts do.
  void note_vote(uint64_t round, const SignedMessage& m) {
    size_t i = m.id[0] - 1;
    if (nodes_[i].byz) return;
    auto key = std::make_tuple(m.id, round, uint8_t(m.message.kind));
    auto [it, fresh] = honest_votes_.emplace(key, m.message);
    if (!fresh && !(it->second == m.message)) {
      report_.honest_double_vote = true;
      report_.detail = "honest voter " + std::to_string(i) + " double-voted in round " + std::to_string(round);
    }
  }

  void publish_vote(size_t from, uint64_t round, const SignedMessage& m) {
    note_vote(round, m);
    broadcast(from, [this, round, m](size_t to) { on_vote(to, round, m); });
  }

  void on_vote(size_t to, uint64_t round, const SignedMessage& m) {
    Node& nd = nodes_[to];
    nd.highest_seen = std::max(nd.highest_seen, round);
    auto& buf = nd.buffer[round];
    // Gossip repeats votes constantly; one already buffered goes no further.
    if (std::find(buf.begin(), buf.end(), m) != buf.end()) return;
    buf.push_back(m);
    if (nd.up && nd.voter) {
      auto v = view(to);
      nd.voter->on_vote(v, round, m);
      drain(to);
    }
  }

  // Serves both the first start and a restart. It builds the voter from disk alone, then sends out
  // old votes and starts it; those votes are queued, so even the node's own arrive after start().
  void start_node(size_t i) {
    Node& nd = nodes_[i];
    nd.up = true;
    ++nd.epoch;
    nd.finalized = nd.disk.finalized;
    LastRound last;
    uint64_t guard_newest = nd.disk.guard.empty() ? 0 : nd.disk.guard.rbegin()->first.first;
    if (nd.disk.completed && nd.disk.completed->number > 0) last = *nd.disk.completed;
    else {
      // A round whose precommit was never cast is reopened, not skipped: skipping it would
      // withhold this voter's precommit from a round the others may need it for.
      bool precommitted = nd.disk.guard.count({guard_newest, uint8_t(Kind::Precommit)}) != 0;
      // If the newest guarded round is 7 with a prevote only, this resumes from 6 and round 7 is
      // open again; with a precommit it resumes from 7. An empty guard gives 0.
      uint64_t resume = precommitted || guard_newest == 0 ? guard_newest : guard_newest - 1;
      last = LastRound{resume, nd.finalized, {}};
    }
    nd.voter = std::make_unique<Voter>(set_, nd.id, nd.finalized, last);
    // Re-announce the newest votes the guard recorded.
    uint64_t from = guard_newest >= 2 ? guard_newest - 1 : 1;
    // The crash emptied this node's buffer too, so this is also how its own votes get back to it.
    for (auto& [key, msg] : nd.disk.guard)
      if (key.first >= from) publish_vote(i, key.first, sign(i, msg));
    auto v = view(i);
    nd.voter->start(v);
    drain(i);
  }

  // Loses everything but disk. Raising the epoch silences the timers of the voter just destroyed.
  void crash(size_t i) {
    Node& nd = nodes_[i];
    nd.up = false;
    nd.voter.reset();
    nd.buffer.clear();
    ++nd.epoch;
  }

  // Must follow each call into the voter, which only queues its actions. It handles one batch;
  // actions raised while handling it wait for the next drain.
  void drain(size_t i) {
    Node& nd = nodes_[i];
    if (!nd.voter) return;
    for (auto& a : nd.voter->take_actions()) handle(i, a);
  }

  void timer(size_t i, uint64_t delay, uint64_t round, TimerKind k) {
    uint64_t epoch = nodes_[i].epoch;
    at(now_ + delay, [this, i, epoch, round, k] {
      Node& nd = nodes_[i];
      if (nd.epoch != epoch || !nd.voter) return;
      auto v = view(i);
      nd.voter->on_timer(v, round, k);
      drain(i);
    });
  }

  void handle(size_t i, const Action& a) {
    Node& nd = nodes_[i];
    if (auto* o = std::get_if<action::OpenRound>(&a)) {
      timer(i, 2 * cfg_.period, o->round, TimerKind::Prevote);
      timer(i, 4 * cfg_.period, o->round, TimerKind::Precommit);
      // A copy, so the replay does not depend on the buffer, which is pruned right after.
      auto buffered = nd.buffer[o->round];
      auto v = view(i);
      for (auto& m : buffered) nd.voter->on_vote(v, o->round, m);
      // Opening round 20 keeps rounds 12 and up. tick() needs the current and previous round for
      // its gossip.
      for (auto it = nd.buffer.begin(); it != nd.buffer.end();)
        it = it->first + 8 < o->round ? nd.buffer.erase(it) : std::next(it);
    } else if (auto* c = std::get_if<action::Cast>(&a)) {
      auto key = std::make_pair(c->round, uint8_t(c->message.kind));
      auto it = nd.disk.guard.find(key);
      // The guard wins over the voter: if it signed a prevote for block 9 before a crash and now
      // picks 10, the vote for 9 goes out again.
      Message m = it == nd.disk.guard.end() ? c->message : it->second;
      Message mk = m;
      mk.kind = c->message.kind;
      nd.disk.guard[key] = mk;
      publish_vote(i, c->round, sign(i, mk));
    } else if (auto* s = std::get_if<action::ScheduleCommit>(&a)) {
      // Staggered by id, 1 ms for id 1 and 10 ms for id 10, so that an early commit can make later
      // ones unnecessary.
      timer(i, nd.id[0] % cfg_.period, s->round, TimerKind::Commit);
    } else if (auto* sc = std::get_if<action::SendCommit>(&a)) {
      auto round = sc->round;
      auto commit = sc->commit;
      // Unlike votes, commits are not buffered: a node that is down when one arrives misses it.
      broadcast(i, [this, round, commit](size_t to) {
        Node& t = nodes_[to];
        if (!t.up || !t.voter) return;
        auto v = view(to);
        t.voter->on_commit(v, round, commit);
        drain(to);
      });
    } else if (auto* rc = std::get_if<action::RoundCompleted>(&a)) {
      if (!nd.disk.completed || nd.disk.completed->number < rc->round)
        nd.disk.completed = LastRound{rc->round, rc->base, rc->votes};
    } else if (auto* f = std::get_if<action::Finalized>(&a)) {
      on_finalized(i, f->block);
    } else if (std::get_if<action::Equivocation>(&a)) {
      // Counts reports, not offences: several honest voters may each report the same pair.
      ++report_.equivocations_reported;
    }
  }

  void on_finalized(size_t i, const Block& b) {
    Node& nd = nodes_[i];
    // Finality must strictly rise, so finalising the same height again also counts as a violation.
    if (b.number <= nd.finalized.number) {
      report_.conflict = true;
      report_.detail = "finalised number went down";
      return;
    }
    nd.finalized = nd.disk.finalized = b;
    ++report_.finalizations;
    for (const Block& o : finalized_all_) {
      const Block& lo = o.number <= b.number ? o : b;
      const Block& hi = o.number <= b.number ? b : o;
      // Equality is tested first because ancestry() returns nullopt for a block and itself. A
      // direct child gives an empty list, which still has a value.
      bool ok = lo.hash == hi.hash || chain_.ancestry(lo.hash, hi.hash).has_value();
      if (!ok) {
        report_.conflict = true;
        report_.detail = "conflicting finalisations at numbers " + std::to_string(lo.number) + " and " +
                         std::to_string(hi.number);
        return;
      }
    }
    finalized_all_.push_back(b);
  }

  // Every 4T: neighbor message (catch-up answers), re-gossip of the current and previous
  // round's votes, and maybe a crash or a restart.
  void tick(size_t i) {
    Node& nd = nodes_[i];
    // Rescheduled before anything can return, so a node that is down resumes gossiping after its
    // restart.
    at(now_ + 4 * cfg_.period, [this, i] { tick(i); });
    if (nd.byz) return;
    if (cfg_.crashes && now_ < cfg_.heal_at) {
      if (nd.up && rng_() % 40 == 0) {
        crash(i);
        uint64_t epoch = nd.epoch;
        // Down for 1 to 800 ms, so a crash shortly before the heal may end after it.
        at(now_ + 1 + rng_() % (8 * cfg_.period), [this, i, epoch] {
          if (nodes_[i].epoch == epoch && !nodes_[i].up) start_node(i);
        });
        return;
      }
    }
    if (!nd.up || !nd.voter) return;
    uint64_t r = nd.voter->current_round();
    for (uint64_t rr = r ? r - 1 : 0; rr <= r; ++rr) {
      auto it = nd.buffer.find(rr);
      if (it == nd.buffer.end()) continue;
      // Passes on everyone's votes, not just its own, which makes up for dropped deliveries. It
      // skips publish_vote because nothing new is signed.
      for (auto& m : it->second) broadcast(i, [this, rr, m](size_t to) { on_vote(to, rr, m); });
    }
    broadcast(i, [this, i, r](size_t to) { on_neighbor(to, i, r); });
  }

  void on_neighbor(size_t to, size_t from, uint64_t peer_round) {
    Node& nd = nodes_[to];
    nd.highest_seen = std::max(nd.highest_seen, peer_round);
    // Answers only peers that are behind: with round 7 completed, a peer in round 5 gets a
    // catch-up and one in round 7 does not. highest_seen is updated first because Byzantine nodes
    // learn of rounds here too.
    if (nd.byz || !nd.disk.completed || nd.disk.completed->number <= peer_round) return;
    const LastRound& c = *nd.disk.completed;
    CatchUp cu;
    cu.round = c.number;
    cu.base_hash = c.base.hash;
    cu.base_number = c.base.number;
    for (auto& v : c.votes) {
      SignedVote sv{v.message.target_hash, v.message.target_number, v.signature, v.id};
      // Primary proposals match neither kind and are left out.
      if (v.message.kind == Kind::Prevote) cu.prevotes.push_back(sv);
      if (v.message.kind == Kind::Precommit) cu.precommits.push_back(sv);
    }
    send(to, from, [this, cu](size_t t) {
      Node& n = nodes_[t];
      if (!n.up || !n.voter) return;
      auto v = view(t);
      n.voter->on_catch_up(v, cu);
      drain(t);
    });
  }

  // Byzantine voters act on the newest round they have heard of.
  void byz_tick(size_t i) {
    Node& nd = nodes_[i];
    at(now_ + cfg_.period, [this, i] { byz_tick(i); });
    uint64_t r = nd.highest_seen;
    // One go per round: nothing more is sent until a newer round is heard of.
    if (r == 0 || r == nd.byz_voted || nd.behaviour == Byz::Silent) return;
    nd.byz_voted = r;
    Block main = chain_.block(main_tip_), fork = chain_.block(fork_tip_);
    for (Kind k : {Kind::Prevote, Kind::Precommit}) {
      if (nd.behaviour == Byz::Equivocating) {
        // Two votes of one round and kind with different salts. Until the first fork exists,
        // fork_tip_ is genesis.
        publish_vote(i, r, sign(i, {k, main.hash, main.number}, 1));
        publish_vote(i, r, sign(i, {k, fork.hash, fork.number}, 2));
      } else {
        publish_vote(i, r, sign(i, {k, fork.hash, fork.number}, 3));
      }
    }
  }

  Config cfg_;
  std::mt19937_64 rng_;
  // Only an initial value; the constructor replaces it with the full set.
  VoterSet set_ = *VoterSet::make({{Id(1), 1}});
  std::vector<Node> nodes_;
  TestChain chain_;
  std::map<Hash, uint64_t> added_;
  // Appended as virtual time advances, so it is sorted by time.
  std::vector<std::pair<uint64_t, Hash>> order_;
  std::map<Hash, Hash> parent_of_;
  Hash main_tip_{}, fork_tip_{};
  uint32_t next_block_ = 1;
  std::priority_queue<Event> q_;
  uint64_t seq_ = 0, now_ = 0;
  // Kept apart from the nodes' disks, so it checks the guard across crashes instead of relying on
  // it.
  std::map<std::tuple<VoterId, uint64_t, uint8_t>, Message> honest_votes_;
  std::vector<Block> finalized_all_;
  Report report_;
};

}  // namespace vesk_grandpa::sim
