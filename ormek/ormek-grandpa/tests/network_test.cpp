// Four voters in one process on an in-memory bus with real transports, held streams,
// environments, guards and files: one crashes mid-run and restarts from its files, one is a
// harness voter that signs two different votes of each kind in every round. The honest
// voters report the equivocation and finalise one chain; no honest voter double-votes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ormek_grandpa/runner.hpp"
#include "virtual_time.hpp"

namespace ormek_grandpa {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes n big-endian into the last four bytes, so each n gives its own hash: B(0x800005) ends in
// 00 80 00 05.
Hash B(uint32_t n) {
  Hash h{};
  h[0] = 0xB0;
  h[28] = uint8_t(n >> 24);
  h[29] = uint8_t(n >> 16);
  h[30] = uint8_t(n >> 8);
  h[31] = uint8_t(n);
  return h;
}
// The seed depends on i alone, so a restarted node signs with the same key as before, and key(0)
// can be recomputed to pick out the harness voter's votes.
SigningKey key(uint8_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}

struct Block3 {
  Hash hash, parent;
  uint64_t number;
};

// The shared bus and block script. Published bytes reach the other nodes as delayed deliver()
// events, while grow() and tick() reschedule themselves for as long as the virtual clock is
// advanced.
class Net {
 public:
  static constexpr Duration T = 100ms;

  Net() {
    char t[] = "/tmp/grandpa-net-XXXXXX";
    root_ = mkdtemp(t);
    std::vector<std::pair<VoterId, uint64_t>> e;
    for (uint8_t i = 0; i < 4; ++i) e.push_back({key(i).public_key, 1});
    // With four voters of weight 1, GRANDPA needs three for a supermajority. While node 3 is down,
    // nodes 1 and 2 therefore need the harness voter's votes to finalise.
    set_ = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
    context_.fill(0xC7);
    blocks_.push_back({B(0), {}, 0});
    nodes_.resize(4);
  }
  ~Net() {
    for (auto& n : nodes_) stop(n);
    fs::remove_all(root_);
  }

  struct Node {
    std::shared_ptr<gossip::GossipTransport> transport;
    std::shared_ptr<OrmekEnv> env;
    std::shared_ptr<Runner> runner;
    std::vector<Block> finalized;
    bool up = false;
  };

  void start(size_t i) {
    Node& n = nodes_[i];
    fs::path dir = root_ / std::to_string(i);
    fs::create_directories(dir);
    n.transport = gossip::GossipTransport::create(
        1, [this, i](std::vector<uint8_t> bytes) { publish(i, std::move(bytes)); }, {set_, context_}, sched_);
    n.transport->use_round_file(dir / "grandpa-round.json");
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(dir / "grandpa-guard.json", 1, dir / "grandpa-round.json");
    EXPECT_FALSE(guard->guard.blocked());
    auto tree = std::make_shared<SharedTree>();
    // The finalized list survives stop(), so a restarted node is rooted at the last block it
    // finalised and a first start at B(0).
    const Block base = n.finalized.empty() ? Block{B(0), 0} : n.finalized.back();
    tree->tree = SpineTree::with_root(base.hash, base.number);
    // Replaying the whole script gives a restarted node the blocks grown while it was down, since
    // grow() skips stopped nodes.
    for (const auto& b : blocks_) tree->tree.insert_or_park(b.hash, b.parent, b.number);
    OrmekEnv::Params p{key(uint8_t(i)), context_, 1, base, tree, n.transport, guard, T, &sched_};
    n.env = std::make_shared<OrmekEnv>(std::move(p));
    n.env->set_on_finalized([this, i](const Hash& h, uint64_t num, uint64_t) { on_finalized(i, {h, num}); });
    // As the node does: asked-for blocks are offered again from the store (the script).
    n.env->set_needed_blocks([this, i](std::vector<Hash> v) { sched_.at(sched_.now(), [this, i, v] { reoffer(i, v); }); });
    n.runner = Runner::create(n.env, *set_, sched_);
    n.up = true;
    n.runner->start();
  }
  // Stops the runner before dropping it, then releases env and transport, each after the object
  // built on it. Clearing up makes ticks, deliveries and re-offers that fall due while the node is
  // down do nothing. The files stay on disk.
  void stop(Node& n) {
    if (n.runner) n.runner->stop();
    n.runner.reset();
    n.env.reset();
    n.transport.reset();
    n.up = false;
  }
  void crash(size_t i) { stop(nodes_[i]); }
  void reoffer(size_t i, const std::vector<Hash>& want) {
    // The request was queued as an event, so the node may have stopped in between and its env may
    // be null.
    if (!nodes_[i].up) return;
    std::lock_guard lk(nodes_[i].env->tree()->mu);
    for (const Hash& h : want)
      for (const auto& b : blocks_)
        if (b.hash == h) nodes_[i].env->tree()->tree.insert_or_park(b.hash, b.parent, b.number);
  }

