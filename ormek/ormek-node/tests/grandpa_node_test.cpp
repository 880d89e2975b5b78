#include "ormek_grandpa/grandpa_node.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ormek_pipeline/dag/block_stored_hook.hpp"
#include "test_support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_grandpa::grandpa_node {
namespace {

namespace fs = std::filesystem;
namespace ed = vesk_sqisign::ed25519;
using ormek_deruvarav::BlockView;
using ormek_deruvarav::Braid;
using ormek_deruvarav::BraidConfig;
using ormek_finality::observer::env_config::CommitteeMember;

constexpr uint8_t kTag = 0x6A;
Hash H(uint64_t n) { return ormek_node::testing::braid_hash(n, kTag); }
BlockView V(uint64_t n, Hash hash, Hash parent) { return ormek_node::testing::braid_view(n, hash, parent); }

Braid chain_to(uint64_t tip) { return ormek_node::testing::braid_chain(tip, kTag); }

// A block whose parent nobody has: the braid parks it.
void park_at(Braid& b, uint64_t height) { b.insert(V(height, H(7'000'000 + height), H(9'000'000 + height))); }

ed::KeyPair key(uint8_t i) {
  ed::Seed s{};
  s.fill(uint8_t(0x50 + i));
  return ed::keypair_from_seed(s);
}

// Sets (or unsets, on nullptr) environment variables for one test and restores them after.
class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct TempDir {
  fs::path dir;
  TempDir() {
    char t[] = "/tmp/grandpa-node-XXXXXX";
    dir = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(dir); }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Log log() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(GrandpaNode, EnabledOnlyForTheExactValue) {
  Env env;
  const std::pair<const char*, bool> cases[] = {
      {"grandpa", true}, {"GRANDPA", false}, {" grandpa", false}, {"grandpa ", false}, {"", false}, {nullptr, false}};
  for (const auto& [v, want] : cases) {
    env.set("ORMEK_FINALITY_PROTOCOL", v);
    EXPECT_EQ(enabled(), want) << (v ? v : "(unset)");
  }
}

TEST(GrandpaNode, GossipPeriodParsing) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"+400", 400}, {"400", 400}, {"0", 0},     {" 400", 250}, {"400 ", 250},
      {"4e2", 250},  {"-1", 250},  {"", 250},    {"+", 250},    {"-", 250},
      {nullptr, 250}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 250}, {"++4", 250}};
  for (const auto& [v, want] : cases) EXPECT_EQ(parse_gossip_ms(v), want) << (v ? v : "(unset)");
}

TEST(GrandpaNode, VoterSetWeightsAndThresholds) {
  auto m = [](uint8_t i) { return CommitteeMember{key(i).public_key, key(i).public_key}; };
  auto aba = voter_set_from({m(1), m(2), m(1)});
  ASSERT_TRUE(aba);
  EXPECT_EQ(aba->count(), 2u);
  EXPECT_EQ(aba->weight_of(key(1).public_key), 2u);
  EXPECT_EQ(aba->weight_of(key(2).public_key), 1u);
  EXPECT_EQ(aba->threshold(), 3u);
  const std::pair<int, uint64_t> sizes[] = {{1, 1}, {4, 3}, {7, 5}};
  for (const auto& [n, threshold] : sizes) {
    std::vector<CommitteeMember> c;
    for (int i = 0; i < n; ++i) c.push_back(m(uint8_t(i)));
    EXPECT_EQ(voter_set_from(c)->threshold(), threshold) << n;
  }
  EXPECT_FALSE(voter_set_from({}));
}

TEST(GrandpaNode, PreferredBlockFollowsTheLowestParkedBlock) {
  using B = vesk_grandpa::Block;
  {
    Braid b = chain_to(130);
    EXPECT_EQ(preferred_from(b), std::optional(std::optional(B{H(130), 130})));
  }
  struct Case {
    uint64_t parked;
    std::optional<B> want;
  };
  // Height 0 is this braid's trusted anchor, not a spine block: floors up to 9 name a
  // height the spine does not reach, so there is no preferred block.
  const Case cases[] = {{120, B{H(111), 111}}, {135, B{H(126), 126}}, {139, B{H(130), 130}}, {150, B{H(130), 130}},
                        {5, std::nullopt},    {9, std::nullopt},      {10, B{H(1), 1}}};
  for (const auto& c : cases) {
    Braid b = chain_to(130);
    park_at(b, c.parked);
    ASSERT_EQ(b.pending_floor_height(), c.parked);
    auto p = preferred_from(b);
    ASSERT_TRUE(p) << c.parked;
    EXPECT_EQ(*p, c.want) << c.parked;
  }
  // No selected tip: no change.
  Braid empty{BraidConfig{}};
  EXPECT_FALSE(preferred_from(empty));
}

