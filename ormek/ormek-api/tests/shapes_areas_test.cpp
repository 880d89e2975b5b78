// Court views, the gauge's ready answer, and the nation, cover-contract, stablecoin and
// artifact answers: byte for byte against their fixtures (held to each shape's member
// rules by shapes_check.py) and the edge cases of those answers, clock fixed.
#include <gtest/gtest.h>

#include <limits>

#include "ormek_api/shapes/artifact.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/shapes/court.hpp"
#include "ormek_api/shapes/envelope.hpp"
#include "ormek_api/shapes/gauge.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "shapes_fixtures.hpp"

namespace ormek_api::shapes {
namespace {

using fixtures::Fixture;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------- court

CourtStatus court_status_fresh() {
  CourtStatus s;
  s.constitution_version = 1;
  s.constitution_hash = "c0";
  s.articles = 12;
  s.court_root = "00";
  s.docket_head = "00";
  s.docket_root = "00";
  s.court_pubkey = "pk";
  s.archive_capacity = 4096;
  return s;
}

CourtStatus court_status_busy() {
  CourtStatus s = court_status_fresh();
  s.docket_entries = 3;
  s.bench_size = 5;
  s.live_precedents = 1;
  s.open_cases = 2;
  s.seal = SealKeySource::Operator;
  s.archive_from = 10;
  s.archive_to = 19;
  s.archive_blocks = 9;
  s.archive_gaps = 1;
  s.archive_empty_blocks = 4;
  s.packets_held = 1;
  s.named_seats = 2;
  s.derived_seats = 3;
  s.honoured = {"Ridderkorset: w1"};
  return s;
}

DocketView docket() {
  DocketView d;
  d.total = 2;
  d.head = "ab";
  d.root = "cd";
  d.chain_verified = true;
  // Counted out of order; written ascending.
  d.histogram["RulingIssued"] = 1;
  d.histogram["CaseFiled"] = 1;
  d.histogram["AppealFiled"] = 0;
  d.entries.push_back({0, 7, "CaseFiled", "01",
                       {R"({"kind":"CaseFiled","case":[1],"plaintiff":[2],"defendant":null,"article":"FailLoud","claim":"c"})"}});
  d.entries.push_back({1, 8, "RulingIssued", "02",
                       {R"({"kind":"RulingIssued","case":[1],"ruling":[3],"verdict":"Upheld","article":"FailLoud","votes_for":3,"votes_against":0,"cites":[]})"}});
  return d;
}

BenchView bench() {
  BenchView b;
  b.size = 2;
  b.chief = "w1";
  b.members.push_back({"w1", "ChiefJustice", true, {"BarAdmitted", "Course:Evidence"}, 4, 3, 1, 7500});
  b.members.push_back({"w2", "Clerk", false, {}, 0, 0, 0, 0});
  b.bench_root = "be";
  return b;
}

VerifyView verify(bool empty) {
  VerifyView v;
  v.valid = empty;
  if (!empty) v.error = "record 0: leaf does not match";
  v.order_id = "0d";
  v.records = empty ? 0 : 2;
  v.attest_empty(empty);
  v.records_proven = empty ? 0 : 1;
  v.fields_recomputed = 3;
  v.fields_attested = 1;
  v.heights_checked = 2;
  v.heights_unknown = empty ? std::vector<uint64_t>{} : std::vector<uint64_t>{5, 9};
  v.court_pubkey = "pk";
  v.constitution_hash = "c0";
  v.seal = "derived";
  return v;
}

std::vector<Fixture> court_fixtures() {
  return {
      {"CourtStatus.fresh", [] { return to_json_text(court_status_fresh()); }},
      {"CourtStatus.busy", [] { return to_json_text(court_status_busy()); }},
      {"ConstitutionView.two",
       [] {
         return to_json_text(ConstitutionView{
             1, "c0", {{"I", "PrivacyByDefault", "Privacy is the default."}, {"II", "NoDisclosureWithoutOrder", "No \"order\", no disclosure."}}});
       }},
      {"DocketView.two", [] { return to_json_text(docket()); }},
      {"DocketView.empty", [] { return to_json_text(DocketView{0, "00", "00", true, {}, {}}); }},
      {"BenchView.seated", [] { return to_json_text(bench()); }},
      {"BenchView.no_chief", [] { return to_json_text(BenchView{0, std::nullopt, {}, "00"}); }},
      {"PrecedentView.standing", [] { return to_json_text(PrecedentView{"r1", "Minimization", "h", 40, true, {}}); }},
      {"PrecedentView.overruled",
       [] { return to_json_text(PrecedentView{"r1", "Minimization", "h", 40, false, "r2"}); }},
      {"RootsView.gap",
       [] {
         RootsView r;
         r.node = "12D3KooW";
         r.archive_from = 10;
         r.archive_to = 12;
         r.roots = {{10, "aa", 2}, {12, "00", 0}};
         r.missing = {11};
         return to_json_text(r);
       }},
      {"RootsView.empty", [] { return to_json_text(RootsView{"n", {}, {}, {}, {}}); }},
      {"VerifyView.failed", [] { return to_json_text(verify(false)); }},
      {"VerifyView.attested_empty", [] { return to_json_text(verify(true)); }},
      {"PacketLink.order",
       [] {
         return to_json_text(PacketLink{"pr", "0d", "/v1/court/packet/pr?t=1", "/v1/court/packet/pr.csv",
                                        "/v1/court/packet/pr/verify", 2, false, 3, true, 1700003600, 3600, 10, 20,
                                        "Tax", "pk", "c0", "share links are bearer capabilities"});
       }},
      {"ApiResponse.precedents",
       [] {
         auto r = ApiResponse<std::vector<PrecedentView>>::success({PrecedentView{"r1", "FailLoud", "h", 1, true, {}}}, 0);
         return envelope_text<vesk_codec::List<vesk_codec::Nested>>(r);
       }},
  };
}

TEST(ShapesAreas, CourtAnswersMatchTheirFixtures) { fixtures::expect_fixtures(court_fixtures()); }

TEST(ShapesAreas, CourtViewEdgeCases) {
  // The histogram lists its kinds ascending whatever order they were counted in; the
  // court event is carried as its own codec wrote it.
  const std::string d = to_json_text(docket());
  EXPECT_NE(d.find(R"("histogram":{"AppealFiled":0,"CaseFiled":1,"RulingIssued":1})"), std::string::npos) << d;
  EXPECT_NE(d.find(R"("defendant":null,"article":"FailLoud")"), std::string::npos) << d;

  // attested_empty_note: null unless the packet attests an empty result; then the fixed text.
  const std::string failed = to_json_text(verify(false));
  EXPECT_NE(failed.find(R"("attested_empty":false,"attested_empty_note":null,)"), std::string::npos) << failed;
  const std::string empty = to_json_text(verify(true));
  EXPECT_NE(empty.find(R"("error":null,)"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\"attested_empty\":true,\"attested_empty_note\":\"This packet discloses ZERO records. "
                       "`valid: true` means the court's seal over an empty result is genuine and bound to this "
                       "order \xE2\x80\x94 not that any record was checked.\","),
            std::string::npos)
      << empty;
  VerifyView again = verify(true);
  again.attest_empty(false);
  EXPECT_EQ(to_json_text(again).find("ZERO"), std::string::npos);

  // An empty archive: both bounds present as null; the four notes always, in order.
  const std::string s = to_json_text(court_status_fresh());
  EXPECT_NE(s.find(R"("seal":"derived","archive_from":null,"archive_to":null,)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("honoured":[],"committed_on_chain":false,"notes":["court_root is computed)"), std::string::npos)
      << s;
  EXPECT_NE(s.find(R"(Cross-check agreement counts only on heights where events > 0."]})"), std::string::npos) << s;
  EXPECT_NE(to_json_text(court_status_busy()).find(R"("seal":"operator")"), std::string::npos);

  // Precedents travel as an array in the envelope.
  auto none = ApiResponse<std::vector<PrecedentView>>::success({}, 5);
  EXPECT_EQ(envelope_text<vesk_codec::List<vesk_codec::Nested>>(none), R"({"ok":true,"data":[],"ts":5})");
  EXPECT_EQ(to_json_text(RootsView{"n", {}, {}, {}, {}}),
            R"({"node":"n","archive_from":null,"archive_to":null,"roots":[],"missing":[],"note":"Each root is what )"
            R"(THIS node committed at that height. Ask a second, independently-operated node the same question and )"
            R"(compare; agreement across operators is the cross-check. It is not BFT while n < 4."})");
}

