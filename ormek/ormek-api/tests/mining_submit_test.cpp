// The submission check: binding to a published tip, wallet form, the credit window, the
// replay guard, both lanes, block solves with the share pool, shares and their weights.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "mining_support.hpp"

namespace {

using namespace mining_test;

const Hash32 kFrontier = filled(0x22);

void expect_rejected(const SubmitOutcome& o, RejectKind kind, std::string_view text) {
  const auto r = rejection(o);
  ASSERT_TRUE(r) << "not refused";
  EXPECT_EQ(r->kind, kind);
  EXPECT_EQ(r->reason, text);
}

uint64_t reject_count(MiningBridge& b, std::string_view key) {
  for (const auto& [k, n] : b.stats(0).rejects)
    if (k == key) return n;
  return 0;
}

TEST(MiningSubmit, NoTipAndWalletForms) {
  MiningEnv env;
  MiningBridge b;
  const std::string w = wallet_text(0xab);
  expect_rejected(b.submit(Submission{1, w, {}}), RejectKind::NoTip,
                  "this node is not producing — no frontier to mine on");
  b.publish_tip(1, kFrontier);
  std::string upper = w;
  upper[5] = 'B';
  const std::pair<std::string, std::string_view> cases[] = {
      {upper, kWalletNotCanonicalText},
      {"0x" + w, kWalletNotCanonicalText},
      {w.substr(1), kWalletNotHexText},
      {w + "0", kWalletNotHexText},
      {"", kWalletNotHexText},
      {w.substr(1) + "g", kWalletNotHexText},
  };
  for (const auto& [text, reason] : cases)
    expect_rejected(b.submit(Submission{1, text, {}}), RejectKind::NonCanonicalWallet, reason);
  EXPECT_EQ(reject_count(b, "no_tip"), 1u);
  EXPECT_EQ(reject_count(b, "non_canonical_wallet"), 6u);
}

TEST(MiningSubmit, StaleHeightsAroundTheCreditWindow) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "4"}});
  MiningBridge b;
  b.publish_tip(80, filled(80));
  b.publish_tip(100, kFrontier);
  const std::string w = wallet_text(0xab);
  const auto stale = [](uint64_t h) {
    return fmt::format("stale height: submitted {} but the mineable frontier is 100 (outside the 20-block credit window)",
                       h);
  };
  expect_rejected(b.submit(Submission{101, w, {}}), RejectKind::StaleHeight, stale(101));
  EXPECT_EQ(stale(101),
            "stale height: submitted 101 but the mineable frontier is 100 (outside the 20-block credit window)");
  expect_rejected(b.submit(Submission{79, w, {}}), RejectKind::StaleHeight, stale(79));
  expect_rejected(b.submit(Submission{81, w, {}}), RejectKind::StaleHeight,
                  "height 81 is within the credit window but its challenge already aged out of history — genuinely "
                  "too stale");
  // Height 80 is verified against the history's tip of 80, not the current one.
  EXPECT_EQ(b.submit(solution(filled(80), 80, w, 1, 4)), (SubmitOutcome{BlockSolve{80}}));
  expect_rejected(b.submit(solution(kFrontier, 80, w, 2, 4)), RejectKind::VerifyMismatch, kVerifyFailedText);
  EXPECT_EQ(reject_count(b, "stale_height"), 3u);

  // A restarted node binds only new tips: earlier solutions are stale.
  MiningBridge restarted;
  restarted.publish_tip(101, filled(101));
  expect_rejected(restarted.submit(solution(kFrontier, 100, w, 3, 4)), RejectKind::StaleHeight,
                  "height 100 is within the credit window but its challenge already aged out of history — genuinely "
                  "too stale");
}

