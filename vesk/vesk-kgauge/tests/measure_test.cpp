// The gauge's parts one by one: stress channels and K_base, the commitment bound and its
// window, the anticone shapes and colouring, the phase tracker's thresholds and history.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "vesk_kgauge/anticone.hpp"
#include "vesk_kgauge/base.hpp"
#include "vesk_kgauge/commitment.hpp"
#include "vesk_kgauge/phase.hpp"

namespace vesk_kgauge {
namespace {

using namespace test;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Looks through delta_h first, then delta_s, and returns a reference into b, so b must outlive the
// result. An unknown name records a test failure but still hands back an empty channel, which lets
// the caller's remaining checks run.
const Channel& named(const Base& b, std::string_view name) {
  for (const Aggregate* a : {&b.delta_h, &b.delta_s})
    for (const Channel& c : a->channels)
      if (c.name == name) return c;
  // Static, so the reference returned for an unknown name stays valid after the call.
  static Channel none;
  ADD_FAILURE() << "no channel " << name;
  return none;
}

TEST(Base, ChannelsAreInTheirAggregatesInOrder) {
  const Base b = compute_base(quiet(4, 100, 10), KGaugeConfig{});
  EXPECT_EQ(b.delta_h.name, "delta_h");
  EXPECT_EQ(b.delta_s.name, "delta_s");
  // The sizes are asserted, not just expected, because the indexing below would read past the end
  // of a shorter vector.
  ASSERT_EQ(b.delta_h.channels.size(), 3u);
  ASSERT_EQ(b.delta_s.channels.size(), 2u);
  EXPECT_EQ(b.delta_h.channels[0].name, "rejection_ratio");
  EXPECT_EQ(b.delta_h.channels[1].name, "traffic_asymmetry");
  EXPECT_EQ(b.delta_h.channels[2].name, "peer_churn");
  EXPECT_EQ(b.delta_s.channels[0].name, "sync_divergence");
  EXPECT_EQ(b.delta_s.channels[1].name, "block_rate_deviation");
}

// Separates "measured as zero" from "not measured". Churn and divergence are real zeros, while the
// two ratio channels have nothing to divide by and are reported missing. K_base still exists and
// is 0, and only the confidence tells the reader that no counter moved.
TEST(Base, IdenticalSnapshotsMeasureZeroWithNoEvidence) {
  const Base b = compute_base(quiet(4, 100, 10), KGaugeConfig{});
  EXPECT_EQ(named(b, "peer_churn").value, 0.0);
  EXPECT_EQ(named(b, "sync_divergence").value, 0.0);
  // No block arrived in 10 s, so the observed rate is 0 and lies a full 1.0 away from the target
  // of one block per second.
  EXPECT_EQ(named(b, "block_rate_deviation").value, 1.0);
  ASSERT_TRUE(b.k_base.has_value());
  EXPECT_EQ(*b.k_base, 0.0);
  EXPECT_EQ(b.confidence, Confidence::NoEvidence);
  EXPECT_EQ(b.provenance, Provenance::Derived);
  // Missing channels come back in channel order. peer_churn is absent from the list because its
  // 0.0 was measured.
  EXPECT_EQ(b.delta_h.missing_channels(), (std::vector<std::string_view>{"rejection_ratio", "traffic_asymmetry"}));
  EXPECT_EQ(named(b, "rejection_ratio").note, "no mining solutions were submitted in this window");
  EXPECT_EQ(named(b, "rejection_ratio").provenance, Provenance::Unavailable);
  EXPECT_EQ(named(b, "traffic_asymmetry").note, "no P2P traffic in this window");
  EXPECT_EQ(named(b, "peer_churn").note, "relative change in connected peer count");
}

// Peers and heights move while submissions and traffic stay still, so delta_h rests on churn
// alone. That is enough for a K_base, but only with Partial confidence.
TEST(Base, NewBlocksWithoutSubmissionsOrTrafficArePartial) {
  Observables o = quiet(4, 100, 20);
  o.current.peer_count = 5;        // churn 0.25
  o.current.local_height = 130;    // 1.5 blocks/s: deviation 0.5
  o.current.network_height = 140;  // divergence 10/140
  const Base b = compute_base(o, KGaugeConfig{});
  EXPECT_EQ(b.confidence, Confidence::Partial);
  EXPECT_EQ(named(b, "peer_churn").value, 0.25);
  EXPECT_EQ(named(b, "block_rate_deviation").value, 0.5);
  EXPECT_DOUBLE_EQ(*named(b, "sync_divergence").value, 10.0 / 140.0);
  ASSERT_TRUE(b.k_base);
  // Missing channels add nothing: delta_h is 0.25, and delta_s is the sum 10/140 + 0.5, about
  // 0.5714, not the mean. The product is about 0.1429, its root 0.3780, and after the factor and
  // the division by the 20 s window K_base is about 0.1187.
  EXPECT_DOUBLE_EQ(*b.k_base, 6.283185307179586 * std::sqrt(0.25 * (10.0 / 140.0 + 0.5)) / 20.0);
  EXPECT_EQ(b.tau_secs, 20.0);
}

// Each row drives one channel through one edge of its formula. An expected nullopt goes with
// Unavailable and a number, zero included, with Derived.
TEST(Base, ChannelValuesTable) {
  struct Case {
    const char* what;
    // The rows fill Counters by position: submitted, accepted, the two traffic counters, peers,
    // local height, network height. Reordering those fields would silently change what every row
    // means.
    Counters prev, cur;
    double window_secs;
    const char* channel;
    std::optional<double> value;
    Provenance provenance;
  };
  // Half rejected: submitted rises by 4 and accepted by 2, giving 0.5. With 2 submitted and 5
  // accepted the ratio is held at 0 instead of going negative. Traffic rising by 300 one way and 0
  // the other gives 1.0. Two rises of UINT64_MAX would overflow a 64-bit sum, yet must still
  // balance to 0. Divergence is relative to the network height: 15 against 10 gives 5/10. Ten
  // blocks over 1e-320 s exceed the range of double, so no value is given.
  const Case cases[] = {
      {"more accepted than submitted", {10, 0, 0, 0, 1, 5, 5}, {12, 5, 0, 0, 1, 5, 5}, 10, "rejection_ratio", 0.0,
       Provenance::Derived},
      {"half rejected", {10, 4, 0, 0, 1, 5, 5}, {14, 6, 0, 0, 1, 5, 5}, 10, "rejection_ratio", 0.5,
       Provenance::Derived},
      {"submitted counter fell", {10, 4, 0, 0, 1, 5, 5}, {9, 4, 0, 0, 1, 5, 5}, 10, "rejection_ratio", std::nullopt,
       Provenance::Unavailable},
      {"traffic one way", {0, 0, 100, 100, 1, 5, 5}, {0, 0, 400, 100, 1, 5, 5}, 10, "traffic_asymmetry", 1.0,
       Provenance::Derived},
      {"traffic near u64 max both ways", {0, 0, 0, 0, 1, 5, 5}, {0, 0, UINT64_MAX, UINT64_MAX, 1, 5, 5}, 10,
       "traffic_asymmetry", 0.0, Provenance::Derived},
      {"no previous peers", {0, 0, 0, 0, 0, 5, 5}, {0, 0, 0, 0, 3, 5, 5}, 10, "peer_churn", std::nullopt,
       Provenance::Unavailable},
      {"peers halved", {0, 0, 0, 0, 8, 5, 5}, {0, 0, 0, 0, 4, 5, 5}, 10, "peer_churn", 0.5, Provenance::Derived},
      {"no peer height", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 5, 0}, 10, "sync_divergence", std::nullopt,
       Provenance::Unavailable},
      {"local ahead of peers", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 15, 10}, 10, "sync_divergence", 0.5,
       Provenance::Derived},
      {"no window", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 15, 15}, 0, "block_rate_deviation", std::nullopt,
       Provenance::Unavailable},
      {"on target", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 15, 15}, 10, "block_rate_deviation", 0.0,
       Provenance::Derived},
      {"infinite window", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 15, 15}, kInf, "block_rate_deviation", 1.0,
       Provenance::Derived},
      {"window too short to divide", {0, 0, 0, 0, 1, 5, 5}, {0, 0, 0, 0, 1, 15, 15}, 1e-320,
       "block_rate_deviation", std::nullopt, Provenance::Unavailable},
  };
  for (const Case& c : cases) {
    Observables o;
    o.previous = c.prev;
    o.current = c.cur;
    o.window_secs = c.window_secs;
    const Base b = compute_base(o, KGaugeConfig{});
    // Only the channel named by the row is checked; the same counters may leave other channels
    // with values or without.
    const Channel& ch = named(b, c.channel);
    // Whole optionals are compared, so a missing value can't pass for a measured 0.0.
    EXPECT_EQ(ch.value, c.value) << c.what;
    EXPECT_EQ(ch.provenance, c.provenance) << c.what;
  }
}

