#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "ormek_top_views/integrity_ui.hpp"
#include "node_fake.hpp"
#include "panels_support.hpp"
#include "stand_in.hpp"

namespace {

using namespace ormek_top::integrity_ui;
using namespace std::chrono_literals;

// Two different roots of valid form: 64 hex digits, which read_integrity insists on.
const std::string kRootA(64, 'a'), kRootB(64, 'b');

// Fills in the root and the height; the activation height, the counts and the header flag stay at
// zero and false.
PoolReading pr(const std::string& root, uint64_t h) { return PoolReading{root, h, 0, 0, 0, false}; }

// A local chain of given settled and stored hashes.
struct FakeChain {
  // Ordered maps, so the last entry is the highest height, which serves as the tip.
  std::map<uint64_t, std::string> settled, store;
  // Keeps no store apart from an empty one: store_best gives nullopt for the first and 0 for the
  // second.
  bool has_store = true;
  // The callbacks hold this and read the maps when called, so the FakeChain must outlive the
  // LocalChain, and later edits to the maps are seen.
  LocalChain chain() const {
    LocalChain c;
    c.settled_top = [this] { return settled.empty() ? 0 : settled.rbegin()->first; };
    c.settled_hash = [this](uint64_t h) -> std::optional<std::string> {
      auto it = settled.find(h);
      return it == settled.end() ? std::nullopt : std::optional(it->second);
    };
    c.store_best = [this]() -> std::optional<uint64_t> {
      if (!has_store) return std::nullopt;
      return store.empty() ? 0 : store.rbegin()->first;
    };
    c.store_hash = [this](uint64_t h) -> std::optional<std::string> {
      auto it = store.find(h);
      return it == store.end() ? std::nullopt : std::optional(it->second);
    };
    // The store's walk: asked for rising heights only, never below its first.
    c.store_walk = [this](uint64_t first) -> std::function<std::optional<std::string>(uint64_t)> {
      // Each walk has its own next, the lowest height it may still be asked for. After first = 5
      // and a request for 8, a request for 7 is reported as a failure; skipping heights is
      // allowed.
      return [this, next = first](uint64_t h) mutable -> std::optional<std::string> {
        if (h < next) ADD_FAILURE() << "height " << h << " asked of a walk at " << next;
        next = h + 1;
        auto it = store.find(h);
        return it == store.end() ? std::nullopt : std::optional(it->second);
      };
    };
    return c;
  }
};

// Both ends are included, and from above to gives an empty map. to must be below the largest
// uint64_t, or the loop would not end.
HashMap heights(uint64_t from, uint64_t to, const std::string& hash = "ab") {
  HashMap m;
  for (uint64_t h = from; h <= to; ++h) m[h] = hash;
  return m;
}

// One state and one fake chain used over several passes, so a test can check what carries over.
// Times are offsets from t0, which makes ages and rates exact.
struct Pass {
  std::mutex mu;
  IntegrityState st;
  FakeChain local;
  const Instant t0 = Instant{} + 1000s;
  // The answers are positional: certified height, the reference node's recent hashes, the
  // monitor's lists, then the pool reading that drives the rate. nullopt means that source gave no
  // answer.
  void run(const PassAnswers& a, std::chrono::seconds at = 0s) { run_pass(mu, st, a, local.chain(), t0 + at); }
};

TEST(IntegrityReaders, Recent) {
  struct Case {
    const char* body;
    std::optional<HashMap> want;
  } cases[] = {
      {R"({"data":[{"height":5,"hash":"ABcd"}]})", HashMap{{5, "abcd"}}},
      {R"({"data":{"blocks":[{"height":5,"hash":[1,2,255]},{"height":6,"hash":[1,"x",3]}]}})", HashMap{{5, "0102ff"}, {6, "0103"}}},
      {R"([{"height":5,"hash":"a"},{"height":5,"hash":"b"},{"height":6,"hash":7}])", HashMap{{5, "b"}}},
      {R"({"blocks":[]})", HashMap{}},
      {R"({"data":[{"height":5,"hash":"a"},{"hash":"b"}]})", std::nullopt},
      {R"({"data":[{"height":5.0,"hash":"a"}]})", std::nullopt},
      {R"({"data":[{"height":-5,"hash":"a"}]})", std::nullopt},
      {R"({"data":[{"height":18446744073709551616,"hash":"a"}]})", std::nullopt},
      {R"({"data":[{"height":5}]})", std::nullopt},
      {R"({"data":{"blocks":{}}})", std::nullopt},
      {"not json", std::nullopt},
  };
  // An empty list is an answer and gives an empty map, while one entry without a valid height or
  // without a hash voids the whole reply. A hash of an unusable type drops just its own entry, and
  // for a repeated height the last one wins.
  for (const auto& c : cases) EXPECT_EQ(read_recent(c.body), c.want) << c.body;
}

TEST(IntegrityReaders, CertificateAndPool) {
  EXPECT_EQ(read_certified(R"({"data":{"height":9}})"), 9u);
  // The outer height is a string, not a number, so the one inside the certificate is used.
  EXPECT_EQ(read_certified(R"({"data":{"height":"9","certificate":{"height":7}}})"), 7u);
  EXPECT_EQ(read_certified(R"({"height":18446744073709551615})"), UINT64_MAX);
  // 1e3 is a whole number in value but written as a floating-point one, and is refused.
  EXPECT_EQ(read_certified(R"({"data":{"height":1e3}})"), std::nullopt);

  const std::string upper(64, 'A');
  // The raw string is split to splice in the root. applied_height is present, so 12 is expected
  // and not the 99 in height; the capitals in the root come back in lower case.
  auto p = read_integrity(R"({"data":{"roots":{"shielded_pool_root":")" + upper +
                          R"("},"applied_height":12,"height":99,"shielded_pool_root_in_header":true,)"
                          R"("shielded_pool_root_activation_height":50,"shielded":{"notes":3,"nullifiers":2}}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PoolReading{std::string(64, 'a'), 12, 50, 3, 2, true}));
  // Without applied_height the plain height is used, and the missing optional fields read as zero
  // and false.
  p = read_integrity(R"({"roots":{"shielded_pool_root":")" + kRootB + R"("},"height":4})");
  EXPECT_EQ(p, (PoolReading{kRootB, 4, 0, 0, 0, false}));
  // Three ways to lose the reading: a root of 63 digits, a root with a character that is not hex,
  // and no height at all.
  for (const std::string& bad : {R"({"roots":{"shielded_pool_root":")" + kRootB.substr(1) + R"("},"height":4})",
                                R"({"roots":{"shielded_pool_root":")" + std::string(64, 'g') + R"("},"height":4})",
                                R"({"roots":{"shielded_pool_root":")" + kRootB + R"("}})"})
    EXPECT_EQ(read_integrity(bad), std::nullopt) << bad;
}