TEST(MiningSubmit, ABlockSolveIsQueuedExactlyAndCarriesThePool) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "4"}, {"ORMEK_MINING_VDF_T", "130"}});
  TestClock clock;
  MiningBridge b(clock.fn());
  b.publish_tip(7, filled(7));
  b.publish_tip(8, kFrontier);
  const std::string w = wallet_text(0xab);
  const Hash32 finder = filled(0xab), other = filled(0xc0);
  MiningBridgeTestPeer::pool(b) = {{other, 10}, {finder, 5}};

  const uint64_t n = nonce_with_word(kFrontier, 8, w, 0, target_for_bits(4));
  const auto s = solution(kFrontier, 8, w, n, 130);
  EXPECT_EQ(b.submit(s), (SubmitOutcome{BlockSolve{8}}));
  EXPECT_TRUE(MiningBridgeTestPeer::pool(b).empty());
  ASSERT_EQ(b.queued_solves(), 1u);
  const AcceptedSolve want{s.block.vdf.y,  s.block.vdf.pi,    130, {{other, 10}, {finder, 5 + 16}}, finder, 8,
                           kFrontier,      n,                 s.block.blake4_hash, 4};
  EXPECT_EQ(*b.take_solve(), want);

  // An older height pays its finder only and leaves the pool alone.
  MiningBridgeTestPeer::pool(b) = {{other, 10}};
  const uint64_t n7 = nonce_with_word(filled(7), 7, w, 0, target_for_bits(4));
  EXPECT_EQ(b.submit(solution(filled(7), 7, w, n7, 130)), (SubmitOutcome{BlockSolve{7}}));
  EXPECT_EQ(MiningBridgeTestPeer::pool(b), (SharePool{{other, 10}}));
  EXPECT_EQ(b.take_solve()->share_credits, (SharePool{{finder, 16}}));

  // Payout weights saturate.
  MiningBridgeTestPeer::pool(b) = {{finder, UINT64_MAX - 3}};
  const uint64_t n2 = nonce_with_word(kFrontier, 8, w, 0, target_for_bits(4), n + 1);
  ASSERT_TRUE(is_block(b.submit(solution(kFrontier, 8, w, n2, 130))));
  EXPECT_EQ(b.take_solve()->share_credits, (SharePool{{finder, UINT64_MAX}}));
  EXPECT_EQ(b.stats(0).blocks_accepted, 3u);
}

TEST(MiningSubmit, TheQueueDropsItsOldestAtTheCap) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "4"}});
  MiningBridge b;
  b.publish_tip(3, kFrontier);
  auto& q = MiningBridgeTestPeer::queue(b);
  for (uint64_t i = 0; i < kMaxQueuedSolves; ++i) {
    AcceptedSolve dummy;
    dummy.height = i;
    q.push_back(dummy);
  }
  ASSERT_TRUE(is_block(b.submit(solution(kFrontier, 3, wallet_text(1), 9, 4))));
  EXPECT_EQ(b.queued_solves(), kMaxQueuedSolves);
  EXPECT_EQ(b.take_solve()->height, 1u);
  EXPECT_EQ(q.back().nonce, 9u);
}

TEST(MiningSubmit, SharesWeighTheirWordAndAreCreditedOnce) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "16"}, {"ORMEK_SHARE_EASE_BITS", "8"}, {"ORMEK_MINING_VDF_T", "130"}});
  MiningBridge b;
  b.publish_tip(5, kFrontier);
  const std::string w = wallet_text(0xab);
  const uint64_t n = nonce_with_word(kFrontier, 5, w, target_for_bits(16) + 1, target_for_bits(8));
  auto s = solution(kFrontier, 5, w, n, 8);
  const SubmitOutcome share = b.submit(s);
  ASSERT_TRUE(is_share(share));
  EXPECT_EQ(std::get<Share>(share), (Share{5, UINT64_MAX / s.block.blake4_hash}));
  EXPECT_EQ(MiningBridgeTestPeer::pool(b), (SharePool{{filled(0xab), UINT64_MAX / s.block.blake4_hash}}));
  expect_rejected(b.submit(s), RejectKind::Duplicate, "this (wallet, nonce) already credited at this height");
  EXPECT_EQ(reject_count(b, "duplicate"), 1u);
  EXPECT_EQ(b.stats(0).shares_accepted, 1u);

  // A refused check frees the pair: the honest form of the same nonce then counts.
  const uint64_t n2 = nonce_with_word(kFrontier, 5, w, target_for_bits(16) + 1, target_for_bits(8), n + 1);
  auto good = solution(kFrontier, 5, w, n2, 8);
  auto bad = good;
  bad.block.vdf.y = {0};
  expect_rejected(b.submit(bad), RejectKind::VerifyMismatch, kVerifyFailedText);
  EXPECT_TRUE(is_share(b.submit(good)));

  // Without shares the same kind of solution is a plain miss.
  env.set("ORMEK_SHARE_EASE_BITS", "0");
  const uint64_t n3 = nonce_with_word(kFrontier, 5, w, target_for_bits(16) + 1, target_for_bits(8), n2 + 1);
  expect_rejected(b.submit(solution(kFrontier, 5, w, n3, 8)), RejectKind::VerifyMismatch, kVerifyFailedText);
}

// A block-grade word with a share's delay fails the block check and passes as a share.
TEST(MiningSubmit, AShareDelayOnABlockWordIsAShare) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "4"}, {"ORMEK_SHARE_EASE_BITS", "2"}, {"ORMEK_MINING_VDF_T", "130"}});
  MiningBridge b;
  b.publish_tip(5, kFrontier);
  const std::string w = wallet_text(0xab);
  const uint64_t n = nonce_with_word(kFrontier, 5, w, 0, target_for_bits(4));
  EXPECT_TRUE(is_share(b.submit(solution(kFrontier, 5, w, n, 8))));
  EXPECT_EQ(b.queued_solves(), 0u);
}

