/*
 * Drives the finality voting path from signing to settlement against small synthetic chains. A
 * wire is built from a committee, an optional signing key and a vote depth; it then votes either
 * on the braid's spine or block by block, and a guard remembers the last height and hash signed so
 * that a restart cannot sign a conflicting vote. The later tests feed votes to observers until a
 * certificate forms and let the gate write it to a slot and mark the braid. The fixture gives each
 * test an empty guard directory and a cleared environment.
 */
#include "ormek_finality/finality_wire.hpp"
#include "ormek_finality/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vesk_core/atomic_file.hpp"
#include "test_support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_finality {
namespace {

namespace fs = std::filesystem;
namespace ed = vesk_sqisign::ed25519;
using finality_wire::FinalityWire;
using finality_wire::GateMode;
using finality_wire::Hash32;
using ormek_deruvarav::Braid;
using ormek_deruvarav::BraidConfig;
using ormek_finality::observer::FinalityObserver;

// H, V and chain_to must share this tag: expectations such as H(64) match a block of a built chain
// only because both hashes are derived from the same number and tag.
constexpr uint8_t kTag = 0xAB;
Hash32 H(uint64_t n) { return ormek_node::testing::braid_hash(n, kTag); }
// The parent is H(n - 1), so n starts at 1: V(1) hangs on H(0), and V(0) would wrap around to the
// hash of the largest uint64_t.
ormek_deruvarav::BlockView V(uint64_t n) { return ormek_node::testing::braid_view(n, H(n), H(n - 1)); }
Braid chain_to(uint64_t tip, BraidConfig cfg = {}) { return ormek_node::testing::braid_chain(tip, kTag, cfg); }

struct Committee : ormek_node::testing::CommitteeKeys {
  explicit Committee(int n) : CommitteeKeys(n, 1) {}
  // A negative member gives a wire without a key, which can watch but not sign; any other value
  // must be below the committee size, since it indexes keys unchecked. Each call builds a new
  // observer, so wires share no votes.
  FinalityWire wire(int member, uint64_t depth, uint64_t interval = 32) const {
    return FinalityWire(FinalityObserver(members, {interval, 4096, 65536}),
                        member < 0 ? std::nullopt : std::optional<ed::KeyPair>(keys[size_t(member)]), depth);
  }
};

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running in parallel processes out of each
    // other's guard files.
    dir_ = fs::temp_directory_path() / ("ormek-wire-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Tests set these variables and TearDown leaves them set, so they are cleared here before the
    // next test builds a wire.
    for (const char* v : {"ORMEK_FINALITY_COMMITTEE", "ORMEK_FINALITY_SIGN_SEED", "ORMEK_FINALITY_VOTE_DEPTH",
                          "ORMEK_FINALITY_GATE"})
      ::unsetenv(v);
    // The seed is taken out of the environment the first time it is read and kept: a seed
    // an earlier test in this process set would otherwise still sign here.
    observer::env_config::forget_committee_seed();
  }
  // The mode is restored first because a directory left at 0500 would not let an ordinary user
  // delete the files in it.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

const ormek_pipeline::block::ChainTip kEmptyTip{};
// Finds no body for any hash; together with the empty tip it leaves the braid as the only source
// for a spine vote.
const BodyLookup kNoBodies = [](const Hash32&) -> const ormek_chain_log::block::Block* { return nullptr; };

TEST_F(Wire, VoteDepthFromTheEnvironment) {
  Committee c(1);
  ::setenv("ORMEK_FINALITY_COMMITTEE", vesk_core::hex_encode(c.keys[0].public_key).c_str(), 1);
  // Text that is no positive number falls back to depth 0, while surrounding blanks and a leading
  // plus sign are accepted.
  const std::pair<const char*, uint64_t> cases[] = {{"0", 0}, {"abc", 0}, {"-3", 0}, {" 5 ", 5}, {"+5", 5}};
  for (auto [text, depth] : cases) {
    ::setenv("ORMEK_FINALITY_VOTE_DEPTH", text, 1);
    EXPECT_EQ(FinalityWire::from_env().vote_depth(), depth) << text;
  }
}

TEST_F(Wire, SpineTargets) {
  Committee c(1);
  auto wire = c.wire(0, 5).with_guard_dir(dir_);
  Braid b100 = chain_to(100);
  // The target is the highest multiple of the interval at least the vote depth below the tip: 100
  // - 5 = 95 gives 64, and a tip of 101 gives exactly 96.
  auto v = spine_vote(wire, b100, kEmptyTip, kNoBodies);
  ASSERT_TRUE(v);
  EXPECT_EQ(ormek_finality::decode_vote_json(*v)->height, 64u);
  EXPECT_EQ(wire.guard()->first, 64u);
  auto text = vesk_core::read_file(dir_ / "finality-vote-guard.json");
  EXPECT_EQ(std::string(text->begin(), text->end()),
            "{\"hash\":\"" + vesk_core::hex_encode(H(64)) + "\",\"height\":64}");
  EXPECT_FALSE(spine_vote(wire, b100, kEmptyTip, kNoBodies));  // nothing in 65..95
  Braid b101 = chain_to(101);
  auto next = spine_vote(wire, b101, kEmptyTip, kNoBodies);
  ASSERT_TRUE(next);
  EXPECT_EQ(ormek_finality::decode_vote_json(*next)->height, 96u);

  // Interval 1: every height is a checkpoint.
  auto every = c.wire(0, 5, 1);
  EXPECT_EQ(ormek_finality::decode_vote_json(*spine_vote(every, b100, kEmptyTip, kNoBodies))->height, 95u);
  // No key: nothing signed, but first sight and the highest checkpoint are recorded.
  auto watcher = c.wire(-1, 5);
  EXPECT_FALSE(spine_vote(watcher, b100, kEmptyTip, kNoBodies));
  EXPECT_EQ(watcher.highest_checkpoint_seen(), 64u);
}

TEST_F(Wire, GuardFileRules) {
  Committee c(1);
  auto fresh = c.wire(0, 5).with_guard_dir(dir_);
  EXPECT_FALSE(fresh.guard());
  // Key order, upper-case hex and an unknown extra key do not stop a guard from loading.
  std::ofstream(dir_ / "finality-vote-guard.json") << "{\"height\":10,\"hash\":\"" << std::string(64, 'A') << "\",\"x\":1}";
  auto restored = c.wire(0, 5).with_guard_dir(dir_);
  ASSERT_TRUE(restored.guard());
  EXPECT_EQ(restored.guard()->first, 10u);
  // The height key is missing here. An existing file that cannot be understood must not count as
  // "never voted", so the guard goes to the largest height and no checkpoint can lie above it,
  // although a tip of 200 would otherwise allow 192.
  std::ofstream(dir_ / "finality-vote-guard.json", std::ios::trunc) << "{\"h\":10,\"hash\":\"" << std::string(64, 'a') << "\"}";
  auto locked = c.wire(0, 5).with_guard_dir(dir_);
  EXPECT_EQ(locked.guard()->first, UINT64_MAX);
  Braid b = chain_to(200);
  EXPECT_FALSE(spine_vote(locked, b, kEmptyTip, kNoBodies));

  // A guard that cannot be persisted keeps the vote inside and the guard unchanged.
  fs::remove(dir_ / "finality-vote-guard.json");
  auto wire = c.wire(0, 5).with_guard_dir(dir_);
  if (::geteuid() != 0) {  // root writes through file modes
    ::chmod(dir_.c_str(), 0500);
    EXPECT_FALSE(spine_vote(wire, b, kEmptyTip, kNoBodies));
    EXPECT_FALSE(wire.guard());
    ::chmod(dir_.c_str(), 0700);
  }
  // Withholding the vote did not use up the checkpoint: the same wire signs it once the directory
  // can be written.
  EXPECT_TRUE(spine_vote(wire, b, kEmptyTip, kNoBodies));
}

TEST_F(Wire, LastVoteOffTheSpineWithholds) {
  Committee c(1);
  auto wire = c.wire(0, 5).with_guard_dir(dir_);
  std::ofstream(dir_ / "finality-vote-guard.json") << "{\"hash\":\"" << std::string(64, '7') << "\",\"height\":64}";
  // The file was written after the wire first took its directory, so the directory is handed over
  // again to load the guard.
  wire = std::move(wire).with_guard_dir(dir_);
  Braid b = chain_to(120);
  // Tip 120 makes 96 due, but a new vote must extend the block last voted for, and that hash is
  // not on this chain.
  EXPECT_FALSE(spine_vote(wire, b, kEmptyTip, kNoBodies));  // 7777... is nowhere
  // Once the guard's block is on the spine the next checkpoint goes out.
  std::ofstream(dir_ / "finality-vote-guard.json", std::ios::trunc)
      << "{\"hash\":\"" << vesk_core::hex_encode(H(64)) << "\",\"height\":64}";
  wire = std::move(wire).with_guard_dir(dir_);
  EXPECT_EQ(ormek_finality::decode_vote_json(*spine_vote(wire, b, kEmptyTip, kNoBodies))->height, 96u);
}

TEST_F(Wire, BlockVotingSignsOneBlockPerHeight) {
  Committee c(4);
  auto wire = c.wire(0, 0);
  // 33 is no multiple of the interval of 32, so there is nothing to sign.
  EXPECT_FALSE(wire.on_block(33, H(33), std::nullopt, 1));
  auto first = wire.on_block(32, H(32), std::nullopt, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(ormek_finality::decode_vote_json(*first)->order_hash, H(32));  // no commitment: the block hash
  EXPECT_FALSE(wire.on_block(32, H(99), std::nullopt, 2));                 // a sibling at the same height
  auto with_order = wire.on_block(64, H(64), H(7), 3);
  EXPECT_EQ(ormek_finality::decode_vote_json(*with_order)->order_hash, H(7));
  // The wire's own votes for 32 and 64 are in its observer without being fed back; the refused
  // sibling left none.
  EXPECT_EQ(wire.observer().retained_votes(), 2u);
}

TEST_F(Wire, GateModesAndBanners) {
  Committee four(4), three(3);
  struct Case {
    const char* value;
    GateMode with4, with3;
  };
  // Values are trimmed and compared without case, and an unknown word means off. Tolerating f
  // faults takes 3f + 1 members, so three members give f = 0 and a BFT request is refused instead
  // of being weakened; solo has no such minimum.
  const Case cases[] = {{"", GateMode::Off, GateMode::Off},        {"0", GateMode::Off, GateMode::Off},
                        {"off", GateMode::Off, GateMode::Off},     {"OFF", GateMode::Off, GateMode::Off},
                        {"yes", GateMode::Off, GateMode::Off},     {" Solo ", GateMode::Solo, GateMode::Solo},
                        {"BFT", GateMode::Bft, GateMode::Refused}, {"on", GateMode::Bft, GateMode::Refused},
                        {"1", GateMode::Bft, GateMode::Refused}};
  for (const auto& c : cases) {
    ::setenv("ORMEK_FINALITY_GATE", c.value, 1);
    EXPECT_EQ(four.wire(-1, 0).gate_mode().first, c.with4) << c.value;
    EXPECT_EQ(three.wire(-1, 0).gate_mode().first, c.with3) << c.value;
  }
  ::setenv("ORMEK_FINALITY_GATE", "1", 1);
  // With no committee at all the gate is off, not refused, even though the variable asks for it.
  FinalityWire none(FinalityObserver({}, {}), std::nullopt, 0);
  EXPECT_EQ(none.gate_mode().first, GateMode::Off);
  EXPECT_NE(finality_wire::banner(GateMode::Bft, 4).find("(committee n=4, f=1)"), std::string::npos);
  EXPECT_NE(finality_wire::banner(GateMode::Bft, 7).find("f=2"), std::string::npos);
  EXPECT_NE(finality_wire::banner(GateMode::Bft, 10).find("f=3"), std::string::npos);
}

TEST_F(Wire, VoteHeldWindow) {
  BraidConfig cfg;
  cfg.cert_pending_grace = 10;
  Braid b = Braid::new_with_base(cfg, H(0), 0);
  for (uint64_t i = 1; i <= 150; ++i) b.insert(V(i));
  ormek_deruvarav::BlockView orphan;
  orphan.hash = H(5'000'100);
  // No block has this hash, so the orphan stays parked and its height sets the pending floor.
  orphan.parent = H(9'000'000);
  orphan.height = 100;
  orphan.producer[0] = 2;
  orphan.difficulty = 1;
  b.insert(orphan);  // parked: pending floor 100
  ASSERT_EQ(b.pending_floor_height(), 100u);
  // A vote is held while its height is less than the grace of 10 away from the floor of 100, on
  // either side: 91 to 109 are held, 90 and 110 are not.
  for (uint64_t h : {91u, 100u, 109u}) EXPECT_TRUE(vote_held(&b, h)) << h;
  for (uint64_t h : {90u, 110u}) EXPECT_FALSE(vote_held(&b, h)) << h;
  EXPECT_FALSE(vote_held(nullptr, 100));
  Braid plain = chain_to(10);
  // Nothing is parked in this braid, so there is no floor and no height is held.
  EXPECT_FALSE(vote_held(&plain, 5));
}

// Seven members in one process, one equivocating at every checkpoint: every honest wire
// gets the certificate, and the gate settles each certified height once.
TEST_F(Wire, SevenMembersCertifyAndTheGateSettlesOnce) {
  ::setenv("ORMEK_FINALITY_GATE", "bft", 1);
  Committee c(7);
  std::vector<FinalityWire> wires;
  for (int i = 0; i < 7; ++i) wires.push_back(c.wire(i, 0));
  Braid braid = chain_to(70);
  JsonSlot slot;
  int events = 0;
  PublishCertificate publish = [&](const CertificateEvent& e) {
    ++events;
    // Heights 32 and 64 are both certified before the gate first runs, and the single event
    // carries the higher one. With n = 7 and f = 2 the quorum is 2f + 1 = 5, which the six honest
    // votes reach alone.
    EXPECT_EQ(e.height, 64u);
    EXPECT_EQ(e.quorum, 5u);
    EXPECT_GE(e.votes, 5u);
  };
  for (uint64_t h : {32u, 64u}) {
    std::vector<vesk_core::Bytes> gossip;
    // Dereferencing is sound because each wire is new and the heights rise, so none has signed at
    // this height before.
    for (int i = 0; i < 6; ++i) gossip.push_back(*wires[size_t(i)].on_block(h, H(h), std::nullopt, 10));
    // Member 6 signs two blocks at the height.
    gossip.push_back(encode_vote_json(ormek_finality::FinalityVote::sign(c.keys[6], h, H(h), H(h))));
    // Signed directly with the key, since on_block would refuse a second block at one height. H(h
    // + 1000) lies outside the 70-block chain and so differs from H(h).
    gossip.push_back(encode_vote_json(ormek_finality::FinalityVote::sign(c.keys[6], h, H(h + 1000), H(h))));
    // Every wire also sees its own vote again; the repeat must not count as equivocation, so the
    // total stays at 2, one per height from member 6.
    for (auto& w : wires)
      for (const auto& g : gossip) (void)w.observer().observe(*ormek_finality::decode_vote_json(g), 20);
  }
  for (auto& w : wires) {
    EXPECT_EQ(w.observer().finalized_height(), 64u);
    EXPECT_EQ(w.observer().equivocations(), 2u);
  }
  apply_finality_gate(wires[0], &braid, slot, kNoBodies, nullptr, publish);
  // The second call finds the height already settled and must publish nothing, which keeps events
  // at 1.
  apply_finality_gate(wires[0], &braid, slot, kNoBodies, nullptr, publish);
  EXPECT_EQ(events, 1);
  auto cert = slot.load();
  ASSERT_TRUE(cert);
  const std::string& text = *cert;
  // Finding the text at position 0 makes this a prefix check, so it pins the key order and the
  // lack of spaces as well as the values.
  EXPECT_EQ(text.rfind("{\"bft\":true,\"certified_at_ms\":", 0), 0u);
  EXPECT_NE(text.find(",\"committee_size\":7,\"gate\":\"bft\",\"height\":64,\"order_hash\":\""), std::string::npos);
  EXPECT_NE(text.find("\"votes\":[{\"signature\":\""), std::string::npos);
  EXPECT_EQ(braid.certified()->first, 64u);
}

}  // namespace
}  // namespace ormek_finality