// ---------------------------------------------------------------------------- gauge

GaugeReady gauge(bool sparse) {
  GaugeReady g;
  g.k_enhanced = sparse ? kNaN : 18.5;
  g.driving_value = sparse ? kInf : 0.75;
  g.actionable = !sparse;
  GaugeReport& r = g.report;
  if (!sparse) r.base.k_base = 16.0;
  r.base.delta_h.name = "delta_h";
  r.base.delta_h.channels.push_back({"propagation", sparse ? std::nullopt : std::optional<double>(0.125),
                                     Provenance::Measured, "p95 of gossip arrival"});
  r.base.delta_h.channels.push_back({"vdf", std::nullopt, Provenance::Unavailable, ""});
  r.base.delta_s.name = "delta_s";
  r.base.tau_secs = 1.0;
  r.base.confidence = sparse ? Confidence::NoEvidence : Confidence::Partial;
  r.base.provenance = Provenance::Derived;
  r.observer = {0.5, 3, 1e16, 1.5e-7, Provenance::Placeholder, true};
  r.commitment.d_commit = 6;
  if (sparse) r.commitment.basis = basis::WindowBase{};
  else r.commitment.basis = basis::ReferenceDepth{64};
  r.commitment.lambda = 0.25;
  r.commitment.lambda_clamped = 0.25;
  r.commitment.commitment_multiplier = 2.0;
  r.commitment.lambda_ceiling = 1.0;
  if (!sparse) r.commitment.f_irrev = 0.999;
  r.commitment.f_irrev_note = sparse ? "no window" : "";
  r.commitment.reorg_depth_bound = 3;
  r.commitment.window_blocks = 64;
  r.commitment.provenance = Provenance::Protocol;
  r.anticone = {2, 0.5, 0.125, 1.0, sparse ? DagShape::Unknown : DagShape::NarrowDag, 3, 0, 64, Provenance::Measured};
  r.k_enhanced = sparse ? kNaN : 18.5;
  r.phase_driver = sparse ? PhaseDriver::Base : PhaseDriver::Enhanced;
  r.phase = sparse ? GaugePhase::Stable : GaugePhase::Critical;
  r.previous_phase = GaugePhase::Approaching;
  r.tuning = {4, 1.5, 30};
  r.provenance = Provenance::Derived;
  if (sparse) r.caveats.push_back({"few_samples", "two samples only"});
  GaugeObservables& o = g.observables;
  o.previous = {1, 1, 100, 200, 3, 10, 12};
  o.current = {5, 4, 1000, 2000, 4, 14, 15};
  o.window_secs = 30.0;
  if (!sparse) {
    Hash32 p;
    p.fill(9);
    o.window.blocks.push_back({14, p, 1, 40, true});
    o.window.blocks.push_back({14, p, 0, std::nullopt, std::nullopt});
  }
  o.network_size = {sparse ? NetworkSizeKind::Placeholder : NetworkSizeKind::Estimated, sparse ? 0u : 12u};
  o.kappa = 0.125;
  if (!sparse) g.reject_reasons = {{"stale", 2}, {"bad vdf", 1}};
  g.ts_ms = sparse ? 0 : 1700000000000;
  return g;
}

