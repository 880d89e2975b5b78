/*
 * Checks how answers about topology, certificate and recent blocks become a network map, how that
 * map is drawn, and how a refresh cycle picks its source. Small helpers write the answers as JSON
 * text, and the lenient parser reads them for build(), whose NetMap goes into a MapSlot for
 * draw_map(). Mismatch streaks live outside the map, in a Streaks object the caller hands to
 * build(), so the order of calls on one such object decides a peer's state. The drawing tests pass
 * in both clocks as values, which keeps the screens repeatable. The refresher test goes through
 * run_cycle() and copy_slot(), which share one slot, so its cycles build on one another.
 */
#include <gtest/gtest.h>

#include <thread>

#include "panels/lenient_json.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "node_fake.hpp"
#include "panels_support.hpp"
#include "stand_in.hpp"

namespace {

using namespace ormek_top::netmap_ui;
using namespace std::chrono_literals;
using ormek_top::lenient::Json;

// A text that does not parse fails the test with the text as its message, yet an empty Json comes
// back, so the caller carries on without reading an empty optional.
Json parse(const std::string& s) {
  auto v = ormek_top::lenient::parse(s);
  EXPECT_TRUE(v) << s;
  return v.value_or(Json{});
}

// A topology answer: local height and clock, and peers as (id, multiaddr, view JSON or "").
std::string topology(uint64_t height, uint64_t ts_ms, const std::string& node,
                     const std::vector<std::tuple<std::string, std::string, std::string>>& peers) {
  // Two lists grow side by side: a peer with an empty view still enters "peers" but gets no key in
  // "peer_views". Strings go in unescaped, so ids, addresses and node names must not hold quotes
  // or backslashes.
  std::string list, views;
  for (const auto& [id, addr, view] : peers) {
    list += (list.empty() ? "" : ",") + std::string(R"({"peer_id":")") + id + R"(","multiaddr":")" + addr + "\"}";
    if (!view.empty()) views += (views.empty() ? "" : ",") + ("\"" + id + "\":" + view);
  }
  return R"({"data":{"local_view":{"height":)" + std::to_string(height) + R"(,"ts_ms":)" + std::to_string(ts_ms) +
         R"(,"node":")" + node + R"("},"peers":[)" + list + R"(],"peer_views":{)" + views + "}}}";
}

// The first of each pair is raw JSON placed after "producer":, so a string producer must bring its
// own quotes, as in "\"x\"". That also lets a test use an object or a number as producer. The
// second is how many blocks in a row it gets.
std::string blocks(const std::vector<std::pair<std::string, int>>& by) {
  std::string s = R"({"data":{"blocks":[)";
  bool first = true;
  for (const auto& [who, n] : by)
    for (int i = 0; i < n; ++i) {
      s += (first ? "" : ",") + std::string(R"({"producer":)") + who + "}";
      first = false;
    }
  return s + "]}}";
}

// The state rests on the two match flags first and on the height after them. A false tip flag
// outweighs a true state root, a flag that is the string "yes" counts as absent, and a lag counts
// as syncing from 513 blocks: 1000 - 487 = 513 does, 1000 - 488 = 512 does not.
TEST(NetMapBuild, PeerStatesAndStreaks) {
  struct Case {
    const char* view;
    PeerState want;
  } cases[] = {
      {R"({"state_root_matches_local":true})", PeerState::Same},
      {R"({"state_root_matches_local":true,"tip_matches_local":true})", PeerState::Same},
      {R"({"tip_matches_local":false})", PeerState::Rechecking},
      {R"({"state_root_matches_local":true,"tip_matches_local":false})", PeerState::Rechecking},
      {R"({"height":487})", PeerState::Syncing},       // 513 below
      {R"({"height":488})", PeerState::NoView},        // 512 below
      {R"({"state_root_matches_local":"yes","height":488})", PeerState::NoView},
      {R"({})", PeerState::NoView},
  };
  for (const auto& c : cases) {
    // A fresh Streaks for each case: with a shared one the mismatching cases, which all use peer
    // "p", would add up and could reach Different.
    Streaks s;
    const auto m = build(parse(topology(1000, 0, "n", {{"p", "/ip4/10.0.0.1/tcp/1", c.view}})), nullptr, nullptr, s);
    ASSERT_EQ(m.peers.size(), 1u);
    EXPECT_EQ(m.peers[0].state, c.want) << c.view;
  }
  Streaks s;
  auto syncing = build(parse(topology(1000, 0, "n", {{"p", "/ip4/10.0.0.1/tcp/1", R"({"height":487})"}})), nullptr, nullptr, s);
  // Progress is the peer's height over the local one: 487 / 1000. The next check has a peer at 1
  // above a local height of 0, where an unsigned 0 - 1 must not pass for a huge lag.
  EXPECT_DOUBLE_EQ(syncing.peers[0].progress, 0.487);
  EXPECT_EQ(build(parse(topology(0, 0, "n", {{"p", "", R"({"height":1})"}})), nullptr, nullptr, s).peers[0].state,
            PeerState::NoView);

  // Three mismatching cycles: re-checking twice, then different; a match restarts.
  const auto bad = parse(topology(10, 0, "n", {{"p", "/ip4/1.1.1.1/tcp/1", R"({"state_root_matches_local":false})"}}));
  const auto good = parse(topology(10, 0, "n", {{"p", "/ip4/1.1.1.1/tcp/1", R"({"state_root_matches_local":true})"}}));
  std::vector<PeerState> seen;
  // All five builds share s, so its count for "p" runs 1, 2, 3, 0, 1 and the third mismatch in a
  // row turns the state to Different. The last count, 1, is what s holds afterwards.
  for (const Json* t : {&bad, &bad, &bad, &good, &bad}) seen.push_back(build(*t, nullptr, nullptr, s).peers[0].state);
  EXPECT_EQ(seen, (std::vector<PeerState>{PeerState::Rechecking, PeerState::Rechecking, PeerState::Different,
                                          PeerState::Same, PeerState::Rechecking}));
  EXPECT_EQ(s, (Streaks{{"p", 1}}));
  (void)build(good, nullptr, nullptr, s);
  EXPECT_TRUE(s.empty());  // a zero streak is not kept
}

// The peers arrive as e, d, c, b, a, f, g and must come out sorted by id, so the indexes further
// down mean the sorted places: peers[2] is "c" and peers[4] is "e".
TEST(NetMapBuild, MachinesMakersAndCertificate) {
  Streaks s;
  const auto topo = parse(topology(5000, 1'000'000, "ormek-g3-epsilon",
                                   {{"e", "/ip4/127.0.0.1/tcp/9501", R"({"seen_ms":879000,"height":4999})"},
                                    {"d", "/ip6/::1/tcp/9501", ""},
                                    {"c", "/ip4/10.1.2.3/tcp/9501", R"({"seen_ms":1000001})"},
                                    {"b", "/ip4/10.1.2.3/tcp/9502", ""},
                                    {"a", "/dns4/x.example/tcp/1", ""},
                                    {"f", "/dns4/y.example/tcp/1", ""},
                                    {"g", "nothing", ""}}));
  auto m = build(topo, nullptr, nullptr, s);
  std::vector<std::string> ids;
  for (const auto& p : m.peers) ids.push_back(p.peer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // The loopback addresses of "e" (IPv4) and "d" (IPv6) put both on the answering node's machine.
  // "b" and "c" share one address and so one machine, whatever their ports, and the three peers
  // without an IP address fall together under "?".
  EXPECT_EQ(m.same_machine, 2u);
  EXPECT_EQ(m.machines, 3u);  // 10.1.2.3, "?" and this one
  // The age comes from the answer's own clock: 1,000,000 - 879,000 ms = 121 s. Peer "c" was seen 1
  // ms after that clock, and its age stops at 0 instead of wrapping.
  EXPECT_EQ(m.peers[4].report_age_secs, 121u);
  EXPECT_TRUE(m.peers[4].stale);
  EXPECT_EQ(m.peers[2].report_age_secs, 0u);
  EXPECT_EQ(m.self_label, "Vizaraz");
  EXPECT_EQ(m.recent_blocks, 0u);
  EXPECT_EQ(m.gate, "?");
  EXPECT_FALSE(m.committee_size || m.bft);

  // A producer counts as a block-maker from a tenth of the recent blocks; the blocks of smaller
  // ones are added up as rig blocks. 1 of 10 is just enough, 1 of 11 is not, and in the third case
  // 4 and 3 of 100 give 7. Object and number producers are counted like strings.
  struct Makers {
    std::vector<std::pair<std::string, int>> by;
    uint64_t makers, rigs;
  } makers[] = {
      {{{"\"x\"", 9}, {"\"y\"", 1}}, 2, 0},
      {{{"\"x\"", 10}, {"\"y\"", 1}}, 1, 1},
      {{{"\"x\"", 93}, {"{\"k\":1}", 4}, {"7", 3}}, 1, 7},
  };
  for (const auto& c : makers) {
    const auto b = parse(blocks(c.by));
    m = build(topo, nullptr, &b, s);
    EXPECT_EQ(m.block_makers, c.makers);
    EXPECT_EQ(m.rig_blocks, c.rigs);
  }
  EXPECT_TRUE(m.self_is_block_maker);
  // Here "data" is the block array itself, without a "blocks" key. The block that names no
  // producer still counts as recent but adds no maker.
  const auto noproducer = parse(R"({"data":[{"x":1},{"producer":"a"}]})");
  m = build(topo, nullptr, &noproducer, s);
  EXPECT_EQ(m.recent_blocks, 2u);
  EXPECT_EQ(m.block_makers, 1u);

  const auto cert = parse(R"({"data":{"certificate":{"committee_size":4,"gate":"bft-2/3","bft":true}}})");
  m = build(topo, &cert, nullptr, s);
  EXPECT_EQ(m.committee_size, 4u);
  EXPECT_EQ(m.gate, "bft-2/3");
  EXPECT_EQ(m.bft, true);
  // The fields have the wrong JSON types: a string for the size, a number for the gate, a number
  // for the flag. None is converted, so the map reads as if no certificate had come.
  const auto flat = parse(R"({"committee_size":"4","gate":5,"bft":1})");
  m = build(topo, &flat, nullptr, s);
  EXPECT_FALSE(m.committee_size || m.bft);
  EXPECT_EQ(m.gate, "?");
}

TEST(NetMapBuild, LabelsAndMissingSigners) {
  ::unsetenv("ORMEK_TOP_PRODUCER_HOST");
  // The peer id matters when the name is empty, and then its last six characters are shown. Digits
  // after "epsilon" lose their leading zeros (07 gives 7, 000 gives 0), an id after "ormek-top-"
  // is cut to six if it is hex, and a long name is cut at 22 characters.
  struct Case {
    std::string name, peer, want;
  } cases[] = {
      {"ormek-g3-epsilon", "", "Vizaraz"},
      {"ormek-g33-epsilon-x", "", "g33-epsilon-x"},
      {"box-epsilon07-docker", "", "node-7"},
      {"epsilon000-docker", "", "node-0"},
      {"epsilon-docker", "", "epsilon-docker"},
      {"ormek-top-top-a1b2c3d4", "", "ormek-top a1b2c3"},
      {"ormek-top-A1B2C3", "", "ormek-top A1B2C3"},
      {"ormek-top-zzzzzz", "", "top-zzzzzz"},
      {"ormek-gamma", "", "gamma"},
      {"a-very-long-node-name-beyond-22", "", "a-very-long-node-name-"},
      {"", "12D3KooWabcdef123456", "peer ..123456"},
      {"", "abc", "peer ..abc"},
      {"", "", "peer .."},
      {"host vizaraz-01", "", "Vizaraz ormek-top"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_label(c.name, c.peer), c.want) << c.name;
  ::setenv("ORMEK_TOP_PRODUCER_HOST", "forge", 1);
  // The variable's value is looked for anywhere inside the name, so "forge" matches in the middle
  // of "the-forge-box".
  EXPECT_EQ(node_label("the-forge-box", ""), "Vizaraz ormek-top");
  ::unsetenv("ORMEK_TOP_PRODUCER_HOST");

  NetMap m;
  // An unknown committee size counts like 0, and 0 like 1: three signers are missing. From there
  // it is 4 - k, and a committee of 9 gives 0 rather than an unsigned wrap.
  EXPECT_EQ(m.missing_signers(), 3u);
  const std::pair<uint64_t, uint64_t> signers[] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {9, 0}};
  for (auto [k, want] : signers) {
    m.committee_size = k;
    EXPECT_EQ(m.missing_signers(), want) << k;
  }
}

// A map of three same-machine peers and two others, one of each state.
MapSlot sample_slot(Instant updated) {
  Streaks s{{"12D3KooWfar4", 2}};  // its third mismatch in a row
  // The local height is 100,000, so the peer at 40,000 is far past the 512-block limit and
  // syncing. Its report is 10,000,000 - 4,600,000 ms = 5400 s old, the first age that is written
  // in hours.
  const auto topo = parse(topology(
      100000, 10'000'000, "ormek-top-a1b2c3d4e5",
      {{"12D3KooWsame1", "/ip4/127.0.0.1/tcp/9502", R"({"state_root_matches_local":true,"height":99990,"node":"ormek-g3-epsilon"})"},
       {"12D3KooWsame2", "/ip4/127.0.0.1/tcp/9503", R"({"tip_matches_local":false,"height":99980,"node":"ormek-gamma"})"},
       {"12D3KooWsync3", "/ip4/127.0.0.1/tcp/9504", R"({"height":40000,"seen_ms":4600000,"node":"ormek-delta"})"},
       {"12D3KooWfar4", "/ip4/10.1.2.3/tcp/9501", R"({"state_root_matches_local":false,"node":"box-epsilon07-docker"})"},
       {"12D3KooWnoview", "/dns4/x.example/tcp/1", ""}}));
  const auto cert = parse(R"({"data":{"committee_size":1,"gate":"solo","bft":false}})");
  const auto recent = parse(blocks({{"\"x\"", 93}, {"\"r1\"", 4}, {"\"r2\"", 3}}));
  MapSlot slot;
  slot.map = build(topo, &cert, &recent, s);
  slot.source = "your node";
  slot.updated = updated;
  return slot;
}

TEST(MapTab, Goldens) {
  const Instant now = Instant{} + 1000s;
  const MapSlot slot = sample_slot(now - 7s);
  // A failed refresh keeps the old map and adds an error, so this slot draws the same data
  // together with the failure.
  MapSlot failed = slot;
  failed.error = std::string(kNoTopology);
  const uint64_t wall = 1'700'000'000'000;  // a fixed clock: the pulses stand still
  // The widths 109 and 110 stand on both sides of a layout change: at 109 the table is stacked
  // under the canvas, at 110 it is not.
  struct Case {
    const char* file;
    ormek_top_term::Size size;
    bool ascii;
    const MapSlot* slot;
  } cases[] = {
      {"map_109x36.txt", {109, 36}, false, &slot},
      {"map_110x36.txt", {110, 36}, false, &slot},
      {"map_200x60_failed.txt", {200, 60}, false, &failed},
      {"map_60x20_ascii.txt", {60, 20}, true, &slot},
  };
  for (const auto& c : cases) {
    panels_test::AsciiFlag flag(c.ascii);
    const std::string got = panels_test::screen(c.size, [&](ormek_top_term::Frame& f) {
      draw_map(f.buffer(), *c.slot, f.area(), now, wall);
    });
    EXPECT_EQ(got, panels_test::golden(c.file, got)) << c.file;
  }
  // Labels only from 70 x 18 inside the canvas card: 110 wide puts 61 columns there.
  const auto text = [&](ormek_top_term::Size size, const MapSlot& s, uint64_t w) {
    return panels_test::screen(size, [&](ormek_top_term::Frame& f) { draw_map(f.buffer(), s, f.area(), now, w); }, false);
  };
  const auto narrow = text({110, 36}, slot, wall);
  // find() and rfind() both give npos for a missing name, and the comparison below would then hold
  // as well, so the name must be found first. Equal positions mean that it appears once.
  ASSERT_NE(narrow.find("gamma"), std::string::npos);
  EXPECT_EQ(narrow.find("gamma"), narrow.rfind("gamma"));  // in the table only
  EXPECT_NE(text({200, 60}, slot, wall).find("missing: 3 independent finality signers"), std::string::npos);
  // The pulses move with the wall clock, nothing else does.
  EXPECT_NE(text({200, 60}, slot, wall), text({200, 60}, slot, wall + 1200));
  // The pulses repeat: 2,400,000 ms later they are back in the same places, while 1200 ms later
  // they are not. The other clock, now, stays the same in both.
  EXPECT_EQ(text({200, 60}, slot, wall), text({200, 60}, slot, wall + 2400 * 1000));
  // With 5 peers and a middle of 30 rows the stacked table takes min(30 - 10, 5 + 7) rows.
  const auto t = text({109, 36}, slot, wall);
  EXPECT_NE(t.find("NODES & DATA INTEGRITY"), std::string::npos);
  // The newlines before the title give its row. Five rows lie above the middle, and the table's
  // min(20, 12) = 12 rows end it, so the title is on row 5 + 30 - 12 = 23.
  size_t row = 0;
  for (size_t i = 0; i < t.find("NODES & DATA INTEGRITY"); ++i) row += t[i] == '\n';
  EXPECT_EQ(row, 5u + 30u - 12u);

  MapSlot empty;
  EXPECT_NE(text({80, 5}, empty, wall).find("  network map: reading /v1/network/topology …"), std::string::npos);
  empty.error = std::string(kNoTopology);
  EXPECT_NE(text({80, 5}, empty, wall).find("  network map: /v1/network/topology did not answer"), std::string::npos);
}

TEST(MapTab, VerdictsAndRows) {
  panels_test::AsciiFlag flag(false);
  NetMap m;
  m.block_makers = 2, m.recent_blocks = 10, m.committee_size = 4, m.bft = true, m.machines = 4, m.gate = "bft";
  auto summary = [&](const NetMap& map) {
    MapSlot s;
    s.map = map;
    s.source = "network node";
    return panels_test::screen({200, 30}, [&](ormek_top_term::Frame& f) { draw_map(f.buffer(), s, f.area(), Instant{}, 0); }, false);
  };
  EXPECT_NE(summary(m).find("Decentralized: 2 block-makers, a finality committee of 4 with BFT, on 4 machines."), std::string::npos);
  // Nothing but the BFT flag goes away, and the verdict turns over although makers, committee and
  // machines stay as they were: an unknown flag reads as BFT off.
  m.bft.reset();
  EXPECT_NE(summary(m).find("Not decentralized yet: 2 block-makers, 4 keys sign finality (bft gate, BFT off), and 0 of the 0 "
                            "connected nodes run on the answering node's machine."),
            std::string::npos);
  EXPECT_NE(summary(m).find("Data integrity: no connected node has reported a comparable state yet."), std::string::npos);

  PeerNode stale;
  stale.label = "far";
  stale.stale = true;
  stale.report_age_secs = 5399;
  m.peers = {stale};
  auto last = [&] {
    std::string t;
    const auto lines = rows(m);
    for (const auto& s : lines[1].spans) t += s.content;
    return t;
  };
  EXPECT_EQ(last(), "?  far" + std::string(15, ' ') + " own machine   no comparable view yet  last report 89 min ago");
  // Minutes are used up to 89 and hours from 5400 s on, both rounded down: 5399 / 60 gives 89 and
  // 5400 / 3600 gives 1.
  m.peers[0].report_age_secs = 5400;
  EXPECT_NE(last().find("  last report 1 h ago"), std::string::npos);
}

TEST(NetMapRefresher, SourcesAndErrors) {
  using ormek_top::testing::Scripted;
  using ormek_top::testing::StandIn;
  std::atomic<bool> answer{true};
  StandIn node([&](const auto& s) {
    if (!answer) return Scripted{200, "application/json", "not json"};
    // The topology comes with status 500 and is still taken: what counts is a readable body. With
    // the flag off, a status of 200 around text that is not JSON counts as no answer.
    if (s.target == "/v1/network/topology") return Scripted{500, "application/json", topology(7, 0, "ormek-gamma", {})};
    return Scripted{404, "application/json", "{}"};
  });
  std::map<std::string, Streaks, std::less<>> streaks;
  // The hosted node's API base comes from the host (its own settings or the environment).
  auto& host = ormek_top::testing::installed_fake_node();
  host.api_base = "http://127.0.0.1:1";
  run_cycle(node.base(), streaks, Instant{});
  auto slot = copy_slot();
  ASSERT_TRUE(slot.map);
  EXPECT_EQ(slot.source, "network node");
  EXPECT_EQ(slot.map->local_height, 7u);
  EXPECT_EQ(slot.map->recent_blocks, 0u);
  // The hosted node answers now and the address passed in does not, so the source changes. With no
  // hosted base the cycle uses the passed address again.
  host.api_base = node.base();
  run_cycle("http://127.0.0.1:1", streaks, Instant{});
  EXPECT_EQ(copy_slot().source, "your node");
  host.api_base.clear();
  run_cycle(node.base(), streaks, Instant{});
  ASSERT_EQ(copy_slot().source, "network node");
  host.api_base = node.base();
  run_cycle("http://127.0.0.1:1", streaks, Instant{});
  host.api_base.clear();
  EXPECT_EQ(copy_slot().source, "your node");
  EXPECT_FALSE(copy_slot().error);
  host.api_base = node.base();
  answer = false;
  run_cycle(node.base(), streaks, Instant{});
  slot = copy_slot();
  EXPECT_EQ(slot.error, std::string(kNoTopology));
  EXPECT_EQ(slot.source, "your node");  // the last map stays
  host.api_base.clear();
  ASSERT_TRUE(slot.map);
}

}  // namespace
