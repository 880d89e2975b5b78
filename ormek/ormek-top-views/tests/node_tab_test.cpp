// The Node tab's body and the node-sync card on a headless terminal from frozen inputs:
// goldens at 80x24 and 200x60 with the ASCII fallback on and off, and the cards' rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/forge_ui.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "node_fake.hpp"
#include "ormek_top_term/backend.hpp"

namespace {

namespace app = ormek_top::app;
namespace heroes = ormek_top::heroes;
namespace forge = ormek_top::forge_ui;
namespace term = ormek_top_term;
using namespace std::chrono_literals;

// The one "now" of these tests. It lies well above the clock's zero, so times taken back from it,
// such as kT0 - 90s, stay positive.
const app::Instant kT0 = app::Instant{} + 100000s;

// Sets the process-wide ASCII switch for one scope. The destructor puts the old value back even
// when a failed ASSERT leaves the scope early, so later tests do not inherit it.
struct AsciiFlag {
  // This initializer runs before the constructor's body, so it reads the switch before it is
  // changed.
  bool saved = ormek_top::console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { ormek_top::console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { ormek_top::console_glyphs::UI_ASCII = saved; }
};

// Stands in for what the App would otherwise start or ask outside itself, so that its content
// depends on the values set here alone. Most hooks do nothing or return an empty value.
app::Hooks frozen_hooks() {
  app::Hooks h;
  h.now = [] { return kT0; };
  // A default-constructed future has no shared state: there is no refresh to wait for and no
  // result to collect.
  h.spawn_refresh = [](std::string, std::string, bool, uint64_t) { return std::future<ormek_top::feed::RefreshOutcome>(); };
  h.spawn_release_check = [] { return ormek_top::lines::Receiver(); };
  h.spawn_engine = [](std::string, std::string, auto, auto, auto, auto) {};
  h.engine_node_url = [] { return std::string(); };
  h.payout_chosen = [] { return std::optional<std::string>(); };
  h.miner_wallet = [] { return std::string(64, 'a'); };
  h.webhook = [](std::string_view, std::string_view) {};
  h.persist_sync_mode = [](std::string_view) {};
  // There is no empty value to return here, so a test that gets as far as starting the light sync
  // ends the process at once instead of going on with a real one.
  h.launch_light_sync = [](ormek_block_store::BlockStore) -> ormek_top_sync::block_sync::P2PBlockSync { std::abort(); };
  h.spawn_panels = [](const std::string&, const auto&) {};
  h.own_node_line = [] { return std::optional<std::string>(); };
  h.one_chain_view = [](ormek_top::NodeStatus&, bool) { return std::pair<bool, uint64_t>{false, 0}; };
  h.raise_net_tip = [](uint64_t) {};
  return h;
}

// The App that the body goldens and the card rules start from. Several values sit next to a limit
// or differ slightly from a related one, so changing one here moves both the golden files and the
// expected texts in CardRules.
std::unique_ptr<app::App> frozen_app() {
  auto a = std::make_unique<app::App>(ormek_top::Config{}, frozen_hooks());
  auto& s = a->node_status;
  s.height = 1234567;
  s.peers = 9;
  s.producer = "vizaraz-producer-01";
  s.uptime_secs = 3 * 3600 + 25 * 60;
  s.reward_ormek = 12.5;
  // The amount is in units of 1/10,000,000,000 coin. If 5,250,000 coins are 25 %, the whole supply
  // is 21,000,000 coins or 2.1e17 units, which is why the 3e17 of the "full supply" case goes over
  // the end.
  s.native_supply = static_cast<unsigned __int128>(52'500'000'000'000'000ull);  // 5,250,000 coins: 25 %
  s.blocks_per_sec = 1200.4;
  ormek_top::status_records::Tip tip;
  // Seven below the node's own height, so the text shows which one is used: "produced" follows the
  // tip, and falls back to the node's height when the tip is missing or at 0.
  tip.height = 1234560;
  for (int i = 0; i < 32; ++i) {
    // Each root gets its own byte range, 00-1f, 20-3f, 40-5f and 60-7f, so two roots drawn in each
    // other's place would change the picture.
    tip.roots.wallet_state_root[i] = static_cast<uint8_t>(i);
    tip.roots.dex_state_root[i] = static_cast<uint8_t>(0x20 + i);
    tip.roots.event_log_root[i] = static_cast<uint8_t>(0x40 + i);
    tip.roots.contract_state_root[i] = static_cast<uint8_t>(0x60 + i);
  }
  s.tip = tip;
  a->tip_verify = ormek_top::feed::TipVerify{};
  a->tip_verify->ok = true;
  // Differs from verify_micros below, so the 412 expected in the "VERIFIED" line shows that the
  // time comes from the verification itself.
  a->tip_verify->micros = 412;
  a->verify_micros = 398;
  a->tip_height = 1234567;
  a->eclipse_k = 3;
  a->eclipse_sources = {{"node (verified)", true}, {"cloudflare", true}, {"google", true}, {"quad9", false}};
  // The card has room for the first row only.
  a->fleet = {{"old.ormek.network", "old.ormek.network", "10.7.9", 0, 10, 9501, true},
              {"seed.ormek.network", "seed.ormek.network", "10.8.4", 1234566, 9000, 9501, true}};
  // 90 s after a check the fleet line gives its result; the "checking" case moves the check to 10
  // s ago and gets "checking…" instead.
  a->last_fleet_check = kT0 - 90s;
  a->sync_state.peers = 4;
  a->blocks_drained = 4321;
  // Newest first, with heights going down from 1,234,567 and a hash of one repeated digit per
  // block. Three blocks carry an edge value: number 1 a hash that stops being hex, number 2 no
  // producer, number 3 a time of 0, which is drawn as a dash.
  for (uint64_t i = 0; i < 20; ++i)
    a->feed_blocks.push_back({1234567 - i, i == 1 ? "abc123zz-not-hex" : std::string(64, "0123456789abcdef"[i % 16]),
                              i == 2 ? "" : "producer-with-a-long-name", 0, i == 3 ? 0 : 140 + i});
  return a;
}

// The phase keeps its default, so the body shows the App's own mesh line; the "hosted node" case
// sets phase 2 and gets the node line in its place.
heroes::NodeBodyInputs frozen_body_inputs() {
  heroes::NodeBodyInputs in;
  in.now = kT0;
  in.pool_base = heroes::NodeBodyInputs::Pool{std::string(64, 'e'), true};
  return in;
}

// A lag of 1768 - 1000 = 768 is the largest that still counts as synced, so one more block in
// net_tip changes the card's state.
forge::CardInputs frozen_card() {
  forge::CardInputs in;
  in.phase = 2;
  in.height = 1000;
  in.net_tip = 1768;
  in.settled = 990;
  in.peers = 8;
  in.pid = 4242;
  in.log_path = "/home/someone/.vesk/node/ormek-top-node.log";
  in.network_id = "ormek-g3";
  in.fleet_ok = 1;
  in.fleet_total = 1;
  // Old enough for the speed to be shown. At an age of 10 a card that is applying or rebuilding
  // says that it is still measuring.
  in.age = 45;
  in.rate = 12.4;
  // A fixed Unix time for the restart countdown: a retry_at of 1,800,000,040 reads as 40 s.
  in.unix_now = 1'800'000'000;
  return in;
}

template <class Draw>
std::string draw_on(term::Size size, Draw draw, bool styled = true) {
  // The terminal draws into this backend, so the backend is declared first and read after the
  // draw. The styled form serves the goldens; the plain one is for searching, where style marks
  // could split a phrase.
  term::TestBackend be(size);
  term::Terminal t(be);
  t.draw([&](term::Frame& f) { draw(f, f.area()); });
  return styled ? be.styled() : be.text();
}

// A file that cannot be opened reads as an empty string, so a missing golden shows up as a
// difference and not as an error of its own.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void golden(const std::string& file, const std::string& got) {
  const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + file;
  // With the variable set, the file is written first and the comparison below then reads it back.
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before read() opens it.
  if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, read(path)) << file;
}

TEST(NodeTab, Goldens) {
  // The card reads the process-wide integrity state: whatever an earlier test left there goes.
  ormek_top::integrity_ui::reset_for_tests();
  const auto a = frozen_app();
  // Two sizes, two glyph sets and two drawings make eight files, with names such as
  // node_body_80x24_ascii.txt.
  for (term::Size size : {term::Size{80, 24}, term::Size{200, 60}}) {
    for (bool ascii : {false, true}) {
      AsciiFlag flag(ascii);
      const std::string tag = std::to_string(size.cols) + "x" + std::to_string(size.rows) + (ascii ? "_ascii" : "");
      golden("node_body_" + tag + ".txt",
             draw_on(size, [&](term::Frame& f, term::Rect r) { heroes::draw_node_body_of(f, *a, frozen_body_inputs(), r); }));
      golden("node_sync_card_" + tag + ".txt",
             draw_on(size, [&](term::Frame& f, term::Rect r) { forge::draw_node_sync_card_of(f, frozen_card(), r); }));
    }
  }
}

TEST(NodeTab, RewardText) {
  // Trailing zeros are dropped, and a small amount is written out in decimals rather than with an
  // exponent. Zero, negative and NaN rewards all give a dash.
  const std::pair<double, const char*> cases[] = {{50.0, "50"}, {12.5, "12.5"}, {0.1, "0.1"}, {0.0, "\u2014"},
                                                  {-3.0, "\u2014"}, {std::nan(""), "\u2014"}, {1e-7, "0.0000001"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(heroes::reward_text(v), want) << v;
}

// The body's text at 200x60 for an App changed by `edit`.
std::string body_text(const std::function<void(app::App&, heroes::NodeBodyInputs&)>& edit) {
  // A new App for each call, so an edit cannot leak into the next case.
  auto a = frozen_app();
  auto in = frozen_body_inputs();
  edit(*a, in);
  return draw_on({200, 60}, [&](term::Frame& f, term::Rect r) { heroes::draw_node_body_of(f, *a, in, r); }, false);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NodeTab, CardRules) {
  AsciiFlag off(false);
  const std::string base = body_text([](auto&, auto&) {});
  // P is 0.3 to the power of K: 0.3^3 = 0.027 here, and 0.3^4 = 0.0081 in the "K=4" case.
  EXPECT_TRUE(has(base, "K=3  agree 3/4  P=2.7e-2"));
  EXPECT_TRUE(has(base, "BLOCK STREAM \u00b7 1k+ blk/s"));
  EXPECT_TRUE(has(base, "25.00%"));
  EXPECT_TRUE(has(base, "produced 1,234,560 blocks   1200 blk/s"));
  // 1200.4 blocks a second times 12.5 a block is 15005.0. The speed is rounded for display but not
  // before the multiplication.
  EXPECT_TRUE(has(base, "emit 15005.0 ORMEK/s   reward 12.5 ORMEK/blk"));
  EXPECT_TRUE(has(base, "fleet   2/2  1 behind"));  // one node runs an older version
  // This fleet node reports height 0 but is reachable, so the row shows the local tip. When it
  // cannot be reached, the row shows a dash for the height. The mark before the version says that
  // it is older.
  EXPECT_TRUE(has(base, "\u25cf old.ormek.network  tip 1,234,567  !10.7.9"));
  EXPECT_TRUE(has(base, "mesh    4 peers  healthy  4,321 blk synced"));
  EXPECT_TRUE(has(base, "abc123\u2026 "));             // hex digits up to the first other character
  EXPECT_TRUE(has(base, "\u2588  1,234,567 00000000\u2026 producer-wit  140ms"));
  EXPECT_TRUE(has(base, "  1,234,564 33333333\u2026 producer-wit  \u2014"));
  EXPECT_TRUE(has(base, "VERIFIED  BLAKE4 \u00b7 412\u00b5s  pool eeeeeeeeee\u2026eeeeee"));
  EXPECT_FALSE(has(base, "seed.ormek.network"));
  // Fourteen rows of the twenty blocks.
  EXPECT_TRUE(has(base, "1,234,554"));
  // The rows run from 1,234,567 down to 1,234,554, which makes fourteen; this is the block after
  // them.
  EXPECT_FALSE(has(base, "1,234,553"));

  // Built by appending, because the block character takes several bytes in UTF-8 and cannot be the
  // fill character of a std::string.
  std::string full_bar;
  for (int i = 0; i < 34; ++i) full_bar += "\u2588";
  // Each case edits a fresh copy of the frozen state. The texts in shows must appear and those in
  // hides must be gone, which proves that a line was replaced and not just joined by another.
  struct Case {
    const char* what;
    std::function<void(app::App&, heroes::NodeBodyInputs&)> edit;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {"K=4", [](auto& a, auto&) { a.eclipse_k = 4; a.eclipse_sources[3].second = true; }, {"K=4  agree 4/4  P=8.1e-3"}, {}},
      {"K=0", [](auto& a, auto&) { a.eclipse_k = 0; }, {"K=0  no independent sources \u2014 measuring\u2026"}, {}},
      {"rate 999.9", [](auto& a, auto&) { a.node_status.blocks_per_sec = 999.9; }, {"BLOCK STREAM \u00b7 turbo"}, {}},
      {"rate 5000", [](auto& a, auto&) { a.node_status.blocks_per_sec = 5000; }, {"BLOCK STREAM \u00b7 5k+ blk/s"}, {}},
      {"rate 0", [](auto& a, auto&) { a.node_status.blocks_per_sec = 0; },
       {"BLOCK STREAM \u00b7 live", "emit 0 ORMEK/s  \u00b7 no block production seen"}, {}},
      {"no reward", [](auto& a, auto&) { a.node_status.reward_ormek = 0; },
       {"emit \u2014  (feed carries no reward yet)", "reward  \u2014 ORMEK/blk"}, {}},
      {"full supply", [](auto& a, auto&) { a.node_status.native_supply = static_cast<unsigned __int128>(3e17); },
       {"100.00%", full_bar}, {}},
      {"no tip", [](auto& a, auto&) { a.node_status.tip.reset(); }, {"wallet \u2014  dex \u2014", "produced 1,234,567 blocks"}, {}},
      {"tip at 0", [](auto& a, auto&) { a.node_status.tip->height = 0; }, {"produced 1,234,567 blocks"}, {}},
      {"no verification", [](auto& a, auto&) { a.tip_verify.reset(); },
       {"WAITING", "sig waiting  no tip received yet", "awaiting proof"}, {"\u2588  1,234,567"}},
      {"failed verification", [](auto& a, auto&) { a.tip_verify->ok = false; },
       {"FAILED", "sig FAILED  tip verification failed"}, {}},
      {"bad pool root", [](auto&, auto& in) { in.pool_base->root = "abc"; in.pool_base->in_header = false; }, {"pool* \u2014"}, {}},
      {"no blocks", [](auto& a, auto&) { a.feed_blocks.clear(); }, {"streaming\u2026"}, {}},
      {"mesh empty", [](auto& a, auto&) { a.sync_state.peers = 0; }, {"mesh    0 peers  empty"}, {}},
      {"mesh warming", [](auto& a, auto&) { a.sync_state.peers = 3; }, {"mesh    3 peers  warming"}, {}},
      {"hosted node", [](auto&, auto& in) { in.phase = 2; in.node_peers = 5; in.node_height = 77; }, {"node    5 peers  h 77"}, {"mesh "}},
      {"checking", [](auto& a, auto&) { a.last_fleet_check = kT0 - 10s; }, {"fleet   2/2  checking\u2026"}, {}},
      {"unreachable without height", [](auto& a, auto&) { a.fleet[0].reachable = false; },
       {"fleet   1/2", "\u25cb old.ormek.network  h \u2014"}, {}},
  };
  for (auto& c : cases) {
    const std::string text = body_text(c.edit);
    for (const auto& s : c.shows) EXPECT_TRUE(has(text, s)) << c.what << ": " << s;
    for (const auto& s : c.hides) EXPECT_FALSE(has(text, s)) << c.what << ": " << s;
  }
}

// Eleven rows, and a width that counts 4 columns around the inner part, which BarAndLogPath relies
// on.
std::string card_text(const std::function<void(forge::CardInputs&)>& edit, uint16_t cols = 120) {
  auto in = frozen_card();
  edit(in);
  return draw_on({cols, 11}, [&](term::Frame& f, term::Rect r) { forge::draw_node_sync_card_of(f, in, r); }, false);
}

TEST(NodeSyncCard, States) {
  AsciiFlag off(false);
  // The rates show where the decimal goes: 9.96 is below ten and keeps one, giving 10.0, while
  // 10.4 gives 10. The eta at a lag of 769 is 769 / 12.4 = 62 s, written as 1m. A retry time
  // already past counts as 0 s, never as a negative wait.
  struct Case {
    const char* what;
    std::function<void(forge::CardInputs&)> edit;
    std::vector<std::string> shows;
  } cases[] = {
      {"lag 768", [](auto&) {}, {"\u25c6 SYNCED", "drive DOCKED", "rate 12 blk/s \u2014 the chain's own pace   eta \u2014",
                                 "INTEGRITY VERIFIED \u2014 genesis\u21921,000", "WIDE MESH", "node pid 4242"}},
      {"lag 769", [](auto& in) { in.net_tip = 1769; }, {"\u2248 CATCHING UP", "drive ENGAGED", "applying 12 blk/s   eta 1m   769 to go"}},
      {"connecting", [](auto& in) { in.phase = 1; in.height = 0; in.net_tip = 0; }, {"\u2026 CONNECTING", "drive OFFLINE"}},
      {"rebuilding", [](auto& in) { in.boot_done = 250; in.boot_total = 1000; },
       {"\u27f3 REBUILDING", " 25.0%", "block 250 of 1,000", "\u25c8 NETWORK joins after the rebuild", "rebuilding 12 blk/s"}},
      {"rebuilding, settling", [](auto& in) { in.boot_done = 250; in.boot_total = 1000; in.age = 10; },
       {"rebuilding \u2014 measuring speed\u2026"}},
      {"settling", [](auto& in) { in.net_tip = 5000; in.age = 10; in.rate = 500; }, {"applying \u2014 measuring speed\u2026"}},
      {"synced at once", [](auto& in) { in.age = 1; in.rate = 0; }, {"rate 0.0 blk/s"}},
      {"retry ahead", [](auto& in) { in.phase = 3; in.retry_at = 1'800'000'040; in.restarts = 2; },
       {"\u2715 NODE STOPPED", "restarting automatically in 40s   \u00b7 restarts so far 2", "node stopped \u2014 the node is not running",
        "drive OFFLINE"}},
      {"retry past", [](auto& in) { in.phase = 3; in.retry_at = 1'799'999'000; in.message = "exit 77"; },
       {"restarting automatically in 0s", "node stopped \u2014 exit 77"}},
      {"no retry", [](auto& in) { in.phase = 3; }, {"it starts again with ormek-top"}},
      {"rate 9.96", [](auto& in) { in.net_tip = 5000; in.rate = 9.96; }, {"applying 10.0 blk/s"}},
      {"rate 10.4", [](auto& in) { in.net_tip = 5000; in.rate = 10.4; }, {"applying 10 blk/s"}},
      {"rate 12,345.6", [](auto& in) { in.net_tip = 50000; in.rate = 12345.6; }, {"applying 12,346 blk/s"}},
      {"peers 2", [](auto& in) { in.peers = 2; }, {"LOW PEER VISIBILITY"}},
      {"peers 3", [](auto& in) { in.peers = 3; }, {"GROWING MESH"}},
      {"no pid, no final", [](auto& in) { in.pid = 0; in.settled = 0; }, {"final \u2014"}},
  };
  for (const auto& c : cases) {
    const std::string text = card_text(c.edit);
    for (const auto& s : c.shows) EXPECT_TRUE(has(text, s)) << c.what << ": " << s << "\n" << text;
  }
  // Checked apart from the table, whose cases can say what must appear but not what must be
  // absent.
  EXPECT_FALSE(has(card_text([](auto& in) { in.pid = 0; }), "node pid"));
}

TEST(NodeSyncCard, BarAndLogPath) {
  AsciiFlag off(false);
  // A row of 40 cells with a 30-cell label leaves a bar of 9; 33 cells give the minimum 4.
  auto bar_cells = [](uint16_t inner) {
    // The bar is in the second line of the card, so the text up to the first newline is skipped.
    // For 40 inner cells, 40 - 30 - 1 = 9 remain; for 33 it would be 2, and the minimum of 4
    // applies.
    const std::string text = card_text([](auto&) {}, static_cast<uint16_t>(inner + 4));
    const std::string rest = text.substr(text.find('\n') + 1);
    const std::string row = rest.substr(0, rest.find('\n'));
    size_t n = 0;
    // Filled and empty cells are both counted, so the result is the bar's length whatever the
    // progress. Searching on from the next byte is enough, since a UTF-8 character cannot match
    // from its middle.
    for (const char* cell : {"\u2588", "\u2591"})
      for (size_t at = row.find(cell); at != std::string::npos; at = row.find(cell, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(bar_cells(40), 9u);
  EXPECT_EQ(bar_cells(33), 4u);
  // A 100-character path in a 45-column left part: 13 characters, "…", the last 26.
  std::string path;
  for (int i = 0; i < 100; ++i) path += static_cast<char>('a' + i % 26);
  // 70 columns in all. The label "log " takes 4 and the shortened path 13 + 1 + 26 = 40, so 44 of
  // the 45 columns are used. In a path of 100 characters the last 26 start at index 74.
  const uint16_t cols = 45 + 1 + 20 + 4;
  const std::string text = card_text([&](auto& in) { in.log_path = path; }, cols);
  EXPECT_TRUE(has(text, "log " + path.substr(0, 13) + "\u2026" + path.substr(74))) << text;
}

TEST(NodeSyncCard, Observe) {
  struct Step {
    double at;
    uint64_t height;
    double rate;
  };
  // Steps of one run share a tracker. In the second run the new speed is (1000 - 400) / 2 = 300,
  // blended as 0.3 * 300 + 0.7 * 150 = 195. In the first, the step at 0.5 s is not taken as a
  // sample, so the speed at 2 s is still (400 - 100) / 2 = 150.
  const std::vector<std::vector<Step>> runs = {
      {{0, 100, 0}, {0.5, 400, 0}, {2, 400, 150}},        // half a second changes nothing
      {{0, 100, 0}, {2, 400, 150}, {4, 1000, 0.3 * 300 + 0.7 * 150}},
      {{0, 100, 0}, {2, 10'000'100, 0}},                   // 5,000,000 a second: no rate
      {{0, 100, 0}, {2, 400, 150}, {3, 300, 0}},           // going down: 0
  };
  for (const auto& run : runs) {
    forge::Tracker tr;
    for (const auto& s : run) {
      const auto [age, rate] = forge::observe_on(tr, s.height, kT0 + std::chrono::milliseconds(static_cast<int64_t>(s.at * 1000)));
      // The age counts from the first sample and runs on when the height falls, while the rate
      // drops to 0.
      EXPECT_DOUBLE_EQ(age, s.at);
      EXPECT_NEAR(rate, s.rate, 1e-9) << s.at;
    }
  }
  // A clock that reads earlier than the samples: no interval, no negative age.
  forge::Tracker tr;
  forge::observe_on(tr, 5, kT0);
  // The height rises by 45, but the time is 5 s before the first sample. Both results must be
  // exactly 0.
  const auto [age, rate] = forge::observe_on(tr, 50, kT0 - 5s);
  EXPECT_EQ(age, 0.0);
  EXPECT_EQ(rate, 0.0);
}

// The tab and the card read the hosted node only through the host's interface: a fake in
// its place is all they show, and the card hands it the App's tip.
TEST(NodeSyncCard, InputsComeFromTheHostedNodeInterface) {
  // Declared before the guard that puts it in place, so it is still alive when the guard is
  // destroyed.
  ormek_top::testing::FakeHostedNode fake;
  auto& st = fake.state;
  // The numbers set here all differ from one another, so a field copied into the wrong place fails
  // its check.
  st.phase = 3;
  st.pid = 4242;
  st.peers = 4;
  st.height = 500;
  st.net_tip = 900;
  st.settled = 450;
  st.retry_at = 1'800'000'040;
  st.restarts = 2;
  st.boot = {10, 20};
  st.message = "exit 77";
  st.log = "/data/node.log";
  ormek_top::testing::ScopedFakeHostedNode in_place(fake);

  auto a = frozen_app();
  a->tip_height = 1234;
  const auto in = forge::card_inputs(*a);
  // card_inputs() also acts: it passes the App's tip on to the host. The fake just records it, so
  // net_tip stays at 900 below.
  EXPECT_EQ(fake.raised, 1234u);
  EXPECT_EQ(in.phase, 3);
  EXPECT_EQ(in.pid, 4242u);
  EXPECT_EQ(in.peers, 4u);
  EXPECT_EQ(in.height, 500u);
  EXPECT_EQ(in.net_tip, 900u);
  EXPECT_EQ(in.settled, 450u);
  EXPECT_EQ(in.retry_at, 1'800'000'040u);
  EXPECT_EQ(in.restarts, 2u);
  EXPECT_EQ(in.boot_done, 10u);
  EXPECT_EQ(in.boot_total, 20u);
  EXPECT_EQ(in.message, "exit 77");
  EXPECT_EQ(in.log_path, "/data/node.log");

  const auto body = heroes::node_body_inputs(*a);
  EXPECT_EQ(body.phase, 3);
  EXPECT_EQ(body.node_peers, 4u);
  EXPECT_EQ(body.node_height, 500u);

  EXPECT_TRUE(forge::band_visible());
  // ASSERT and not EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(forge::node_progress().has_value());
  EXPECT_EQ(forge::node_progress()->target, 900u);
  // st is a reference into the installed fake, so the change is seen at once, without installing
  // it again.
  st.phase = 0;  // not hosting: no band, no progress
  EXPECT_FALSE(forge::band_visible());
  EXPECT_FALSE(forge::node_progress().has_value());
}

}  // namespace