std::vector<Fixture> gauge_fixtures() {
  return {
      {"GaugeReady.full", [] { return value_text(gauge_ready(gauge(false))); }},
      {"GaugeReady.sparse", [] { return value_text(gauge_ready(gauge(true))); }},
  };
}

TEST(ShapesAreas, GaugeAnswersMatchTheirFixtures) { fixtures::expect_fixtures(gauge_fixtures()); }

TEST(ShapesAreas, GaugeReportEdgeCases) {
  const std::string full = value_text(gauge_ready(gauge(false)));
  const std::string sparse = value_text(gauge_ready(gauge(true)));
  // Top level sorted, ok and ready both true.
  EXPECT_EQ(full.rfind(R"({"actionable":true,"driving_value":0.75,"k_enhanced":18.5,"observables":{)", 0), 0u) << full;
  EXPECT_NE(full.find(R"("ok":true,"ready":true,"reject_reasons":[["stale",2],["bad vdf",1]],"report":{)"),
            std::string::npos);
  EXPECT_TRUE(full.ends_with(R"(},"ts_ms":1700000000000})")) << full;
  // `base` with its keys sorted, not in declaration order.
  EXPECT_NE(full.find(R"("base":{"confidence":"partial","delta_h":{"channels":[{"name":"propagation","note":)"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"(,"k_base":16.0,"provenance":"derived","tau_secs":1.0},)"), std::string::npos) << full;
  // A reference-depth basis carries `arg`; the other bases only `basis`.
  EXPECT_NE(full.find(R"("basis":{"arg":64,"basis":"reference_depth"})"), std::string::npos) << full;
  EXPECT_NE(sparse.find(R"("basis":{"basis":"window_base"})"), std::string::npos) << sparse;
  basis::ChainTip tip;
  GaugeReady g = gauge(true);
  g.report.commitment.basis = tip;
  EXPECT_NE(value_text(gauge_ready(g)).find(R"("basis":{"basis":"chain_tip"})"), std::string::npos);
  // Values that are absent or not finite are null; whole floats keep ".0"; exponents signed.
  EXPECT_EQ(sparse.rfind(R"({"actionable":false,"driving_value":null,"k_enhanced":null,)", 0), 0u) << sparse;
  EXPECT_NE(sparse.find(R"("f_irrev":null,)"), std::string::npos);
  EXPECT_NE(sparse.find(R"("k_base":null,)"), std::string::npos);
  EXPECT_NE(sparse.find(R"("name":"propagation","note":"p95 of gossip arrival","provenance":"measured","value":null})"),
            std::string::npos)
      << sparse;
  EXPECT_NE(full.find(R"("correction":1.5e-7,"n_peers":3,"n_total":1e+16,"n_total_is_guess":true,"omega":0.5,)"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"({"blue_score":null,"height":14,"is_blue":null,"merge_parent_count":0,"producer":[9,)"),
            std::string::npos);
  EXPECT_NE(sparse.find(R"("network_size":{"kind":"placeholder","n":0})"), std::string::npos);
  EXPECT_NE(sparse.find(R"("reject_reasons":[],)"), std::string::npos);
  EXPECT_NE(sparse.find(R"("window":{"blocks":[]},"window_secs":30.0})"), std::string::npos) << sparse;
}