  // One block per period on the main chain; every fifth a side block beside the tip.
  void grow() {
    // A copy, because the push_back calls below may reallocate blocks_ and leave a reference
    // dangling.
    const Block3 tip = main_tip();
    const size_t first_new = blocks_.size();
    Block3 b{B(next_++), tip.hash, tip.number + 1};
    blocks_.push_back(b);
    main_ = blocks_.size() - 1;
    // Main block B(4) leaves next_ at 5, so B(0x800005) is added with the same parent and number;
    // the next main block is B(6), number 5.
    if (next_ % 5 == 0) blocks_.push_back({B(0x800000 + next_++), tip.hash, tip.number + 1});
    for (auto& n : nodes_) {
      if (!n.up) continue;
      {
        std::lock_guard lk(n.env->tree()->mu);
        for (size_t k = first_new; k < blocks_.size(); ++k)
          n.env->tree()->tree.insert_or_park(blocks_[k].hash, blocks_[k].parent, blocks_[k].number);
      }
      // Comes after the insert, so the tree has been given the block before it is preferred.
      n.env->set_preferred(Block{b.hash, b.number});
    }
    sched_.at(sched_.now() + T, [this] { grow(); });
  }
  const Block3& main_tip() const { return blocks_[main_]; }

  void tick(size_t i) {
    if (nodes_[i].up) nodes_[i].transport->tick();
    // Reschedules even while the node is down, so ticking resumes by itself after a restart.
    sched_.at(sched_.now() + 4 * T, [this, i] { tick(i); });
  }

  // The harness equivocator (node 0): two prevotes and two precommits in every round it hears of.
  void equivocate(uint64_t round) {
    // deliver() calls this for every readable message with a round above 0; the set lets one call
    // through per round.
    if (!equivocated_.insert(round).second) return;
    const Block3 tip = main_tip();
    // Third entry from the end, or B(0) while the script has at most two. With B(0) to B(3) it is
    // B(1), the tip's grandparent; later it can also be a side block.
    const Block3 parent = blocks_[blocks_.size() > 2 ? blocks_.size() - 3 : 0];
    for (Kind k : {Kind::Prevote, Kind::Precommit})
      for (const Block3* b : {&tip, &parent}) {
        auto m = sign(key(0), context_, 1, round, Message{k, b->hash, b->number});
        publish(0, gossip::encode_vote(1, round, m));
      }
  }

  void publish(size_t from, std::vector<uint8_t> bytes) {
    // Recorded once at sending, so honest_double_vote() also sees messages whose receiver is down.
    traffic_.push_back(bytes);
    for (size_t to = 0; to < nodes_.size(); ++to) {
      if (to == from) continue;
      // 1 to 30 ms, drawn per receiver, so messages can overtake each other and arrive in
      // different orders at different nodes.
      Duration d = Duration(std::chrono::milliseconds(1 + rng_() % 30));
      sched_.at(sched_.now() + d, [this, to, from, bytes] { deliver(to, from, bytes); });
    }
  }
  void deliver(size_t to, size_t from, const std::vector<uint8_t>& bytes) {
    // Node 0 has no transport or runner; hearing of a round is what triggers its votes.
    if (to == 0) {
      if (auto w = gossip::read(bytes); w && w->round() > 0) equivocate(w->round());
      return;
    }
    if (nodes_[to].up) nodes_[to].transport->on_wire(bytes, "node" + std::to_string(from));
  }