TEST(MiningSubmit, DishonestOrBrokenSolutionsFail) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "130"}});
  MiningBridge b;
  b.publish_tip(6, kFrontier);
  const std::string w = wallet_text(0xab);
  const Submission good = solution(kFrontier, 6, w, 1, 130);
  const vesk_core::Bytes n_bytes = group().encode(group().modulus());
  struct Case {
    const char* name;
    void (*spoil)(Submission&, const vesk_core::Bytes&);
  };
  const Case cases[] = {
      {"claimed word differs, both meet the target", [](Submission& s, const vesk_core::Bytes&) { s.block.blake4_hash ^= 1; }},
      {"y = 0", [](Submission& s, const vesk_core::Bytes&) { s.block.vdf.y = {0}; }},
      {"pi = 0", [](Submission& s, const vesk_core::Bytes&) { s.block.vdf.pi = {0}; }},
      {"y = N", [](Submission& s, const vesk_core::Bytes& n) { s.block.vdf.y = n; }},
      {"pi = N", [](Submission& s, const vesk_core::Bytes& n) { s.block.vdf.pi = n; }},
      {"pi above N", [](Submission& s, const vesk_core::Bytes& n) { s.block.vdf.pi = n, s.block.vdf.pi.push_back(1); }},
      {"delay", [](Submission& s, const vesk_core::Bytes&) { s.block.vdf.t = 131; }},
      {"header", [](Submission& s, const vesk_core::Bytes&) { s.block.header[0] ^= 1; }},
      {"empty header", [](Submission& s, const vesk_core::Bytes&) { s.block.header.clear(); }},
  };
  for (const auto& c : cases) {
    Submission s = good;
    c.spoil(s, n_bytes);
    expect_rejected(b.submit(s), RejectKind::VerifyMismatch, kVerifyFailedText);
  }
  EXPECT_EQ(reject_count(b, "verify_mismatch"), std::size(cases));
  // Two tips of one height: a solution on the replaced frontier fails.
  b.publish_tip(6, filled(0x33));
  expect_rejected(b.submit(good), RejectKind::VerifyMismatch, kVerifyFailedText);
  EXPECT_TRUE(is_block(b.submit(solution(filled(0x33), 6, w, 1, 130))));
}

// One value, one encoding: y or pi with high zero bytes hashes like the canonical proof
// but is refused, so no such bytes reach a queued solve (and from it a block header).
TEST(MiningSubmit, AProofInNonCanonicalBytesIsRefusedAndNeverQueued) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "4"}, {"ORMEK_SHARE_EASE_BITS", "2"}, {"ORMEK_MINING_VDF_T", "130"}});
  MiningBridge b;
  b.publish_tip(6, kFrontier);
  const std::string w = wallet_text(0xab);
  const uint64_t n = nonce_with_word(kFrontier, 6, w, 0, target_for_bits(4));
  const Submission block = solution(kFrontier, 6, w, n, 130);
  const Submission share = solution(kFrontier, 6, w, n, 8);  // the share's delay
  ASSERT_GT(block.block.vdf.pi.size(), 1u);
  struct Case {
    const char* name;
    const Submission* base;
    void (*pad)(vesk_vdf::VdfProof&);
  };
  const Case cases[] = {
      {"block y + 00", &block, [](vesk_vdf::VdfProof& p) { p.y.push_back(0); }},
      {"block pi + 00", &block, [](vesk_vdf::VdfProof& p) { p.pi.push_back(0); }},
      {"block y and pi + 00 00", &block, [](vesk_vdf::VdfProof& p) { p.y.insert(p.y.end(), {0, 0}), p.pi.push_back(0); }},
      {"share y + 00", &share, [](vesk_vdf::VdfProof& p) { p.y.push_back(0); }},
      {"share pi + 00", &share, [](vesk_vdf::VdfProof& p) { p.pi.push_back(0); }},
  };
  for (const auto& c : cases) {
    Submission s = *c.base;
    c.pad(s.block.vdf);
    expect_rejected(b.submit(s), RejectKind::VerifyMismatch, kVerifyFailedText);
    EXPECT_EQ(b.queued_solves(), 0u) << c.name;
  }
  EXPECT_EQ(reject_count(b, "verify_mismatch"), std::size(cases));
  EXPECT_TRUE(MiningBridgeTestPeer::pool(b).empty());
  // The canonical proof of the same nonce is then credited, its bytes as sent.
  ASSERT_TRUE(is_block(b.submit(block)));
  const auto queued = b.take_solve();
  EXPECT_EQ(queued->y, block.block.vdf.y);
  EXPECT_EQ(queued->pi, block.block.vdf.pi);
}