// --------------------------------------------------- nation, cover, stablecoin, artifact

std::vector<Fixture> area_fixtures() {
  return {
      {"NationStatusResponse.active",
       [] {
         NationStatusResponse n;
         n.active = true;
         n.activation_height = 100;
         n.height = 150;
         n.treasury_glyphs = "340282366920938463463374607431768211455";
         n.treasury_wallet = "tw";
         n.stipend_glyphs = "0";
         n.stipend_usd_e8 = "2500000000";
         n.oracle_price_usd_e8 = "12345678";
         n.oracle_price_height = 149;
         n.oracle_price_fresh = true;
         n.oracle_feeder = "fd";
         n.usds_live_height = 120;
         n.claim_interval_blocks = 8640;
         n.welfare_bps = 200;
         n.authority_wallet = "aw";
         return to_json_text(n);
       }},
      {"NationStatusResponse.dormant",
       [] {
         NationStatusResponse n;
         n.treasury_glyphs = n.stipend_glyphs = n.stipend_usd_e8 = n.oracle_price_usd_e8 = "0";
         return to_json_text(n);
       }},
      {"CitizenResponse.claimable", [] { return to_json_text(CitizenResponse{"w", true, 10, 20, true}); }},
      {"CitizenResponse.stranger", [] { return to_json_text(CitizenResponse{"w", false, 0, 0, false}); }},
      {"TalusStatusResponse.one_policy",
       [] {
         TalusStatusResponse t;
         t.symbol = "TALUS";
         t.name = "Talus cover";
         t.token = "tk";
         t.contract = "ct";
         t.decimals = 8;
         t.live = true;
         t.bootstrapped = true;
         t.owner = "o";
         t.intended_owner = "o";
         t.fee_bps = 30;
         t.total_supply = "1000";
         t.circulating = "900";
         t.reflect_pool = "100";
         t.pool_balance = "50";
         t.pool_shares = "50";
         t.nav_per_share_e10 = "10000000000";
         t.unstake_cooldown_blocks = 100;
         t.min_premium_bps = 50;
         t.policies.push_back({1, "h", "500", 20260101, 20261231, false});
         t.trigger = "earth.k_resid above 3.0";
         t.calls = {"bootstrap", "transfer", "settle"};
         return to_json_text(t);
       }},
      {"TalusStatusResponse.unbooted",
       [] {
         TalusStatusResponse t;
         t.total_supply = t.circulating = t.reflect_pool = t.pool_balance = t.pool_shares = t.nav_per_share_e10 = "0";
         return to_json_text(t);
       }},
      {"TalusPolicyResponse.claimed", [] { return to_json_text(TalusPolicyResponse{7, "h", "1", 1, 2, true}); }},
      {"UsdsStatusResponse.live",
       [] {
         return to_json_text(UsdsStatusResponse{"1.00000000", 90, true, 600, "fd", "5000", "4000", 15000, 100, 50,
                                                true, 8, 50, 10, "vw", "tid"});
       }},
      {"UsdsStatusResponse.before_live",
       [] {
         UsdsStatusResponse u;
         u.price = "0";
         u.vault_ormek = u.usds_supply = "0";
         return to_json_text(u);
       }},
      {"UsdsBridgeStatusResponse.unset", [] { return to_json_text(UsdsBridgeStatusResponse{"v", "0", {}, {}, false, 0, "environment"}); }},
      {"UsdsBridgeStatusResponse.set", [] { return to_json_text(UsdsBridgeStatusResponse{"v", "9", "r", "a", true, 4, "file"}); }},
      {"RootResponse.store",
       [] {
         return to_json_text(RootResponse{"mr", 2, "node", 4096, 1 << 30, 1 << 24, 10000, true, "on", "ed25519"});
       }},
      {"LsResponse.empty", [] { return to_json_text(LsResponse{{}, "00", 0, false}); }},
      {"LsResponse.two",
       [] { return to_json_text(LsResponse{{{"a", "1.0.0", "h1", "p", 1}, {"b", "0.2.1", "h2", "p", 2}}, "mr", 300, true}); }},
      {"StatResponse.present",
       [] { return to_json_text(StatResponse{{"a", "1.0.0", "h1", "p", 1}, "fp", "sg", "ed25519", 6, true}); }},
      {"CatResponse.base64", [] { return to_json_text(CatResponse{"n", "1.0.0", "h", {}, "AAE=", 2, "shards", true}); }},
      {"RecoverOutcome.one_withheld",
       [] { return to_json_text(RecoverOutcome{"a", 4, 6, 6, 4, 2, 1000, "h", true}); }},
      {"PutOutcome.new",
       [] {
         return to_json_text(PutOutcome{"a", "1.0.0", "h", "smr", 6, 1000, false, "p", "sg", "ed25519", "fp", "mr", 3});
       }},
  };
}

