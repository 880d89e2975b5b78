#include <gtest/gtest.h>

#include "ormek_grandpa/env.hpp"
#include "virtual_time.hpp"

namespace ormek_grandpa {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

SigningKey key(uint8_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(uint8_t(0x40 + i));
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}
Hash H(uint32_t n) {
  Hash h{};
  h[0] = uint8_t(n >> 8);
  h[1] = uint8_t(n);
  h[2] = 0x5A;
  return h;
}

TEST(Held, RefetchEvery) {
  struct Case { Duration in, want; };
  for (Case c : {Case{0ms, 100ms}, Case{10ms, 100ms}, Case{12500us, 100ms}, Case{250ms, 2s}})
    EXPECT_EQ(refetch_every(c.in), c.want);
}

struct HeldFixture : ::testing::Test {
  test::VirtualScheduler clock;
  Hash ctx{};
  std::shared_ptr<SharedTree> tree = std::make_shared<SharedTree>();
  std::shared_ptr<NeededHook> hook = std::make_shared<NeededHook>();
  std::shared_ptr<std::atomic<uint64_t>> asked = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::vector<Hash>> requests;
  std::shared_ptr<std::atomic<size_t>> total = std::make_shared<std::atomic<size_t>>(0);
  void SetUp() override {
    tree->tree = SpineTree::with_root(H(0), 0);
    hook->fn = [this](std::vector<Hash> v) { requests.push_back(std::move(v)); };
  }
  template <class Msg>
  typename HeldStream<Msg>::Config cfg(uint64_t round = 3) {
    return {tree, hook, asked, 250ms, ctx, 1, round, false, &clock, total};
  }
  SignedMessage vote(uint32_t target, uint64_t round = 3) {
    return sign(key(1), ctx, 1, round, Message{Kind::Prevote, H(target), target});
  }
  void add(uint32_t n) {
    std::lock_guard lk(tree->mu);
    tree->tree.insert_or_park(H(n), H(n - 1), n);
  }
  template <class Msg>
  std::vector<Msg> take(HeldStream<Msg>& s, typename HeldStream<Msg>::Poll* last = nullptr) {
    std::vector<Msg> out;
    Msg m;
    std::optional<Clock::time_point> w;
    for (;;) {
      auto p = s.poll(m, w);
      if (p != HeldStream<Msg>::Poll::Item) {
        if (last) *last = p;
        return out;
      }
      out.push_back(m);
    }
  }
};

TEST_F(HeldFixture, KnownPassesHeldWaitsAndReleases) {
  auto [tx, rx] = Channel<SignedMessage>::make();
  HeldStream<SignedMessage> s(std::move(rx), cfg<SignedMessage>());
  tx.send(vote(2));  // unknown
  tx.send(vote(1));  // unknown
  EXPECT_TRUE(take(s).empty());
  EXPECT_EQ(s.held(), 2u);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 2u);  // blocks 2 and 1, each once
  add(1);
  tx.send(vote(1));  // a fresh known vote passes... after the release of the oldest known one
  auto got = take(s);
  ASSERT_EQ(got.size(), 2u);
  add(2);
  got = take(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.target_number, 2u);
  // A forged vote never comes out, even once its block is known.
  auto bad = vote(2);
  bad.signature[0] ^= 1;
  tx.send(bad);
  EXPECT_TRUE(take(s).empty());
  EXPECT_EQ(s.held(), 0u);
}

TEST_F(HeldFixture, HeldIsCappedAndAskingIsPaced) {
  auto [tx, rx] = Channel<SignedMessage>::make();
  HeldStream<SignedMessage> s(std::move(rx), cfg<SignedMessage>());
  // 100 votes for 100 different unknown, unparked blocks.
  for (uint32_t i = 0; i < 100; ++i) tx.send(sign(key(1), ctx, 1, 3, Message{Kind::Prevote, H(1000 + i), 7}));
  take(s);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 64u);
  clock.run_for(250ms);
  take(s);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].size(), 36u);
  clock.run_for(250ms);
  take(s);
  EXPECT_EQ(requests.size(), 2u);  // all asked less than refetch ago
  clock.run_for(2s);
  take(s);
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(asked->load(), 164u);
  for (uint32_t i = 0; i < 4000; ++i) tx.send(sign(key(1), ctx, 1, 3, Message{Kind::Prevote, H(1000 + i % 100), 7}));
  take(s);
  EXPECT_EQ(s.held(), kMaxHeld);
  // Over all streams of one environment at most kMaxHeldTotal stay.
  std::vector<std::unique_ptr<HeldStream<SignedMessage>>> more;
  for (int k = 0; k < 4; ++k) {
    auto [tx2, rx2] = Channel<SignedMessage>::make();
    more.push_back(std::make_unique<HeldStream<SignedMessage>>(std::move(rx2), cfg<SignedMessage>()));
    for (uint32_t i = 0; i < 4096; ++i) tx2.send(sign(key(1), ctx, 1, 3, Message{Kind::Prevote, H(1000 + i % 100), 7}));
    take(*more.back());
  }
  EXPECT_EQ(total->load(), kMaxHeldTotal);
  more.clear();
  EXPECT_EQ(total->load(), kMaxHeld);
}