  void on_finalized(size_t i, const Block& b) {
    nodes_[i].finalized.push_back(b);
    all_finalized_.push_back(b);
  }

  // Every pair of finalised blocks lies on one chain of the block script.
  bool consistent() const {
    std::map<Hash, Hash> parent;
    for (const auto& b : blocks_) parent[b.hash] = b.parent;
    auto on_chain = [&](const Block& lo, const Block& hi) {
      Hash h = hi.hash;
      // Steps from the higher block down to the lower one's number: from 5 to 3 takes two parent
      // links. Equal numbers take none, so the two hashes must match.
      for (uint64_t n = hi.number; n > lo.number; --n) h = parent.at(h);
      return h == lo.hash;
    };
    for (const auto& a : all_finalized_)
      for (const auto& b : all_finalized_)
        if (a.number <= b.number && !on_chain(a, b)) return false;
    return true;
  }
  bool honest_double_vote() const {
    std::map<std::tuple<VoterId, uint64_t, uint8_t>, Hash> seen;
    for (const auto& bytes : traffic_) {
      auto w = gossip::read(bytes);
      auto* v = w ? std::get_if<gossip::VoteMsg>(&*w) : nullptr;
      if (!v) continue;
      auto p = gossip::parts(v->v);
      if (!p || p->id == key(0).public_key) continue;
      auto [it, fresh] = seen.emplace(std::make_tuple(p->id, v->round, v->phase), p->hash);
      // The same hash again is allowed, as a vote may be re-announced after a restart; another
      // hash for the same voter, round and phase is a double vote.
      if (!fresh && it->second != p->hash) return true;
    }
    return false;
  }

  // Declared before nodes_, so it is destroyed after the transports and runners that refer to it.
  test::VirtualScheduler sched_;
  std::vector<Node> nodes_;
  std::vector<Block> all_finalized_;

 private:
  fs::path root_;
  std::shared_ptr<vesk_grandpa::VoterSet> set_;
  Hash context_{};
  std::vector<Block3> blocks_;
  size_t main_ = 0;
  uint32_t next_ = 1;
  std::set<uint64_t> equivocated_;
  std::vector<std::vector<uint8_t>> traffic_;
  // The fixed seed repeats the same sequence of delays on every run.
  std::mt19937_64 rng_{7};
};

TEST(Network, FourVotersCrashRestartAndEquivocator) {
  Net net;
  for (size_t i = 1; i < 4; ++i) net.start(i);
  net.sched_.at(net.sched_.now(), [&] { net.grow(); });
  for (size_t i = 1; i < 4; ++i) net.sched_.at(net.sched_.now() + 4 * Net::T, [&net, i] { net.tick(i); });
  net.sched_.run_for(6s);
  ASSERT_FALSE(net.nodes_[3].finalized.empty()) << "no finality before the crash";
  const uint64_t before = net.nodes_[3].finalized.back().number;

  net.sched_.at(net.sched_.now() + 250ms, [&] { net.crash(3); });  // mid-round
  net.sched_.run_for(3s);
  net.start(3);  // from its guard and round files
  net.sched_.run_for(8s);

  EXPECT_TRUE(net.consistent());
  EXPECT_FALSE(net.honest_double_vote());
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_FALSE(net.nodes_[i].finalized.empty()) << i;
    // About 11 s pass after the reading of before, at one block per 100 ms, so some 110 blocks are
    // grown and 20 leaves a wide margin.
    EXPECT_GT(net.nodes_[i].finalized.back().number, before + 20) << "finality resumed at node " << i;
    EXPECT_GT(net.nodes_[i].env->equivocations(), 0u) << "equivocation reported by node " << i;
  }
}

}  // namespace
}  // namespace ormek_grandpa