TEST(ShapesAreas, NationCoverStablecoinArtifactMatchTheirFixtures) { fixtures::expect_fixtures(area_fixtures()); }

TEST(ShapesAreas, NationAndGaugeFeedEdgeCases) {
  // The fixed texts come with a default answer.
  const std::string n = to_json_text(NationStatusResponse{});
  EXPECT_NE(n.find(R"("payout_asset":"USDS",)"), std::string::npos);
  EXPECT_NE(n.find(R"("financed_by":"mining dev-fee carve (200 of the 750-bps dev fee; master nets 550), paid out as )"
                   R"(USDS; TEV/TEVUSD welfare runs on Corvane Graph"})"),
            std::string::npos)
      << n;
  // live_height is a string beside the numeric height; max_age_blocks fixed.
  GaugeStatusResponse g;
  g.height = 7;
  g.live_height = 18446744073709551615ull;
  EXPECT_EQ(to_json_text(g).rfind(R"({"height":7,"live_height":"18446744073709551615","live":false,"max_age_blocks":3000000,)", 0),
            0u);
  // A reading whose float is not finite keeps its digits in value_e6.
  GaugeFeedResponse f{"bio.ppm", "f", kInf, "-9223372036854775808", 1, 2, 3, std::nullopt, true};
  EXPECT_EQ(to_json_text(f),
            R"({"name":"bio.ppm","feed":"f","value":null,"value_e6":"-9223372036854775808","reading_date":1,)"
            R"("height":2,"nonce":3,"attest_blake3":null,"fresh":true})");
  // A cover with no policies and no calls still writes both arrays.
  const std::string t = to_json_text(TalusStatusResponse{});
  EXPECT_NE(t.find(R"("policies":[],"trigger":"","calls":[]})"), std::string::npos) << t;
}

}  // namespace
}  // namespace ormek_api::shapes