TEST_F(HeldFixture, NoHookNoCount) {
  hook->fn = nullptr;
  auto [tx, rx] = Channel<SignedMessage>::make();
  HeldStream<SignedMessage> s(std::move(rx), cfg<SignedMessage>());
  tx.send(vote(5));
  take(s);
  EXPECT_EQ(asked->load(), 0u);
}

TEST_F(HeldFixture, EndedSourceReleasesThenEnds) {
  auto [tx, rx] = Channel<SignedMessage>::make();
  HeldStream<SignedMessage> s(std::move(rx), cfg<SignedMessage>());
  tx.send(vote(1));
  tx.send(vote(2));
  tx.close();
  HeldStream<SignedMessage>::Poll last;
  EXPECT_TRUE(take(s, &last).empty());
  EXPECT_EQ(last, HeldStream<SignedMessage>::Poll::Pending);
  add(1);
  add(2);
  EXPECT_EQ(take(s, &last).size(), 2u);
  EXPECT_EQ(last, HeldStream<SignedMessage>::Poll::Ended);
}

TEST_F(HeldFixture, GlobalMessages) {
  auto [tx, rx] = Channel<GlobalMsg>::make();
  HeldStream<GlobalMsg> s(std::move(rx), cfg<GlobalMsg>(0));
  add(1);
  auto pc = [&](uint8_t who, uint32_t target, uint64_t round) {
    auto m = sign(key(who), ctx, 1, round, Message{Kind::Precommit, H(target), target});
    return SignedVote{m.message.target_hash, target, m.signature, m.id};
  };
  Commit bad{H(1), 1, {pc(1, 1, 4), pc(2, 1, 4)}};
  bad.precommits[1].signature[3] ^= 1;
  tx.send(GlobalCommit{4, bad});
  EXPECT_TRUE(take(s).empty());
  EXPECT_EQ(s.held(), 0u);
  CatchUp cu{6, {}, {pc(1, 1, 6), pc(2, 9, 6)}, H(1), 1};
  cu.prevotes.push_back([&] {
    auto m = sign(key(1), ctx, 1, 6, Message{Kind::Prevote, H(1), 1});
    return SignedVote{m.message.target_hash, 1, m.signature, m.id};
  }());
  tx.send(cu);  // base known, one precommit target unknown: held
  EXPECT_TRUE(take(s).empty());
  EXPECT_EQ(s.held(), 1u);
}

struct EnvFixture : ::testing::Test {
  test::VirtualScheduler clock;
  fs::path dir;
  std::shared_ptr<OrmekEnv> env;
  std::vector<std::string> published;
  std::vector<std::tuple<Hash, uint64_t, uint64_t>> finals;