// Ten blocks in 1e-320 s divide to infinity, which is dropped as a value. The note keeps
// describing the measurement, unlike the zero-window case below, where an input is missing and the
// note says so.
TEST(Base, ANonFiniteResultKeepsTheMeasuredNote) {
  Observables o;
  o.previous.local_height = 5;
  o.current.local_height = 15;
  o.window_secs = 1e-320;
  const Base b = compute_base(o, KGaugeConfig{});
  const Channel& ch = named(b, "block_rate_deviation");
  EXPECT_FALSE(ch.value);
  EXPECT_EQ(ch.note, "relative deviation of observed block rate from target");
}

// A zero window can't serve as tau, so the default of 60 s takes its place. The block rate would
// need a division by that window and is therefore reported as unavailable with a reason.
TEST(Base, NoWindowGivesTheDefaultTau) {
  const Base b = compute_base(quiet(4, 100, 0), KGaugeConfig{});
  EXPECT_EQ(b.tau_secs, 60.0);
  EXPECT_FALSE(named(b, "block_rate_deviation").value);
  EXPECT_EQ(named(b, "block_rate_deviation").note, "no target block rate or no window duration configured");
}

// Tells None from NoEvidence: with None an aggregate has no usable channel and K_base can't be
// formed, whereas with NoEvidence K_base is formed from counters that did not move.
TEST(Base, ConfidenceTable) {
  struct Case {
    const char* what;
    Counters prev, cur;
    Confidence want;
    bool k_base;
  };
  // In the third row nothing was submitted, no bytes flowed and there were no previous peers, so
  // all three delta_h channels drop out; delta_s still has values, but K_base needs both sides. In
  // the last row a network height of 0 removes sync_divergence and only one traffic counter moves,
  // hence Partial.
  const Case cases[] = {
      {"nothing moved", {1, 1, 1, 1, 2, 5, 5}, {1, 1, 1, 1, 2, 5, 5}, Confidence::NoEvidence, true},
      {"all five channels", {1, 1, 1, 1, 2, 5, 6}, {3, 2, 5, 1, 3, 8, 9}, Confidence::Full, true},
      {"delta_h empty", {1, 1, 1, 1, 0, 5, 6}, {1, 1, 1, 1, 3, 8, 9}, Confidence::None, false},
      {"bytes only", {1, 1, 1, 1, 2, 5, 0}, {1, 1, 9, 1, 2, 5, 0}, Confidence::Partial, true},
  };
  for (const Case& c : cases) {
    Observables o;
    o.previous = c.prev;
    o.current = c.cur;
    // With 3 s, the row that rises from height 5 to 8 runs at one block per second, exactly on
    // target.
    o.window_secs = 3;
    const Base b = compute_base(o, KGaugeConfig{});
    EXPECT_EQ(b.confidence, c.want) << c.what;
    EXPECT_EQ(b.k_base.has_value(), c.k_base) << c.what;
    if (!c.k_base) {
      EXPECT_EQ(b.provenance, Provenance::Unavailable) << c.what;
    }
  }
}