TEST(IntegrityReaders, MonitorBounds) {
  auto m = read_monitor(R"({"data":{"spine_hashes":{}},"spine_hashes":{"b":[[1,"X"],[2],["3","y"],[4,"z",9],[4,"w"]],"a":7}})");
  ASSERT_TRUE(m);
  // Malformed pairs are dropped one by one: [2] has no hash and "3" is not a number. Node a has no
  // list at all but stays, with an empty map.
  EXPECT_EQ(*m, (Monitor{{"a", {}}, {"b", {{1, "x"}, {4, "w"}}}}));
  // The lists count at the top level; under data they are not looked for.
  EXPECT_EQ(read_monitor(R"({"data":{"spine_hashes":{}}})"), std::nullopt);
  EXPECT_EQ(read_monitor(R"({"spine_hashes":[]})"), std::nullopt);

  // 300 nodes: the first 256 by name; 70,000 heights: the newest 65,536; long names cut.
  std::string body = R"({"spine_hashes":{)";
  for (int i = 0; i < 300; ++i) {
    char name[16];
    // Padding to three digits makes name order equal number order, so the first 256 names are n000
    // to n255.
    std::snprintf(name, sizeof name, "n%03d", i);
    body += std::string("\"") + name + "\":[[1,\"a\"]],";
  }
  // Removes the comma after the last node, which JSON does not allow.
  body.pop_back();
  body += "}}";
  m = read_monitor(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), kMaxMonitorNodes);
  EXPECT_EQ(m->rbegin()->first, "n255");
  EXPECT_EQ(m->rbegin()->second, (HashMap{{1, "a"}}));
  std::string many = R"({"spine_hashes":{")" + std::string(300, 'q') + R"(":[)";
  for (int h = 1; h <= 70000; ++h) many += "[" + std::to_string(h) + ",\"a\"],";
  // Turns the last comma into the bracket that closes the list.
  many.back() = ']';
  many += "}}";
  m = read_monitor(many);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin()->first, std::string(256, 'q'));
  EXPECT_EQ(m->begin()->second.size(), kMaxHeightsPerNode);
  // The newest 65,536 of 70,000 heights begin at 70000 - 65536 + 1 = 4465.
  EXPECT_EQ(m->begin()->second.begin()->first, 70000u - kMaxHeightsPerNode + 1);
}