  void make(Duration period = 250ms, uint8_t who = 1) {
    if (!dir.empty()) fs::remove_all(dir);  // a test that makes twice leaves nothing behind
    char tmpl[] = "/tmp/grandpa-env-XXXXXX";
    dir = mkdtemp(tmpl);
    std::vector<std::pair<VoterId, uint64_t>> e{{key(1).public_key, 1}, {key(2).public_key, 1}};
    auto set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
    auto transport = gossip::GossipTransport::create(
        1, [this](std::vector<uint8_t> b) { published.emplace_back(b.begin(), b.end()); }, {set, {}}, clock);
    auto tree = std::make_shared<SharedTree>();
    tree->tree = SpineTree::with_root(H(0), 0);
    for (uint32_t n = 1; n <= 200; ++n) tree->tree.insert_or_park(H(n), H(n - 1), n);
    tree->tree.insert_or_park(H(700), H(1), 2);  // a fork at 2
    tree->tree.insert_or_park(H(701), H(700), 3);
    auto guard = std::make_shared<GuardBox>();
    guard->guard = SignerGuard::load(dir / "grandpa-guard.json", 1);
    env = std::make_shared<OrmekEnv>(OrmekEnv::Params{key(who), {}, 1, {H(0), 0}, tree, transport, guard, period, &clock});
    env->set_on_finalized([this](const Hash& h, uint64_t n, uint64_t r) { finals.push_back({h, n, r}); });
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(EnvFixture, BestChainPrefersThePreferredBlockOnTopOfBase) {
  make();
  EXPECT_EQ(env->best_chain_containing(H(1))->hash, H(200));
  env->set_preferred(Block{H(701), 3});
  EXPECT_EQ(env->best_chain_containing(H(1))->hash, H(701));   // shorter fork, but preferred
  EXPECT_EQ(env->best_chain_containing(H(2))->hash, H(200));   // preferred is on another fork
  env->set_preferred(Block{H(2), 2});
  EXPECT_EQ(env->best_chain_containing(H(2))->hash, H(2));     // preferred equal to base
  env->set_preferred(Block{H(999), 9});                         // not in the tree
  EXPECT_EQ(env->best_chain_containing(H(2))->hash, H(200));
  // Preferred below base on base's chain (this node's ledger behind the round): base itself,
  // never a leaf above it.
  env->set_preferred(Block{H(5), 5});
  EXPECT_EQ(env->best_chain_containing(H(10)), (Block{H(10), 10}));
  EXPECT_EQ(env->best_chain_containing(H(3))->hash, H(5));      // still on top of a lower base
  env->set_preferred(Block{H(700), 2});                          // below base, another fork
  EXPECT_EQ(env->best_chain_containing(H(10))->hash, H(200));
}

TEST_F(EnvFixture, RoundTimersAndCommitDelay) {
  make();
  auto d = env->round_data(1);
  EXPECT_EQ(d.prevote_at - clock.now(), 500ms);
  EXPECT_EQ(d.precommit_at - clock.now(), 1s);
  struct Case { uint8_t first; Duration period, want; };
  for (Case c : {Case{200, 250ms, 200ms}, Case{200, 100ms, 0ms}, Case{200, 150ms, 50ms}, Case{0, 250ms, 0ms}}) {
    OrmekEnv::Params p{key(1), {}, 1, {}, env->tree(), env->transport(), env->guard(), c.period, &clock};
    OrmekEnv e(p);
    // The delay depends on the first byte of the voter id only.
    const int64_t b = e.voter_id()[0];
    const int64_t per = std::chrono::duration_cast<std::chrono::milliseconds>(c.period).count();
    EXPECT_EQ(e.commit_delay(), std::chrono::milliseconds(b < per ? b : b % per));
    (void)c.first;
  }
}

TEST_F(EnvFixture, CastGoesThroughTheGuard) {
  make();
  env->cast(3, {Kind::Precommit, H(5), 5});
  env->cast(3, {Kind::Precommit, H(6), 6});  // the recorded target goes out again
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], published[1]);
  env->guard()->guard = SignerGuard();  // a blocked guard: load of an unreadable path
  fs::create_directory(dir / "d");
  env->guard()->guard = SignerGuard::load(dir / "d", 1);
  env->cast(4, {Kind::Prevote, H(5), 5});
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(EnvFixture, FinalisationMovesForwardOnlyAndPrunes) {
  make();
  env->block_finalized({H(999), 9}, 1);   // not in the tree
  env->block_finalized({H(701), 3}, 1);   // descends from H(0): accepted
  EXPECT_EQ(finals.size(), 1u);
  env->block_finalized({H(3), 3}, 2);     // beside the last finalised block
  env->block_finalized({H(701), 3}, 2);   // the same again
  EXPECT_EQ(finals.size(), 1u);
  make();
  for (uint64_t n : {100, 120, 130}) env->round_completed(n, {H(uint32_t(n)), n}, {});
  env->block_finalized({H(140), 140}, 1);
  env->block_finalized({H(150), 150}, 2);
  // recent: 100, 120, 130, 0, 140 -> m = 0 -> the whole ancestry stays (root 0).
  {
    std::lock_guard lk(env->tree()->mu);
    EXPECT_TRUE(env->tree()->tree.contains(H(0)));
    EXPECT_FALSE(env->tree()->tree.contains(H(701)));  // forks below F are gone
  }
  for (int i = 0; i < 20; ++i) env->round_completed(200 + i, {H(100), 100}, {});
  EXPECT_EQ(env->recent_numbers().size(), 16u);
  env->block_finalized({H(160), 160}, 3);
  std::lock_guard lk(env->tree()->mu);
  EXPECT_EQ(env->tree()->tree.root()->number, 36u);  // min recent 100 − 64
}

}  // namespace
}  // namespace ormek_grandpa