// Every credited share stays reserved until its height leaves the credit window. Past
// 65,536 reserved pairs at a height, or 262,144 in all, a share is refused as busy: not
// checked, not counted; a block solve is still checked and credited.
TEST(MiningSubmit, SharesPastTheReservationCapsAreBusyBlockSolvesAreNot) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "16"},
                 {"ORMEK_SHARE_EASE_BITS", "8"},
                 {"ORMEK_MINING_VDF_T", "130"},
                 {"ORMEK_MINING_CREDIT_WINDOW", "20"}});
  TestClock clock;
  MiningBridge b(clock.fn());
  b.publish_tip(4, filled(4));
  b.publish_tip(5, kFrontier);
  const std::string w = wallet_text(0xab);
  const auto share_at = [&](const Hash32& frontier, uint64_t height, uint64_t from) {
    return solution(frontier, height, w,
                    nonce_with_word(frontier, height, w, target_for_bits(16) + 1, target_for_bits(8), from), 8);
  };
  MiningBridgeTestPeer::reserve(b, 5, filled(0x01), kMaxCreditedPerHeight);

  const Submission share = share_at(kFrontier, 5, 0);
  expect_rejected(b.submit(share), RejectKind::Busy, kBusyText);
  EXPECT_TRUE(b.stats(0).rejects.empty());
  EXPECT_EQ(b.stats(0).shares_accepted, 0u);
  EXPECT_TRUE(MiningBridgeTestPeer::pool(b).empty());
  EXPECT_EQ(MiningBridgeTestPeer::credited_total(b), kMaxCreditedPerHeight);  // its pair was released

  // A block solve at the full height is checked and credited; its pair still guards.
  const uint64_t nb = nonce_with_word(kFrontier, 5, w, 0, target_for_bits(16));
  const Submission block = solution(kFrontier, 5, w, nb, 130);
  EXPECT_EQ(b.submit(block), (SubmitOutcome{BlockSolve{5}}));
  expect_rejected(b.submit(block), RejectKind::Duplicate, kDuplicateText);
  Submission lying = solution(kFrontier, 5, w, nb + 1, 130);
  lying.block.blake4_hash = 0;
  expect_rejected(b.submit(lying), RejectKind::VerifyMismatch, kVerifyFailedText);
  EXPECT_EQ(reject_count(b, "duplicate"), 1u);
  EXPECT_EQ(reject_count(b, "verify_mismatch"), 1u);

  // Another height has room of its own, until the pairs in all reach 262,144.
  const Submission share4 = share_at(filled(4), 4, 0);
  const SubmitOutcome credited = b.submit(share4);
  ASSERT_TRUE(is_share(credited));
  // Both credits are accepted work: the solve's 2^16 and the share's weight.
  EXPECT_NEAR(MiningBridgeTestPeer::accepted_rate(b, clock.now()),
              double(block_weight(16) + std::get<Share>(credited).weight) / double(kAcceptedWindowSecs), 1e-6);
  const size_t before = MiningBridgeTestPeer::credited_total(b);
  for (uint64_t h = 1; h <= 2; ++h) MiningBridgeTestPeer::reserve(b, h, filled(0x01), kMaxCreditedPerHeight);
  MiningBridgeTestPeer::reserve(b, 3, filled(0x01), kMaxCreditedPairs - before - 2 * kMaxCreditedPerHeight);
  ASSERT_EQ(MiningBridgeTestPeer::credited_total(b), kMaxCreditedPairs);
  const Submission share4b = share_at(filled(4), 4, share4.block.nonce + 1);
  expect_rejected(b.submit(share4b), RejectKind::Busy, kBusyText);

  // A tip that prunes the old heights frees their room.
  b.publish_tip(25, filled(25));
  EXPECT_EQ(MiningBridgeTestPeer::credited_total(b), kMaxCreditedPerHeight + 1);  // height 5 and its solve
  EXPECT_TRUE(is_share(b.submit(share_at(filled(25), 25, 0))));
  EXPECT_EQ(b.stats(0).shares_accepted, 2u);
  EXPECT_EQ(b.stats(0).rejects.size(), 2u);  // duplicate and verify_mismatch only
}

// However they interleave, identical submissions race only on the reservation: one wins.
TEST(MiningSubmit, ConcurrentDuplicatesLetExactlyOneThrough) {
  MiningEnv env({{"ORMEK_MINING_BLAKE4_BITS", "0"}, {"ORMEK_MINING_VDF_T", "130"}});
  MiningBridge b;
  b.publish_tip(6, kFrontier);
  const Submission s = solution(kFrontier, 6, wallet_text(0xab), 1, 130);
  std::atomic<int> blocks{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto o = b.submit(s);
      if (is_block(o)) ++blocks;
      else if (rejection(o) && rejection(o)->kind == RejectKind::Duplicate) ++duplicates;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(duplicates, 7);
  EXPECT_EQ(b.queued_solves(), 1u);
}

}  // namespace