TEST(IntegrityCompare, NetworkView) {
  struct Case {
    Monitor m;
    std::optional<NetworkView> want;
  } cases[] = {
      {{{"a", {{5, "x"}, {6, "x"}}}, {"b", {{5, "x"}}}, {"c", {{5, "y"}, {7, "q"}}}}, NetworkView{5, 2, 3}},
      {{{"a", {{5, "x"}}}, {"b", {{5, "y"}}}}, NetworkView{5, 1, 2}},
      {{{"a", {{5, "x"}}}, {"b", {{5, "y"}}}, {"epsilon", {{5, "X"}}}}, NetworkView{5, 2, 3}},
      {{{"a", {{5, "x"}}}, {"b", {{6, "x"}}}}, std::nullopt},
      {{{"a", {}}, {"b", {{6, "x"}}}}, std::nullopt},
      {{}, std::nullopt},
  };
  // In the first row 5 is the highest height that a, b and c all hold; two of them have x there,
  // hence 2 of 3. Nodes with no height in common give no view, as with 5 against 6. Capitals do
  // not matter: X counts as x.
  for (const auto& c : cases) EXPECT_EQ(network_view(c.m), c.want);
  // The tie goes to the greater text: "y" is the reference, so only b agrees.
  Monitor tie{{"a", {{5, "x"}}}, {"b", {{5, "y"}}}, {"c", {{5, "Y"}}}};
  EXPECT_EQ(network_view(tie)->agree, 2u);
}