TEST(GrandpaNode, PreferredBlockHeldToTheAppliedTip) {
  using B = vesk_grandpa::Block;
  using P = std::optional<std::optional<B>>;
  const Braid by_depth{BraidConfig{}};
  BraidConfig certified_only;
  certified_only.depth_finality = false;
  const Braid by_certificate{certified_only};
  BraidConfig quorum = certified_only;
  quorum.final_quorum = 2;
  const Braid by_quorum{quorum};
  struct Case {
    const Braid* braid;
    P preferred;
    std::optional<B> settled;
    P want;
  };
  const B tip{H(130), 130}, settled{H(120), 120};
  const Case cases[] = {
      {&by_depth, P(tip), settled, P(settled)},                       // above the ledger: the ledger's tip
      {&by_depth, P(B{H(111), 111}), settled, P(B{H(111), 111})},     // at or below it: kept
      {&by_depth, P(settled), settled, P(settled)},
      {&by_depth, P(std::optional<B>()), settled, P(settled)},        // none preferred: the ledger's tip
      {&by_depth, P(), settled, P()},                                 // no change stays no change
      {&by_depth, P(tip), std::nullopt, P(tip)},                      // no ledger tip: as it was
      {&by_quorum, P(tip), settled, P(settled)},
      {&by_certificate, P(tip), settled, P(tip)},                     // only GRANDPA settles: no cap
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(durable_preferred(*c.braid, c.preferred, c.settled), c.want) << i;
  }
}

TEST(GrandpaNode, PendingFinalKeepsTheHighest) {
  PendingFinal p;
  take_finalized(p, {H(100), 100, 7});
  take_finalized(p, {H(90), 90, 8});
  EXPECT_EQ(p, (Pending{100, H(100)}));
  take_finalized(p, {H(100), 100, 9});
  EXPECT_EQ(p, (Pending{100, H(100)}));
  take_finalized(p, {H(110), 110, 10});
  EXPECT_EQ(p, (Pending{110, H(110)}));
}