TEST(Commitment, ReorgBoundTable) {
  struct Case {
    double kappa, epsilon;
    uint64_t want;
  };
  // The rows fit kappa times log2(1/epsilon) with the logarithm rounded up before multiplying: for
  // 1e-6 it is 19.93, taken as 20, and 18 * 20 = 360. Rounding up only the product would give 359.
  // An epsilon of 1 needs no depth, unusable inputs give 0, and a product too large for 64 bits
  // saturates at UINT64_MAX.
  const Case cases[] = {
      {18.0, 1e-6, 360},  {1.0, 0.5, 1},     {2.5, 0.25, 5},   {18.0, 1.0, 0},    {18.0, 0.0, 0},
      {0.0, 1e-6, 0},     {-3.0, 1e-6, 0},   {kInf, 1e-6, 0},  {kNaN, 1e-6, 0},   {18.0, kNaN, 0},
      {1e300, 1e-300, UINT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commitment::reorg_depth_bound(c.kappa, c.epsilon), c.want) << c.kappa << " " << c.epsilon;
}

// With a bound of 360, a contiguous window of 360 blocks reaches a depth of 359 at most, so a
// fraction of 0 would say nothing. That is why the value is withheld until the window holds 361
// blocks.
TEST(Commitment, FIrrevNeedsMoreBlocksThanTheBound) {
  struct Case {
    const char* what;
    BlockWindow window;
    std::optional<double> f_irrev;
    std::string_view note;
  };
  // Block 0 plus heights 400 to 759 makes 361 blocks. Below the tip at 759, block 0 lies 759 deep
  // and block 400 only 359, so exactly one block is past the bound of 360 and the fraction is
  // 1/361.
  std::vector<ObservedBlock> gap{block(0)};
  for (uint64_t h = 400; h < 760; ++h) gap.push_back(block(h));
  // In the contiguous run from 1 to 361 the lowest block is exactly 360 deep. Depth must exceed
  // the bound to count, so the result is a measured 0.0, not a missing value.
  const Case cases[] = {
      {"empty", BlockWindow{}, std::nullopt, "no block window supplied"},
      {"360 blocks", run_of(1, 360), std::nullopt,
       "window is shorter than D_reorg — f_irrev would be 0 by construction, not by measurement"},
      {"361 contiguous blocks", run_of(1, 361), 0.0, "fraction of window blocks deeper than D_reorg"},
      {"361 blocks, one far below", BlockWindow(gap), 1.0 / 361.0, "fraction of window blocks deeper than D_reorg"},
  };
  for (const Case& c : cases) {
    Observables o;
    o.window = c.window;
    const Commitment m = commitment::compute(o, KGaugeConfig{}, CommitmentBasis{});
    EXPECT_EQ(m.f_irrev, c.f_irrev) << c.what;
    EXPECT_EQ(m.f_irrev_note, c.note) << c.what;
    EXPECT_EQ(m.window_blocks, c.window.size()) << c.what;
    // The bound comes from the configuration alone, so it is the same for every window, even the
    // empty one.
    EXPECT_EQ(m.reorg_depth_bound, 360u);
    EXPECT_EQ(m.provenance, Provenance::Protocol);
  }
}

// The basis decides which depth feeds lambda = 1 - exp(-depth / 1800): 180 blocks since the
// previous snapshot give an exponent of -0.1, a reference depth of 3600 gives -2, and the chain
// tip has depth 0.
TEST(Commitment, LambdaByBasis) {
  Observables o = quiet(1, 100, 10);
  o.current.local_height = 280;  // 180 blocks in the window
  const KGaugeConfig cfg;
  struct Case {
    CommitmentBasis basis;
    uint64_t d_commit;
    double lambda;
  };
  const Case cases[] = {
      {{CommitmentBasis::Kind::WindowBase, 0}, 180, 1.0 - std::exp(-0.1)},
      {{CommitmentBasis::Kind::ReferenceDepth, 3600}, 3600, 1.0 - std::exp(-2.0)},
      {{CommitmentBasis::Kind::ChainTip, 0}, 0, 0.0},
  };
  for (const Case& c : cases) {
    const Commitment m = commitment::compute(o, cfg, c.basis);
    EXPECT_EQ(m.d_commit, c.d_commit);
    EXPECT_DOUBLE_EQ(m.lambda, c.lambda);
    EXPECT_EQ(m.lambda_ceiling, m.lambda);
    // The multiplier is the reciprocal of the clamped lambda, so the floor keeps it finite. At the
    // chain tip lambda is 0, the floor raises it to 0.01 and the multiplier is 100; for the window
    // base lambda is about 0.095 and the floor plays no part.
    EXPECT_DOUBLE_EQ(m.lambda_clamped, std::max(0.01, c.lambda));
    EXPECT_DOUBLE_EQ(m.commitment_multiplier, 1.0 / std::max(0.01, c.lambda));
    EXPECT_EQ(m.basis, c.basis);
  }
}

// The floor is divided by later, so it must stay positive: zero, negative and NaN settings become
// 1e-9, and anything above 1, infinity included, becomes 1.
TEST(Commitment, FloorIsHeldToItsRange) {
  // The list type is spelled out because a range-for can't deduce an element type from nested
  // braces.
  for (auto [floor, want] : std::initializer_list<std::pair<double, double>>{
           {0.01, 0.01}, {0.0, 1e-9}, {-5.0, 1e-9}, {kNaN, 1e-9}, {7.0, 1.0}, {kInf, 1.0}}) {
    KGaugeConfig cfg;
    cfg.lambda_floor = floor;
    EXPECT_EQ(commitment::lambda_floor(cfg), want) << floor;
  }
}

TEST(Anticone, ShapesAndSummaries) {
  struct Case {
    const char* what;
    std::vector<ObservedBlock> blocks;
    Shape shape;
    std::string summary;
  };
  // 6.25 is exact in binary, so formatting to one decimal meets a true tie and prints 6.2, not
  // 6.3.
  std::vector<ObservedBlock> sixteen{block(1, 2, 1)};  // 1 of 16 merged: 6.25 %
  for (uint64_t h = 2; h <= 16; ++h) sixteen.push_back(block(h));
  // The arguments of block are height, producer and merge-parent count, and that last count is the
  // observed k. No merges at all make a chain, a maximum up to and including kappa is narrow, and
  // 19 against 18 is the first wide one. The summaries are compared whole, so any change of
  // wording shows up here.
  const Case cases[] = {
      {"empty", {}, Shape::Unknown, "no blocks observed — DAG shape unknown"},
      {"chain", {block(1), block(2), block(3)}, Shape::LinearChain,
       "straight chain: 3 blocks, 0 merge-parents, 1 producer(s) — observed anticone k = 0"},
      {"narrow", {block(1, 1, 0), block(2, 2, 1), block(3, 1, 2), block(4, 2, 0)}, Shape::NarrowDag,
       "narrow DAG: max observed k = 2 (kappa = 18), 50.0% of blocks merged, 2 producer(s)"},
      {"at kappa", {block(1, 1, 18), block(2, 2, 0), block(3, 3, 0)}, Shape::NarrowDag,
       "narrow DAG: max observed k = 18 (kappa = 18), 33.3% of blocks merged, 3 producer(s)"},
      {"a tie rounds to even", sixteen, Shape::NarrowDag,
       "narrow DAG: max observed k = 1 (kappa = 18), 6.2% of blocks merged, 2 producer(s)"},
      {"wide", {block(1, 1, 19), block(2, 2, 0)}, Shape::WideDag,
       "WIDE DAG: max observed k = 19 exceeds kappa = 18 — blocks outrunning propagation"},
  };
  for (const Case& c : cases) {
    const AnticoneMeasure m = anticone::measure(BlockWindow(c.blocks), 18.0);
    EXPECT_EQ(m.shape, c.shape) << c.what;
    EXPECT_EQ(m.summary(), c.summary) << c.what;
    EXPECT_EQ(m.kappa, 18.0);
    EXPECT_EQ(m.blocks, c.blocks.size());
    EXPECT_EQ(m.provenance, c.blocks.empty() ? Provenance::Unavailable : Provenance::Derived) << c.what;
  }
  // Picks the "narrow" row by index, so a row inserted before it would shift this check. Its merge
  // counts 0, 1, 2, 0 give a maximum of 2, a mean of 3/4 and a merged share of 2/4.
  const AnticoneMeasure narrow = anticone::measure(BlockWindow(cases[2].blocks), 18.0);
  EXPECT_EQ(narrow.k_observed_max, 2u);
  EXPECT_EQ(narrow.k_observed_mean, 0.75);
  EXPECT_EQ(narrow.merge_fraction, 0.5);
  EXPECT_EQ(narrow.distinct_producers, 2u);
}

// Counts red blocks whose blue score is above that of the block taken before them, whatever colour
// that one had. Equal or lower scores don't count, nor does a first block with nothing to compare
// against.
TEST(Anticone, ColouringInconsistencies) {
  struct Case {
    const char* what;
    std::vector<ObservedBlock> blocks;
    uint64_t want;
  };
  // In the unknown-colour row the score 9 must not become the reference: 6 is compared with 5 and
  // counts, whereas against 9 it would not. In the last row the scores 1, 2, 3, 1 give two
  // advances by red blocks, the second of them over another red, and then a fall.
  const Case cases[] = {
      {"advancing red", {block(1, 1, 0, 5, true), block(2, 1, 0, 6, false)}, 1},
      {"red without a predecessor", {block(1, 1, 0, 5, false)}, 0},
      {"red at an equal score", {block(1, 1, 0, 5, true), block(2, 1, 0, 5, false)}, 0},
      {"unknown colour skipped, still compared with the last known",
       {block(1, 1, 0, 5, true), block(2, 1, 0, 9, std::nullopt), block(3, 1, 0, 6, false)},
       1},
      {"unknown score skipped", {block(1, 1, 0, std::nullopt, true), block(2, 1, 0, 6, false)}, 0},
      {"each taken block is the next one's predecessor",
       {block(1, 1, 0, 1, true), block(2, 1, 0, 2, false), block(3, 1, 0, 3, false), block(4, 1, 0, 1, false)},
       2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(anticone::measure(BlockWindow(c.blocks), 18.0).colouring_inconsistencies, c.want) << c.what;
}

// The two blocks at height 3 and the two at height 7 carry different producers, so a sort that
// isn't stable would show up as swapped pairs.
TEST(BlockWindow, SortsByHeightKeepingTheOrderOfEqualHeights) {
  const BlockWindow w({block(7, 1), block(3, 2), block(7, 3), block(3, 4), block(5, 5)});
  std::vector<std::pair<uint64_t, uint8_t>> got;
  // One byte is enough to recover the producer, since the builder fills the whole id with the same
  // value.
  for (const ObservedBlock& b : w.blocks()) got.emplace_back(b.height, b.producer[0]);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint8_t>>{{3, 2}, {3, 4}, {5, 5}, {7, 1}, {7, 3}}));
  EXPECT_EQ(w.distinct_producers(), 5u);
  EXPECT_EQ(BlockWindow({block(1, 9), block(2, 9)}).distinct_producers(), 1u);
  EXPECT_EQ(BlockWindow{}.distinct_producers(), 0u);
}

// Both thresholds belong to the higher phase: 5.0 is already Approaching and 10.0 already
// Critical. Falling to 9.999 leaves Critical at once. NaN and both infinities count as 0, so even
// +infinity reads as Stable.
TEST(Phase, ThresholdsWithoutHysteresis) {
  struct Step {
    double value;
    Phase now, before;
  };
  const Step steps[] = {
      {4.999, Phase::Stable, Phase::Stable},   {5.0, Phase::Approaching, Phase::Stable},
      {10.0, Phase::Critical, Phase::Approaching}, {9.999, Phase::Approaching, Phase::Critical},
      {kNaN, Phase::Stable, Phase::Approaching},   {kInf, Phase::Stable, Phase::Stable},
      {-kInf, Phase::Stable, Phase::Stable},      {1e9, Phase::Critical, Phase::Stable},
  };
  // One tracker runs through all the steps, so the order of the rows matters: each expected
  // "before" is the "now" of the row above it.
  PhaseTracker t;
  for (const Step& s : steps) {
    const auto [now, before] = t.observe(s.value, 5.0, 10.0);
    EXPECT_EQ(now, s.now) << s.value;
    EXPECT_EQ(before, s.before) << s.value;
  }
  EXPECT_EQ(t.observations(), 8u);
  // Only changes of phase count: to Approaching, Critical, back to Approaching, Stable on NaN, and
  // Critical at 1e9. The other three steps stay Stable.
  EXPECT_EQ(t.transitions(), 5u);
  // Non-finite values are kept as 0.
  EXPECT_EQ(t.history()[4], 0.0);
  EXPECT_EQ(t.history()[5], 0.0);
  EXPECT_EQ(t.history()[6], 0.0);
}

TEST(Phase, HistoryIsTrimmedByAQuarterPastItsBound) {
  struct Case {
    size_t observations, length;
    double oldest;
  };
  // Value i at the i-th observation (1-based): the oldest kept tells which were dropped.
  const Case cases[] = {{256, 256, 1}, {257, 193, 65}, {320, 256, 65}, {321, 193, 129}};
  for (const Case& c : cases) {
    PhaseTracker t;
    // The thresholds lie far above any value fed in, so the phase stays Stable and only the
    // trimming is exercised.
    for (size_t i = 1; i <= c.observations; ++i) t.observe(double(i), 5e9, 1e10);
    EXPECT_EQ(t.history().size(), c.length) << c.observations;
    EXPECT_EQ(t.history().front(), c.oldest) << c.observations;
    EXPECT_EQ(t.history().back(), double(c.observations));
  }
}

TEST(Phase, TuningByPhase) {
  EXPECT_EQ(tuning_for(Phase::Stable), (Tuning{250, 1.0, 120}));
  EXPECT_EQ(tuning_for(Phase::Approaching), (Tuning{150, 1.25, 90}));
  EXPECT_EQ(tuning_for(Phase::Critical), (Tuning{50, 1.5, 60}));
}

}  // namespace
}  // namespace vesk_kgauge