TEST(IntegrityCompare, CapMarksAndSources) {
  Pass p;
  // Capitals on the local side, lower case in the answer.
  p.local.store = heights(1, 1200, "AB");
  // No certificate yet: every height is compared, capitals equal lower case.
  p.run({std::nullopt, heights(1, 1200, "ab"), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(p.st.compared, 1200u);
  // The fields are the height compared up to, the node's tip and whether the hashes agreed.
  EXPECT_EQ(p.st.nodes.at("epsilon"), (NodeCheck{1200, 1200, true}));
  EXPECT_EQ(p.st.source, kArchive);

  // A node below the cap is compared to 1,000 only; a node at or above it keeps its
  // mark and only has its tip refreshed.
  Pass q;
  q.local.store = heights(1, 1200, "ab");
  Monitor mon{{"low", heights(1, 900)}, {"high", heights(1, 1000)}};
  // This pass has no certificate to cap it, so it already compares 900 heights for low and 1,000
  // for high.
  q.run({std::nullopt, std::nullopt, mon, std::nullopt, std::nullopt});
  EXPECT_EQ(q.st.compared_to.at("low"), 900u);
  mon = {{"low", heights(1, 1200)}, {"high", heights(1, 1200)}};
  q.run({1000, std::nullopt, mon, std::nullopt, std::nullopt});
  EXPECT_EQ(q.st.nodes.at("low"), (NodeCheck{1000, 1200, true}));
  EXPECT_EQ(q.st.nodes.at("high"), (NodeCheck{1000, 1200, true}));
  // The second pass adds just heights 901 to 1,000 of low, because compared_to lets a node resume
  // where it stopped. high was already at the cap and adds nothing.
  EXPECT_EQ(q.st.compared, 900u + 1000u + 100u);
  EXPECT_EQ(q.st.certified, 1000u);

  // The settled list comes first; heights neither source holds are skipped uncounted.
  Pass r;
  r.local.settled = {{10, "cd"}};
  r.local.has_store = false;
  r.run({std::nullopt, HashMap{{9, "cd"}, {10, "cd"}}, std::nullopt, std::nullopt, std::nullopt});
  // Height 10 is in the settled list; height 9 is known to neither local source.
  EXPECT_EQ(r.st.compared, 1u);
  EXPECT_EQ(r.st.source, kYourNode);
  EXPECT_EQ(r.st.local_top, 10u);
}

// A monitor that names other nodes on every pass: the state keeps the reference and the
// latest answer's nodes, not every name it was ever told.
TEST(IntegrityCompare, NodesBoundedAcrossMonitorAnswers) {
  Pass p;
  p.local.store = heights(1, 3, "ab");
  for (int pass = 0; pass < 6; ++pass) {
    Monitor mon;
    // The pass number is part of the name, so every pass brings a full set of names not seen
    // before.
    for (size_t i = 0; i < kMaxMonitorNodes; ++i) mon["p" + std::to_string(pass) + "-" + std::to_string(i)] = heights(1, 3);
    p.run({std::nullopt, heights(1, 3), mon, std::nullopt, std::nullopt});
    EXPECT_LE(p.st.nodes.size(), kMaxKnownNodes) << "pass " << pass;
    // compared_to is keyed by node name as well, so it has to be trimmed along with nodes or it
    // would grow without limit.
    EXPECT_LE(p.st.compared_to.size(), kMaxKnownNodes) << "pass " << pass;
    EXPECT_TRUE(p.st.nodes.contains("epsilon"));
    for (const auto& [name, list] : mon) EXPECT_TRUE(p.st.nodes.contains(name)) << name;
  }
  // Below the bound a node the monitor left out keeps its last verdict.
  Pass q;
  q.local.store = heights(1, 3, "ab");
  // Both nodes are compared up to height 3 here; the next pass leaves b out.
  q.run({std::nullopt, std::nullopt, Monitor{{"a", heights(1, 3)}, {"b", heights(1, 3)}}, std::nullopt, std::nullopt});
  q.run({std::nullopt, std::nullopt, Monitor{{"a", heights(1, 3)}}, std::nullopt, std::nullopt});
  EXPECT_TRUE(q.st.nodes.contains("b"));
  EXPECT_EQ(q.st.compared_to.at("b"), 3u);
}

TEST(IntegrityCompare, MismatchAndErrors) {
  Pass p;
  // A pass in which no source answered: it records an error but no verdict and no answer time.
  p.run({});
  EXPECT_TRUE(p.st.nodes.empty());
  EXPECT_EQ(p.st.error, std::string(kNoAnswer));
  EXPECT_EQ(p.st.last_answer, std::nullopt);
  EXPECT_NE(log_line(p.st).find("[integrity] WAITING"), std::string::npos);

  p.local.store = heights(1, 3, "aa");
  HashMap theirs = heights(1, 3, "aa");
  // Height 2 lies in the middle, so the mismatch is counted while the last compared height, 3,
  // still agrees.
  theirs[2] = "bb";
  p.run({std::nullopt, theirs, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(p.st.mismatches, 1u);
  // The fields are node, height, the local hash and the node's hash, in that order.
  EXPECT_EQ(p.st.last_mismatch, (Mismatch{"epsilon", 2, "aa", "bb"}));
  EXPECT_TRUE(p.st.nodes.at("epsilon").ok);  // the highest height agreed
  EXPECT_EQ(p.st.error, std::nullopt);
  EXPECT_EQ(p.st.last_answer, p.t0);

  // /v1/integrity answers but the hash sources fail: no comparison, so the answer
  // time does not move and the card turns stale after 61 s.
  PoolReading base{kRootA, 3, 0, 0, 0, true};
  // Run at 61 s with just the pool reading, so the state from the earlier comparison has to
  // survive.
  p.run({std::nullopt, std::nullopt, std::nullopt, base, std::nullopt}, 61s);
  EXPECT_EQ(p.st.error, std::string(kNoHashSources));
  EXPECT_EQ(p.st.last_answer, p.t0);
  const auto text = panels_test::screen({110, 6}, [&](ormek_top_term::Frame& f) { f.render_widget(card_of(p.st, p.t0 + 61s), f.area()); }, false);
  EXPECT_NE(text.find(" STALE "), std::string::npos) << text;
}

TEST(IntegrityCompare, PoolStreakAndRate) {
  IntegrityState st;
  const PoolReading base{kRootA, 10, 0, 0, 0, false};
  // The result is 2 when nothing could be compared, 0 when the roots differ and 1 when they agree.
  // Here the heights are 11 and 10, so the roots belong to different states.
  EXPECT_EQ(note_pool_compare(st, pr(kRootB, 11), base), 2);
  // Height 0 is no basis for comparison, even with equal roots.
  EXPECT_EQ(note_pool_compare(st, pr(kRootB, 0), pr(kRootB, 0)), 2);
  EXPECT_EQ(st.pool_compares, 0u);
  // The second 10 repeats a height already counted, so four calls make three comparisons and a
  // streak of three.
  for (uint64_t h : {10, 10, 11, 12}) EXPECT_EQ(note_pool_compare(st, pr(kRootB, h), pr(kRootA, h)), 0);
  EXPECT_EQ(st.pool_compares, 3u);
  EXPECT_EQ(st.pool_streak, 3u);
  EXPECT_EQ(st.last_pool_mismatch, (PoolMismatch{kRootB, 12, kRootA}));
  st.nodes["epsilon"] = NodeCheck{1, 1, true};
  st.pool_base = pr(kRootA, 12);
  st.pool_own = pr(kRootB, 12);
  EXPECT_NE(log_line(st).find("[integrity] FALSE"), std::string::npos);
  // The streak of three differing heights is what marks the mismatch as lasting.
  EXPECT_NE(log_line(st).find(" PERSISTENT"), std::string::npos);
  // Agreement, with capitals ignored, ends the streak but leaves the total of mismatches at three.
  EXPECT_EQ(note_pool_compare(st, pr(std::string(64, 'A'), 13), pr(kRootA, 13)), 1);
  EXPECT_EQ(st.pool_streak, 0u);
  EXPECT_EQ(st.pool_mismatches, 3u);

  Pass p;
  auto at = [&](uint64_t h, std::chrono::seconds t) {
    // One pass with nothing but a pool reading, since the rate comes from how its height grows
    // over time.
    p.run({std::nullopt, std::nullopt, std::nullopt, pr(kRootA, h), std::nullopt}, t);
    return p.st.rate;
  };
  // A first reading has no earlier one to measure against, so the rate stays 0.
  EXPECT_EQ(at(100, 0s), 0.0);
  // From 100 to 120 in 10 s is 2 blocks per second, and the first measured rate is taken as it is,
  // without smoothing.
  EXPECT_EQ(at(120, 10s), 2.0);
  EXPECT_EQ(at(150, 14s), 2.0);  // 4 s apart: no change, the sample restarts
  // Measured from the restarted sample, 150 at 14 s: 30 blocks in 10 s is 3.0, blended with the
  // old 2.0 to 2.3.
  EXPECT_DOUBLE_EQ(at(180, 24s), 0.7 * 2.0 + 0.3 * 3.0);
  EXPECT_DOUBLE_EQ(at(170, 34s), 2.3);  // a falling height leaves the rate
}

TEST(IntegrityCompare, Short) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc", "abc"},           {"abcdefg", "abcdefg"},
               {"12345678", "12345678…"}, {kRootA, "aaaaaaaa…"},
               {"abcdefg\u00e9", "abcdefg…"}};
  // Eight characters already get the ellipsis and seven do not. The cut is at eight bytes and
  // never splits a character: the two-byte é would straddle it, so it is dropped whole.
  for (const auto& c : cases) EXPECT_EQ(short_(c.in), c.out) << c.in;
}

// Byte-exact: the log line and the card in the states the card has to tell apart.
TEST(IntegrityGoldens, LogLineAndCard) {
  panels_test::AsciiFlag flag(false);
  // A fixed time, so the ages of 60 s, 61 s and zero below are exact and the text is repeatable.
  const Instant now = Instant{} + 5000s;
  std::vector<std::pair<std::string, IntegrityState>> states;
  states.emplace_back("empty", IntegrityState{});
  IntegrityState near;
  near.local_top = 1000;
  // 1512 - 1000 = 512 blocks behind, the largest gap in these states that still counts as near the
  // tip; the next state, at 513, counts as syncing.
  near.network = NetworkView{1512, 3, 4};
  // The state is copied into the list, so the same object can be altered for the next case.
  states.emplace_back("near the tip, 3 of 4", near);
  near.network = NetworkView{1513, 4, 4};
  states.emplace_back("syncing, 4 of 4", near);
  IntegrityState agree;
  // The second name carries an escape sequence and a line break, as a name taken from a monitor's
  // answer could.
  agree.nodes = {{"epsilon", {1234567, 1234570, true}}, {"zeta\x1b[31m\n", {1234000, 1234001, true}}};
  agree.compared = 12345;
  agree.source = kYourNode;
  agree.local_top = 1234570;
  agree.certified = 1234567;
  agree.last_answer = now - 60s;
  // 600 blocks remain to the activation height of 1000; at the 2.0 blocks per second set below
  // that is 300 s, shown as ~5m.
  agree.pool_base = PoolReading{kRootA, 400, 1000, 0, 0, false};
  agree.rate = 2.0;
  states.emplace_back("true at 60 s, gate ~5m", agree);
  agree.last_answer = now - 61s;
  // The height now reaches the activation height, so there is no wait left to show, and the own
  // reading can be compared at the same height and root.
  agree.pool_base->height = 1000;
  agree.pool_own = pr(kRootA, 1000);
  states.emplace_back("stale at 61 s, pool equal", agree);
  agree.last_answer = now;
  agree.mismatches = 1;
  // The node entries keep ok = true, so this state has a past mismatch beside a current agreement.
  agree.last_mismatch = Mismatch{"zeta", 1200, kRootA, kRootB};
  states.emplace_back("true now", agree);
  IntegrityState pool = agree;
  pool.last_mismatch.reset();
  pool.pool_streak = 3;
  pool.pool_compares = 3;
  pool.pool_mismatches = 3;
  pool.pool_own = pr(kRootB, 1000);
  pool.last_pool_mismatch = PoolMismatch{kRootB, 1000, kRootA};
  states.emplace_back("pool differs", pool);
  // A single difference, against the streak of three in the state before, together with an error
  // that must also be shown.
  pool.pool_streak = 1;
  pool.error = std::string(kNoHashSources);
  states.emplace_back("pool differs once, error", pool);

  std::string got;
  for (const auto& [name, st] : states) {
    got += "== " + name + "\n" + log_line(st) + "\n";
    // st is a structured binding, which a lambda cannot portably capture by plain reference in
    // C++17; the init-capture gives it an ordinary name.
    got += panels_test::screen({120, 6}, [&, &st = st](ormek_top_term::Frame& f) { f.render_widget(card_of(st, now), f.area()); });
  }
  EXPECT_EQ(got, panels_test::golden("integrity_card.txt", got));
  EXPECT_EQ(got.find('\x1b' + std::string("[31m")), std::string::npos);  // the node name's ESC never passes

  struct Eta {
    double secs;
    const char* want;
  } etas[] = {{89, "~89s"}, {90, "~2m"}, {5400, "~2h"}, {172800, "~2.0d"}, {300, "~5m"}};
  // Twice as many blocks at 2 per second gives back secs. The units change at 90 s and 90 minutes
  // with rounding, so 90 s becomes ~2m and 5400 s becomes ~2h.
  for (const auto& e : etas) EXPECT_EQ(gate_eta(uint64_t(e.secs * 2), 2.0), e.want) << e.secs;
  // A rate that is zero, negative or not finite gives no usable estimate, so a dash is shown.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) EXPECT_EQ(gate_eta(600, bad), "—");
}

// The fetchers against a node stand-in, and the refresher thread end to end.
TEST(IntegrityRefresher, FetchesAndStops) {
  using ormek_top::testing::Scripted;
  using ormek_top::testing::StandIn;
  // White space is legal inside a JSON object, so the reply can be made 5 MiB long and still be
  // well formed.
  const std::string big(5 << 20, ' ');
  StandIn node([&](const auto& s) {
    if (s.target == "/v1/deruvarav/recent") return Scripted{200, "application/json", R"({"data":[{"height":1,"hash":"aa"}]})"};
    // An error status with a readable body.
    if (s.target == "/v1/finality/certificate") return Scripted{503, "application/json", R"({"data":{"height":1}})"};
    if (s.target == "/v1/integrity") return Scripted{200, "application/json", "{" + big + "}"};
    if (s.target == "/monitor.json")
      return Scripted{200, "application/json", R"({"spine_hashes":{"zeta":[[1,"aa"]]}, "pad":")" + std::string(6 << 20, 'p') + "\"}"};
    return Scripted{404, "", ""};
  });
  ::setenv("ORMEK_INTEGRITY_MONITOR_URL", (node.base() + "/monitor.json").c_str(), 1);
  EXPECT_EQ(fetch_recent(node.base()), (HashMap{{1, "aa"}}));
  EXPECT_EQ(fetch_certified(node.base()), 1u);            // the status is not looked at
  EXPECT_EQ(fetch_integrity(node.base()), std::nullopt);  // over 4 MiB
  EXPECT_EQ(fetch_monitor(), (Monitor{{"zeta", {{1, "aa"}}}}));  // up to 16 MiB
  // Nothing is expected to listen on this port, so the failed connection has to come back as
  // nullopt.
  EXPECT_EQ(fetch_recent("http://127.0.0.1:1"), std::nullopt);

  reset_for_tests();
  // The hosted node, set in the dashboard's own settings: its certificate caps the walk.
  StandIn own([&](const auto& s) {
    if (s.target == "/v1/finality/certificate") return Scripted{200, "application/json", R"({"certificate":{"height":9}})"};
    return Scripted{404, "", ""};
  });
  auto& host = ormek_top::testing::installed_fake_node();
  host.api_base = own.base();
  // The slot is empty, so there are no local hashes to compare the fetched ones with.
  spawn(node.base(), std::make_shared<ormek_top::StoreDbSlot>());
  // Nothing local to compare with: no verdict yet, and the refresher stops when asked.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!snapshot().network && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Read as soon as the network view appears, so the certified height has to be visible by then.
  EXPECT_EQ(snapshot().certified, 9u);
  // The monitor lists one node with one height, which agrees with itself: 1 of 1 at height 1.
  EXPECT_EQ(snapshot().network, (NetworkView{1, 1, 1}));
  EXPECT_TRUE(snapshot().nodes.empty());
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  // The refresher may be waiting between passes, so stop has to end that wait too.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  spawn(node.base(), nullptr);  // never again after a stop
  ::unsetenv("ORMEK_INTEGRITY_MONITOR_URL");
  host.api_base.clear();
}

}  // namespace
