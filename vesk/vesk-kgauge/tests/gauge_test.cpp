// Whole observations: the report's figures, its caveats in their order with their exact
// texts, the enhancement's bounds, whether it is actionable, and inputs that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "vesk_kgauge/gauge.hpp"

namespace vesk_kgauge {
namespace {

using namespace test;
// Most tests start from quiet(), change the few fields that matter, run them through a new KGauge
// and compare the report. A new gauge for each case keeps tracker state from leaking between
// cases; where several observations share one gauge, that carried state is part of what is tested.
// Expected figures rest on the default KGaugeConfig unless a test sets its own, so a changed
// default shows up here as changed texts and bounds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the order of the report, so comparing the result checks both which caveats are present and
// their sequence.
std::vector<std::string_view> codes(const GaugeReport& r) {
  std::vector<std::string_view> out;
  for (const Caveat& c : r.caveats) out.push_back(c.code);
  return out;
}

// The fallback text makes a missing caveat fail as a readable string mismatch.
std::string detail(const GaugeReport& r, std::string_view code) {
  for (const Caveat& c : r.caveats)
    if (c.code == code) return c.detail;
  return "(absent)";
}

// Nothing moves, so the churn is 0 and the product with delta_s is 0, although the rate channel
// reads a full deviation of 1. k_base is therefore present and zero, not absent.
// target_rate_mismatch stays out because the observed rate is 0.
TEST(KGauge, IdenticalSnapshotsReportNoEvidenceWithTheirCaveatsInOrder) {
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(quiet(4, 100, 10));
  // ASSERT stops the test here if the optional is empty; the next line dereferences it.
  ASSERT_TRUE(r.base.k_base);
  EXPECT_EQ(*r.base.k_base, 0.0);
  EXPECT_EQ(r.base.confidence, Confidence::NoEvidence);
  EXPECT_EQ(r.commitment.lambda, 0.0);
  EXPECT_EQ(r.k_enhanced, 0.0);
  EXPECT_FALSE(r.is_actionable());
  // The checks below address the caveats by position, so this order decides which text each one is
  // compared with.
  EXPECT_EQ(codes(r), (std::vector<std::string_view>{"no_evidence", "partial_channels", "lambda_window_limited",
                                                     "f_irrev_unavailable", "enhancement_inert", "dag_vacuous"}));
  // Texts worked out by hand: omega = 1 − e^(−4/5) = 0.5507, multiplier 1 / 0.01.
  EXPECT_EQ(r.caveats[0].detail,
            "nothing moved during the window: no shares, no bytes, no blocks. K = 0 here means 'no data', not "
            "'healthy'.");
  EXPECT_EQ(r.caveats[1].detail,
            "2 of 5 stress channels had no data (rejection_ratio, traffic_asymmetry). K is a lower bound: the "
            "missing channels could only add stress.");
  EXPECT_EQ(r.caveats[2].detail,
            "Lambda_commit = 0.0000 is capped by the measurement window (ceiling 0.0000), not by chain health. It "
            "will sit near this value permanently and inflate K_enhanced by ~100.0x regardless of how settled the "
            "chain is. Use CommitmentBasis::ReferenceDepth for a chain-health reading.");
  EXPECT_EQ(r.caveats[3].detail, "f_irrev not reported: no block window supplied. Window holds 0 blocks, D_reorg = 360.");
  EXPECT_EQ(r.caveats[4].detail,
            "K_base is exactly 0, so Eq. 25 yields K_enhanced = 0 no matter how bad coverage or commitment get "
            "(Omega = 0.551, Lambda = 0.000). The enhancement is multiplicative and cannot flag a partition on an "
            "otherwise-quiet node. Read Omega and Lambda directly instead of relying on K_enhanced here.");
  EXPECT_EQ(r.caveats[5].detail,
            "no blocks observed — DAG shape unknown — DAG-shaped health signals carry no information in this window.");
  // An empty window gives no shape at all, which is distinct from a straight chain and is marked
  // as unavailable.
  EXPECT_EQ(r.anticone.provenance, Provenance::Unavailable);
  EXPECT_EQ(r.anticone.shape, Shape::Unknown);
}

TEST(KGauge, EveryCaveatInItsOrder) {
  // Placeholder size, an advancing red block, one producer, blocks far off the target
  // rate and two channels without data: all but no_evidence and enhancement_inert.
  Observables o;
  // The size of 0 is raised to 1 before use, which is why the text below names n_total = 1.
  o.network_size = {NetworkSizeKind::Placeholder, 0};
  // The fields are positional: the fifth is the peer count (2 to 3), the sixth the local height
  // (100 to 200) and the seventh the network height, left at 0 so that sync_divergence has no
  // data.
  o.previous = {0, 0, 0, 0, 2, 100, 0};
  o.current = {0, 0, 0, 0, 3, 200, 0};
  o.window_secs = 10;
  // The fourth argument advances from 7 to 8 while the last one turns false, which is the
  // contradiction counted once below. Two blocks are also far too few for the bound of 360.
  o.window = BlockWindow({block(199, 1, 0, 7, true), block(200, 1, 0, 8, false)});
  // Churn 0.5 and a rate deviation of 9 keep k_base above 0, which is what leaves
  // enhancement_inert out of the list.
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(o);
  EXPECT_EQ(codes(r), (std::vector<std::string_view>{"partial_channels", "n_total_hardcoded",
                                                     "lambda_window_limited", "f_irrev_unavailable", "dag_vacuous",
                                                     "colouring_inconsistent", "target_rate_mismatch"}));
  // The two missing delta_h channels are named before the delta_s one.
  EXPECT_EQ(detail(r, "partial_channels"),
            "3 of 5 stress channels had no data (rejection_ratio, traffic_asymmetry, sync_divergence). K is a lower "
            "bound: the missing channels could only add stress.");
  // n_total 1 with 3 peers: omega = 1 − e^−3 = 0.9502, correction 1.0498.
  EXPECT_EQ(detail(r, "n_total_hardcoded"),
            "Omega_node used a hardcoded n_total = 1 (paper L11). With 3 peers this reports Omega = 0.950; if the "
            "real network is smaller, coverage is better than shown and the observer correction is inflating K by "
            "1.05x for no reason.");
  // 100 blocks against tau 1800: Lambda = 1 − e^(−1/18) = 0.0540, multiplier 18.5.
  EXPECT_EQ(detail(r, "lambda_window_limited"),
            "Lambda_commit = 0.0540 is capped by the measurement window (ceiling 0.0540), not by chain health. It "
            "will sit near this value permanently and inflate K_enhanced by ~18.5x regardless of how settled the "
            "chain is. Use CommitmentBasis::ReferenceDepth for a chain-health reading.");
  EXPECT_EQ(detail(r, "f_irrev_unavailable"),
            "f_irrev not reported: window is shorter than D_reorg — f_irrev would be 0 by construction, not by "
            "measurement. Window holds 2 blocks, D_reorg = 360.");
  EXPECT_EQ(detail(r, "dag_vacuous"),
            "straight chain: 2 blocks, 0 merge-parents, 1 producer(s) — observed anticone k = 0 — DAG-shaped health "
            "signals carry no information in this window.");
  EXPECT_EQ(detail(r, "colouring_inconsistent"),
            "1 blocks report is_blue = false while their blue_score advances. The chain's own colouring is "
            "self-contradictory; anything derived from it is suspect.");
  // 100 blocks in 10 seconds is 10 per second, ten times the target and beyond the upper ratio of
  // 5.
  EXPECT_EQ(detail(r, "target_rate_mismatch"),
            "observed 10.00 blocks/s against a configured target of 1.00 blocks/s (10.0x). If the chain is healthy, "
            "the target is wrong and the block-rate channel is manufacturing stress.");
  EXPECT_EQ(r.observer.provenance, Provenance::Placeholder);
  EXPECT_TRUE(r.observer.n_total_is_guess);
}

// Walks the ratio across both limits, then takes the window away altogether.
TEST(KGauge, TargetRateMismatchBounds) {
  struct Case {
    uint64_t blocks;  // in a 10 s window, target 1 block/s
    bool raised;
  };
  // The ratios are 0, 0.1, 0.2, 5.0 and 5.1. Zero is exempt, and the exact limits 0.2 and 5.0 do
  // not raise the caveat.
  const Case cases[] = {{0, false}, {1, true}, {2, false}, {50, false}, {51, true}};
  for (const Case& c : cases) {
    Observables o = quiet(1, 100, 10);
    o.current.local_height += c.blocks;
    KGauge g{KGaugeConfig{}};
    EXPECT_EQ(g.observe(o).has_caveat("target_rate_mismatch"), c.raised) << c.blocks;
  }
  // The height jumps by 900, yet a window of 0 seconds gives no rate to compare. The same zero
  // makes tau_secs fall back to 60.
  Observables none = quiet(1, 100, 0);
  none.current.local_height = 1000;
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(none);
  EXPECT_EQ(r.base.tau_secs, 60.0);
  EXPECT_FALSE(r.has_caveat("target_rate_mismatch"));
}

// Pins the edge where the window size exceeds the reorg bound: 360 blocks equal it and are
// refused, 361 pass.
TEST(KGauge, WindowOf360BlocksHasNoFIrrevAnd361Has) {
  for (auto [count, present] : std::initializer_list<std::pair<uint64_t, bool>>{{360, false}, {361, true}}) {
    Observables o = quiet(3, 1000, 10);
    // The start height is 641 for 360 blocks and 640 for 361, so a run of consecutive heights ends
    // at 1000 in both cases.
    o.window = run_of(1000 - count + 1, count);
    KGauge g{KGaugeConfig{}};
    const GaugeReport r = g.observe(o);
    EXPECT_EQ(r.commitment.f_irrev.has_value(), present) << count;
    // The caveat must mirror the optional: exactly one of the two is present.
    EXPECT_EQ(r.has_caveat("f_irrev_unavailable"), !present) << count;
    EXPECT_EQ(r.commitment.window_blocks, count);
  }
}

// Each observe() call stores one value, so the 257th is the first to exceed the limit of 256. A
// quarter, 64 entries, is then dropped: 257 − 64 = 193.
TEST(KGauge, The257thObservationTrimsTheHistoryTo193) {
  KGauge g{KGaugeConfig{}};
  for (int i = 0; i < 256; ++i) g.observe(quiet(2, 10, 1));
  // A full history is not yet trimmed; only going over the limit does that.
  EXPECT_EQ(g.tracker().history().size(), 256u);
  g.observe(quiet(2, 10, 1));
  EXPECT_EQ(g.tracker().history().size(), 193u);
  // The counter covers every call and is not reduced by the trim, so it can differ from the
  // history's size.
  EXPECT_EQ(g.tracker().observations(), 257u);
}

TEST(KGauge, OneProducerAlwaysMakesTheDagVacuous) {
  // A wide DAG by one producer, and a narrow one by two for contrast.
  const std::vector<ObservedBlock> one{block(1, 1, 30), block(2, 1, 0)};
  // Has width and a second producer, so neither the shape test nor the producer test raises the
  // caveat.
  const std::vector<ObservedBlock> two{block(1, 1, 3), block(2, 2, 0)};
  for (auto [blocks, vacuous] :
       std::initializer_list<std::pair<std::vector<ObservedBlock>, bool>>{{one, true}, {two, false}}) {
    Observables o = quiet(3, 10, 5);
    o.window = BlockWindow(blocks);
    KGauge g{KGaugeConfig{}};
    EXPECT_EQ(g.observe(o).has_caveat("dag_vacuous"), vacuous);
  }
}

// Guards the division by the network size: with 0 raised to 1 and no peers, omega stays 0 and the
// correction is 1 + 1 × (1 − 0) = 2.
TEST(KGauge, NetworkSizeZeroCountsAsOne) {
  Observables o = quiet(0, 10, 5);
  o.network_size = {NetworkSizeKind::Known, 0};
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(o);
  EXPECT_EQ(r.observer.n_total, 1.0);
  EXPECT_EQ(r.observer.omega, 0.0);
  EXPECT_EQ(r.observer.correction, 2.0);
  // The provenance follows the kind of the size, not its number, so raising 0 to 1 leaves it
  // Measured.
  EXPECT_EQ(r.observer.provenance, Provenance::Measured);
}

TEST(KGauge, ZeroBaseWithGoodCoverageAndCommitmentIsNotInert) {
  // 2000 blocks in a reference-free window: Lambda = 1 − e^(−2000/1800) > 0.5; 9 of 10
  // nodes seen: Omega > 0.5. The rate sits on target, so K_base is exactly 0.
  Observables o = quiet(9, 1000, 2000);
  // 9 peers of 10 give omega = 1 − e^(−0.9) = 0.593, just over the limit of 0.5.
  o.network_size = {NetworkSizeKind::Known, 10};
  // 2000 new blocks in 2000 seconds match the target of 1 per second and give lambda = 1 −
  // e^(−1.11) = 0.671.
  o.current.local_height = 3000;
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(o);
  ASSERT_TRUE(r.base.k_base);
  EXPECT_EQ(*r.base.k_base, 0.0);
  EXPECT_GE(r.observer.omega, 0.5);
  EXPECT_GE(r.commitment.lambda, 0.5);
  // A zero base is not enough for the caveat: coverage or commitment must also be below 0.5, as
  // there is otherwise no warning sign for the zero to hide.
  EXPECT_FALSE(r.has_caveat("enhancement_inert"));
}

TEST(KGauge, EnhancementIsBoundedByTheFloor) {
  // K_base > 0 and a thin window: the raw product would be 100 × 2 × K, the cap is 100 × K.
  Observables o = quiet(0, 100, 1);
  // Four peers before and none now serve two ends: churn is 1, which makes k_base positive, and
  // omega is 0, which gives the full correction of 2.
  o.previous.peer_count = 4;
  o.current.peer_count = 0;  // churn 1
  // An unchanged height means depth 0, so lambda falls to the floor of 0.01 and the multiplier is
  // 100. It also makes the rate deviation 1, giving delta_s something to multiply.
  o.current.local_height = 100;
  KGauge g{KGaugeConfig{}};
  const GaugeReport r = g.observe(o);
  ASSERT_TRUE(r.base.k_base);
  const double k = *r.base.k_base;
  EXPECT_GT(k, 0.0);
  EXPECT_EQ(r.commitment.commitment_multiplier, 100.0);
  EXPECT_EQ(r.observer.correction, 2.0);
  // Without the cap this would be 200 × K.
  EXPECT_DOUBLE_EQ(r.k_enhanced, k / 0.01);
  EXPECT_EQ(r.phase_driver, PhaseDriver::Base);
  // The phase is expected from k, not from the much larger k_enhanced, because the base figure
  // drives it by default.
  EXPECT_EQ(r.phase, k >= 10 ? Phase::Critical : k >= 5 ? Phase::Approaching : Phase::Stable);
  EXPECT_EQ(r.tuning, tuning_for(r.phase));
}

// Shows that the figure driving the phase also decides which sources count towards the report's
// provenance.
TEST(KGauge, PhaseOnEnhancedTakesTheWorstProvenance) {
  KGaugeConfig cfg;
  cfg.phase_on_enhanced = true;
  Observables o = quiet(2, 100, 10);
  o.current.local_height = 110;
  // Half of four solutions are accepted, a rejection ratio of 0.5. With the new blocks this is
  // evidence, so the report is ruled out by its provenance and not by a lack of confidence.
  o.current.mining_submitted = 4;
  o.current.mining_accepted = 2;
  o.network_size = {NetworkSizeKind::Placeholder, 50};
  KGauge g{cfg};
  const GaugeReport r = g.observe(o);
  EXPECT_EQ(r.phase_driver, PhaseDriver::Enhanced);
  // The base keeps its own grade; only the combined provenance drops to that of the guessed
  // network size.
  EXPECT_EQ(r.base.provenance, Provenance::Derived);
  EXPECT_EQ(r.provenance, Provenance::Placeholder);
  EXPECT_FALSE(r.is_actionable());
  // Confirms that the tracker was fed the enhanced figure when the setting asks for it.
  EXPECT_EQ(g.tracker().history().back(), r.k_enhanced);
}

// Covers each way to be ruled out on its own. The base-driver row sets the inert caveat and still
// expects true, since that caveat counts only when the enhanced figure drives the phase.
TEST(GaugeReport, IsActionableTable) {
  struct Case {
    const char* what;
    Confidence confidence;
    Provenance provenance;
    PhaseDriver driver;
    bool inert;
    bool want;
  };
  const Case cases[] = {
      {"no evidence", Confidence::NoEvidence, Provenance::Derived, PhaseDriver::Base, false, false},
      {"none", Confidence::None, Provenance::Derived, PhaseDriver::Base, false, false},
      {"placeholder", Confidence::Full, Provenance::Placeholder, PhaseDriver::Base, false, false},
      {"unavailable", Confidence::Partial, Provenance::Unavailable, PhaseDriver::Base, false, false},
      {"base driver", Confidence::Partial, Provenance::Protocol, PhaseDriver::Base, true, true},
      {"enhanced, live", Confidence::Full, Provenance::Derived, PhaseDriver::Enhanced, false, true},
      {"enhanced, inert", Confidence::Full, Provenance::Derived, PhaseDriver::Enhanced, true, false},
  };
  for (const Case& c : cases) {
    // Filled by hand instead of observed, so a row can combine fields freely, including pairs that
    // a real observation might not yield.
    GaugeReport r;
    r.base.confidence = c.confidence;
    r.provenance = c.provenance;
    r.phase_driver = c.driver;
    // The detail can stay empty because has_caveat() looks at the code alone.
    if (c.inert) r.caveats.push_back({"enhancement_inert", ""});
    EXPECT_EQ(r.is_actionable(), c.want) << c.what;
  }
}

// Feeds one bad setting at a time through the whole gauge and checks that every figure stays
// finite. Some optionals may be empty as a result, which is the accepted way to report a figure
// that cannot be computed.
TEST(KGauge, NonFiniteInputsNeverReachTheTrackerOrTheEnhancement) {
  struct Case {
    const char* what;
    // The figures in each row follow this order. A row departs from the usable set 10, 18, 1, 100,
    // 1, 1e-6, 0.01, 5 in one place only, so a failure points to one input.
    double window_secs, kappa, target, factor, coefficient, epsilon, floor, approaching;
  };
  // The two tiny values are finite and positive, so they pass the guards and overflow only on
  // division. A window of 1e-320 leaves the rate channel and k_base empty; a target of 1e-310
  // empties only the rate channel, and sync_divergence still carries delta_s.
  const Case cases[] = {
      {"NaN window", kNaN, 18, 1, 100, 1, 1e-6, 0.01, 5},
      {"infinite window", kInf, 18, 1, 100, 1, 1e-6, 0.01, 5},
      {"negative infinite window", -kInf, 18, 1, 100, 1, 1e-6, 0.01, 5},
      {"window below the smallest quotient", 1e-320, 18, 1, 100, 1, 1e-6, 0.01, 5},
      {"NaN kappa", 10, kNaN, 1, 100, 1, 1e-6, 0.01, 5},
      {"infinite kappa", 10, kInf, 1, 100, 1, 1e-6, 0.01, 5},
      {"NaN target", 10, 18, kNaN, 100, 1, 1e-6, 0.01, 5},
      {"infinite target", 10, 18, kInf, 100, 1, 1e-6, 0.01, 5},
      {"tiny target", 10, 18, 1e-310, 100, 1, 1e-6, 0.01, 5},
      {"NaN depth factor", 10, 18, 1, kNaN, 1, 1e-6, 0.01, 5},
      {"infinite coefficient", 10, 18, 1, 100, kInf, 1e-6, 0.01, 5},
      {"NaN coefficient", 10, 18, 1, 100, kNaN, 1e-6, 0.01, 5},
      {"NaN epsilon", 10, 18, 1, 100, 1, kNaN, 0.01, 5},
      {"NaN floor", 10, 18, 1, 100, 1, 1e-6, kNaN, 5},
      {"NaN thresholds", 10, 18, 1, 100, 1, 1e-6, 0.01, kNaN},
  };
  for (const Case& c : cases) {
    KGaugeConfig cfg;
    cfg.kappa = c.kappa;
    cfg.target_block_rate = c.target;
    cfg.commit_depth_factor = c.factor;
    cfg.observer_coefficient = c.coefficient;
    cfg.reorg_epsilon = c.epsilon;
    cfg.lambda_floor = c.floor;
    cfg.approaching_threshold = c.approaching;
    Observables o;
    o.network_size = {NetworkSizeKind::Estimated, 3};
    // Together with the next line: 10 solutions submitted and 7 accepted, 2 to 3 peers, 40 new
    // blocks, and a network height 5 above the local one. Every channel has data, so a value that
    // is absent comes from the bad setting.
    o.previous = {10, 5, 1000, 2000, 2, 50, 60};
    // The largest possible counter checks that the byte sums, formed as doubles, do not wrap
    // around.
    o.current = {20, 12, UINT64_MAX, 2500, 3, 90, 95};
    o.window_secs = c.window_secs;
    o.kappa = c.kappa;
    o.window = BlockWindow({block(89, 1, 2, 40, true), block(90, 2, 1, 41, false)});
    KGauge g{cfg};
    // Repeating the call also runs the tracker with a history and a previous phase already in
    // place.
    for (int i = 0; i < 3; ++i) {
      const GaugeReport r = g.observe(o);
      // An empty k_base is allowed; only a present one must be finite.
      if (r.base.k_base) {
        EXPECT_TRUE(std::isfinite(*r.base.k_base)) << c.what;
      }
      for (const Aggregate* a : {&r.base.delta_h, &r.base.delta_s})
        for (const Channel& ch : a->channels)
          if (ch.value) {
            EXPECT_TRUE(std::isfinite(*ch.value) && *ch.value >= 0) << c.what << " " << ch.name;
          }
      EXPECT_TRUE(std::isfinite(r.k_enhanced)) << c.what;
      EXPECT_TRUE(std::isfinite(r.observer.correction)) << c.what;
      EXPECT_TRUE(std::isfinite(r.commitment.commitment_multiplier)) << c.what;
      // The last history entry is the value that drove the phase, as it was stored.
      EXPECT_TRUE(std::isfinite(g.tracker().history().back())) << c.what;
      // Present when kappa or epsilon is unusable: the bound is then 0, the two blocks exceed it,
      // and the one below the tip counts as deep, giving 1/2.
      if (r.commitment.f_irrev) {
        EXPECT_TRUE(std::isfinite(*r.commitment.f_irrev)) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace vesk_kgauge