TEST(GrandpaNode, ApplyFinalOutcomes) {
  Lines out;
  Braid b = chain_to(40);
  PendingFinal none;
  EXPECT_FALSE(apply_final(b, none, out.log()));

  // Unknown block: kept; once applied on the spine it is cleared without a message.
  PendingFinal p = Pending{41, H(41)};
  EXPECT_EQ(apply_final(b, p, out.log()), 2);  // above the tip
  EXPECT_TRUE(p);
  p = Pending{30, H(5'555)};
  EXPECT_EQ(apply_final(b, p, out.log()), 3);  // not on the spine
  EXPECT_TRUE(p);
  b.insert(V(41, H(41), H(40)));
  p = Pending{41, H(41)};
  EXPECT_EQ(apply_final(b, p, out.log()), 0);
  EXPECT_FALSE(p);
  EXPECT_EQ(b.certified()->first, 41u);
  p = Pending{20, H(20)};
  EXPECT_EQ(apply_final(b, p, out.log()), 1);  // covered by the anchor at 41
  EXPECT_FALSE(p);
  EXPECT_TRUE(out.lines.empty());
}

TEST(GrandpaNode, StartRefusals) {
  TempDir t;
  Env env;
  const std::string a = vesk_core::hex_encode(key(1).public_key);
  const std::string b = vesk_core::hex_encode(key(2).public_key);
  const std::string committee = a + "," + b;
  env.set("ORMEK_FINALITY_COMMITTEE", committee.c_str());
  env.set("ORMEK_FINALITY_SIGN_SEED", nullptr);
  Lines out;
  EXPECT_FALSE(GrandpaNode::start(nullptr, H(0), {H(0), 0}, t.dir, out.log()));
  EXPECT_TRUE(out.has("🏁 grandpa: NOT started — this node holds no committee key (ORMEK_FINALITY_SIGN_SEED)"));
  const std::string stranger = vesk_core::hex_encode(key(3).seed);
  env.set("ORMEK_FINALITY_SIGN_SEED", stranger.c_str());
  EXPECT_FALSE(GrandpaNode::start(nullptr, H(0), {H(0), 0}, t.dir, out.log()));
  EXPECT_TRUE(out.has("🏁 grandpa: NOT started — ORMEK_FINALITY_* config: SeedNotInCommittee"));
  EXPECT_FALSE(fs::exists(t.dir / GUARD_FILE));
}

// One validator alone (threshold 1) finalises what the block-stored hook brings, publishes
// its votes, keeps its files; restarted from them it starts above its newest round and
// re-announces what it signed. Runs in a child process: start() fills the process-wide
// block-stored hook, which other tests of this binary expect to find empty.
void sole_validator();
TEST(GrandpaNode, SoleValidatorFinalisesAndResumes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sole_validator();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void sole_validator() {
  TempDir t;
  Env env;
  const std::string a = vesk_core::hex_encode(key(1).public_key);
  const std::string seed = vesk_core::hex_encode(key(1).seed);
  env.set("ORMEK_FINALITY_COMMITTEE", a.c_str());
  env.set("ORMEK_FINALITY_SIGN_SEED", seed.c_str());
  env.set("ORMEK_GRANDPA_GOSSIP_MS", "5");
  std::atomic<int> published{0};
  auto publish = [&](std::vector<uint8_t> bytes) {
    EXPECT_FALSE(bytes.empty());
    ++published;
  };
  Lines out;
  auto node = GrandpaNode::start(publish, H(0xC0), {H(0), 0}, t.dir, out.log());
  ASSERT_TRUE(node);
  EXPECT_TRUE(out.has("🏁 grandpa: no saved completed round yet ("));
  EXPECT_TRUE(out.has("🏁 grandpa: finality protocol ON (set 1, base H=0, guard " + (t.dir / GUARD_FILE).string() + ")"));

  // Blocks arrive through the process-wide hook when this test set it, else directly.
  const bool hooked = ormek_pipeline::dag::block_stored_hook_is_set();
  for (uint64_t i = 1; i <= 5; ++i) {
    if (hooked) ormek_pipeline::dag::call_block_stored_hook(H(i), H(i - 1), i);
    std::lock_guard lk(node->env->tree()->mu);
    node->env->tree()->tree.insert_or_park(H(i), H(i - 1), i);
  }
  uint64_t best = 0;
  for (int spin = 0; spin < 2000 && best < 5; ++spin) {
    Finalized f;
    while (node->finalized_rx.try_take(f) == ormek_grandpa::Channel<Finalized>::Receiver::Poll::Item) {
      EXPECT_EQ(f.hash, H(f.number));
      EXPECT_GT(f.number, best);
      best = f.number;
    }
    if (best < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(best, 5u);
  EXPECT_GT(published.load(), 0);
  node->stop();
  EXPECT_TRUE(fs::exists(t.dir / GUARD_FILE));
  uint64_t newest;
  {
    std::lock_guard lk(node->env->guard()->mu);
    newest = node->env->guard()->guard.newest_round();
  }
  ASSERT_GE(newest, 1u);

  Lines again;
  auto node2 = GrandpaNode::start(publish, H(0xC0), {H(5), 5}, t.dir, again.log());
  ASSERT_TRUE(node2);
  for (int spin = 0; spin < 400 && !again.has("re-announced"); ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(again.has("🏁 grandpa: voter starting above round "));
  EXPECT_TRUE(again.has("🏁 grandpa: re-announced "));
  node2->stop();

  // Restarted once more with the ledger at 8 and its window: the saved round's base (at or
  // below 5) is a ledger block, so the voter resumes there with the round's votes, the tree
  // holds the ledger above it, and finality goes on from the round's base up to 8.
  const auto done = node2->transport->completed();
  ASSERT_TRUE(done);
  ASSERT_LE(done->base_number, 5u);
  std::vector<SettledLink> ledger;
  for (uint64_t i = 0; i <= 8; ++i) ledger.push_back({H(i), i == 0 ? Hash{} : H(i - 1), i});
  Lines third;
  auto node3 = GrandpaNode::start(publish, H(0xC0), {H(8), 8}, t.dir, third.log(), ledger);
  ASSERT_TRUE(node3);
  EXPECT_TRUE(
      third.has(fmt::format("🏁 grandpa: finality protocol ON (set 1, base H={}, guard ", done->base_number)));
  {
    std::lock_guard lk(node3->env->tree()->mu);
    for (uint64_t i = done->base_number; i <= 8; ++i) EXPECT_TRUE(node3->env->tree()->tree.contains(H(i))) << i;
  }
  uint64_t top = 0;
  for (int spin = 0; spin < 2000 && top < 8; ++spin) {
    Finalized f;
    while (node3->finalized_rx.try_take(f) == ormek_grandpa::Channel<Finalized>::Receiver::Poll::Item) {
      EXPECT_EQ(f.hash, H(f.number));
      EXPECT_GT(f.number, done->base_number);
      top = std::max(top, f.number);
    }
    if (top < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(top, 8u);
  EXPECT_TRUE(third.has(fmt::format("from finalized H={} ", done->base_number)));
  node3->stop();

  // Votes signed but no round file: the tree is rooted at the window's oldest block, so the
  // votes of an open round (based below the settled tip) can still be placed.
  fs::remove(t.dir / ROUND_FILE);
  Lines fourth;
  auto node4 = GrandpaNode::start(publish, H(0xC0), {H(8), 8}, t.dir, fourth.log(), ledger);
  ASSERT_TRUE(node4);
  EXPECT_TRUE(fourth.has("🏁 grandpa: no saved completed round yet ("));
  EXPECT_TRUE(fourth.has("🏁 grandpa: finality protocol ON (set 1, base H=0, guard "));
  uint64_t again_top = 0;
  for (int spin = 0; spin < 2000 && again_top < 8; ++spin) {
    Finalized f;
    while (node4->finalized_rx.try_take(f) == ormek_grandpa::Channel<Finalized>::Receiver::Poll::Item)
      again_top = std::max(again_top, f.number);
    if (again_top < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(again_top, 8u);
  node4->stop();

}

}  // namespace
}  // namespace ormek_grandpa::grandpa_node
