// The chain inspection verbs: their argument rules, texts, JSON and exit codes, as tables
// over the verbs' pieces and through the real executable on stores made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exe_run.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_header/header.hpp"
#include "ormek_top/chain_verbs.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_sync/spine_origin.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace cvb = ormek_top::chain_verbs;
namespace cv = ormek_top_sync::chain_verify;
namespace fs = std::filesystem;
using ormek_top::testing::run_exe;
using ormek_top_sync::block_sync::P2PSyncState;
using std::chrono::seconds;
using V = std::vector<std::string>;

// Terminal escape sequences as string literals, so that the compiler joins them with the text
// beside them; Z ends whatever style is on. They are defined after the includes because macros
// with such short names would otherwise replace identifiers inside the headers.
#define R "\x1b[38;5;203m"
#define G "\x1b[38;5;114m"
#define Y "\x1b[38;5;220m"
#define GR "\x1b[38;5;245m"
#define C "\x1b[38;5;80m"
#define P "\x1b[38;5;177m"
#define B "\x1b[1m"
#define Z "\x1b[0m"

// Words that are not a height are skipped without an error, while order and repeats are kept: "0",
// "0", "+7" give 0, 0, 7. The largest 64-bit number is accepted, and the next one is dropped, not
// wrapped.
TEST(ChainVerbs, HeightsAreDigitsWithAnOptionalPlus) {
  EXPECT_EQ(cvb::hash_at_heights({"hash-at", "0", "0", "+7", "x7", "--json", "-1", "1 2", "1,000", "+", "",
                                  "18446744073709551615", "18446744073709551616", "++3", "hash-at"}),
            (std::vector<uint64_t>{0, 0, 7, UINT64_MAX}));
  // With no readable height the list is empty, the case in which the executable prints its usage
  // and exits with 2.
  EXPECT_EQ(cvb::hash_at_heights({"hash-at", "--json"}), std::vector<uint64_t>{});
  EXPECT_TRUE(cvb::wants_json({"verify-chain", "x", "--json"}));
  EXPECT_FALSE(cvb::wants_json({"verify-chain", "--JSON", "-json"}));
}

// An option's first occurrence decides, even when its value is unreadable: "--timeout -5 --timeout
// 7" gives the default 1800, not 7. An option at the end with no value is ignored. The environment
// value turns recent mode on only as exactly "1" or "true".
TEST(ChainVerbs, FullSyncOptions) {
  struct Case {
    V args;
    std::optional<std::string_view> env;
    std::optional<uint64_t> target;
    uint64_t timeout;
    bool recent;
  };
  const std::vector<Case> cases = {
      {{"full-sync"}, std::nullopt, std::nullopt, 1800, false},
      {{"full-sync", "--target", "0", "--timeout", "0"}, std::nullopt, 0, 0, false},
      {{"full-sync", "--timeout", "x", "--target"}, std::nullopt, std::nullopt, 1800, false},
      {{"full-sync", "--target", "+9", "--target", "5"}, std::nullopt, 9, 1800, false},
      {{"full-sync", "--timeout", "-5", "--timeout", "7"}, std::nullopt, std::nullopt, 1800, false},
      {{"full-sync", "--recent"}, std::nullopt, std::nullopt, 1800, true},
      {{"full-sync"}, "1", std::nullopt, 1800, true},
      {{"full-sync"}, "true", std::nullopt, 1800, true},
      {{"full-sync"}, "yes", std::nullopt, 1800, false},
      {{"full-sync"}, "TRUE", std::nullopt, 1800, false},
      {{"full-sync"}, " 1", std::nullopt, 1800, false},
  };
  for (const auto& c : cases) {
    const auto o = cvb::full_sync_options(c.args, c.env);
    EXPECT_EQ(o.target, c.target) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.timeout_secs, c.timeout) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.recent, c.recent) << ::testing::PrintToString(c.args) << " " << c.env.value_or("-");
  }
}

cv::VerifyReport report(std::optional<std::pair<uint64_t, cv::BreakReason>> b, uint64_t verified, uint64_t checked) {
  return cv::VerifyReport{std::move(b), verified, checked};
}

// verified_to is one past the last verified height: blocks 1 to 100 give 101 with 100 checked. A
// missing block is a break only below the synced watermark, so 101 against 101 is clean and
// reports null, while 50 against 101 stays a break. The last row checks that quotes and
// backslashes in a reason are escaped in the JSON.
TEST(ChainVerbs, VerifyJsonAndTheEffectiveBreak) {
  struct Case {
    cv::VerifyReport r;
    uint64_t synced;
    std::string want;
  };
  const std::vector<Case> cases = {
      {report(std::nullopt, 101, 100), 101,
       "{\"verified_to\":101,\"synced_to\":101,\"checked\":100,\"clean\":true,\"break\":null,\"ms\":7}\n"},
      // The download frontier at or above the synced watermark is no break.
      {report(std::pair{101, cv::BreakReason::missing()}, 101, 100), 101,
       "{\"verified_to\":101,\"synced_to\":101,\"checked\":100,\"clean\":true,\"break\":null,\"ms\":7}\n"},
      {report(std::pair{50, cv::BreakReason::missing()}, 50, 49), 101,
       "{\"verified_to\":50,\"synced_to\":101,\"checked\":49,\"clean\":false,\"break\":{\"height\":50,\"reason\":"
       "\"missing (download frontier)\"},\"ms\":7}\n"},
      {report(std::pair{9, cv::BreakReason::precheck("a \"quoted\" \\ reason")}, 9, 8), 20,
       "{\"verified_to\":9,\"synced_to\":20,\"checked\":8,\"clean\":false,\"break\":{\"height\":9,\"reason\":"
       "\"precheck failed: a \\\"quoted\\\" \\\\ reason\"},\"ms\":7}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cvb::verify_json(c.r, c.synced, 7), c.want);
}

TEST(ChainVerbs, VerifyPlainText) {
  const std::string head = "\n  " P B "\u25c6 ORMEK chain verification" Z "  " GR "(local store \u00b7 /s/db)" Z "\n  " GR
                           "downloaded:" Z " " Y "101" Z "   " GR "verified spine:" Z " " G "101" Z "   " GR "checked:" Z
                           " 100 in 12 ms\n";
  // The last argument says where the spine starts and goes into the clean line as given; the break
  // text below does not use it.
  EXPECT_EQ(cvb::verify_plain("/s/db", report(std::nullopt, 101, 100), 101, 12, "to genesis"),
            head + G "  \u2713 clean connected spine to genesis \u2014 every header prechecks and links to its parent" Z
                   "\n\n");
  EXPECT_EQ(cvb::verify_plain("/s/db", report(std::nullopt, 101, 100), 101, 12, "from h=40"),
            head + G "  \u2713 clean connected spine from h=40 \u2014 every header prechecks and links to its parent" Z
                   "\n\n");
  const auto b = cv::BreakReason::linkage(std::string(64, 'a'), std::string(64, 'b'), 7);
  // The reason is taken from the break itself, so this pins the layout around it and not the
  // wording of a linkage error.
  const std::string brk =
      "\n  " P B "\u25c6 ORMEK chain verification" Z "  " GR "(local store \u00b7 /s/db)" Z "\n  " GR "downloaded:" Z " " Y
      "101" Z "   " GR "verified spine:" Z " " G "7" Z "   " GR "checked:" Z " 6 in 12 ms\n" R
      "  \u2717 integrity break at height 7: " +
      b.to_string() + Z "\n\n";
  EXPECT_EQ(cvb::verify_plain("/s/db", report(std::pair{7, b}, 7, 6), 101, 12, "to genesis"), brk);
}

TEST(ChainVerbs, FullSyncBanner) {
  const std::string top = "\n  " P B "\u25c6 ORMEK full verifying sync" Z "  " GR "(store /s/db)" Z "\n" GR
                          "  connecting to the ormek-g0 mesh \u2014 downloading + verifying genesis\u2192tip\u2026" Z "\n";
  EXPECT_EQ(cvb::full_sync_banner("/s/db", {}), top + GR "  timeout 1800s \u00b7 Ctrl-C to stop" Z "\n\n");
  // A target of 0 is still announced as pinned here, although a turn shows it as unknown. The
  // monitor line comes after the blank line that closes the banner.
  EXPECT_EQ(cvb::full_sync_banner("/s/db", {0, 900, true}),
            top + GR "  target height pinned to 0" Z "\n" GR "  timeout 900s \u00b7 Ctrl-C to stop" Z "\n\n" GR
                     "  monitor mode \u2014 recent-window snap (recent_only)" Z "\n");
}

// Sets only the four numbers the tests vary; base and the break fields keep their defaults, which
// the turns treat as no break.
P2PSyncState state(uint64_t verified, uint64_t synced, uint64_t tip, uint32_t peers) {
  P2PSyncState s;
  s.verified_to = verified;
  s.synced_to = synced;
  s.network_tip = tip;
  s.peers = peers;
  return s;
}

// One turn looks at a state and decides whether the run ends. No exit value means carry on; 0 is
// complete, 1 a verification break, 3 a timeout and 4 a sync stuck at a height. Breaks are decided
// before completion, and completion before the timeout. Success goes to the output text and
// failures to the error text.
TEST(ChainVerbs, FullSyncTurns) {
  const std::string done_genesis =
      "\n" G B "  \u2713 full verifying sync complete \u2014 1,234,567 blocks verified as one connected spine to genesis" Z
      "\n\n";
  struct Case {
    const char* name;
    P2PSyncState s;
    cvb::FullSyncOptions o;
    std::chrono::milliseconds since;
    std::optional<int> exit;
    std::string out, err;
  };
  // Takes the state by value, so that editing the copy leaves the shared one as it was for the
  // other rows.
  auto with = [](P2PSyncState s, auto f) {
    f(s);
    return s;
  };
  const auto reached = state(1'234'567, 1'234'600, 1'234'567, 3);
  // Both time limits are strict. Without a peer, a reached tip counts only after more than 30 s:
  // 30,000 ms carries on and 30,001 ms completes. A timeout of 60 s likewise fires at 60,001 ms.
  // With timeout 0 a run that has reached its tip still exits with 0, because completion is looked
  // at first. Targets 0 and 1 never complete, even with 5,000 blocks verified.
  const std::vector<Case> cases = {
      {"reached, peers", reached, {}, std::chrono::milliseconds(1'000), 0, done_genesis, ""},
      {"reached, no peer yet", state(1'234'567, 0, 1'234'567, 0), {}, std::chrono::milliseconds(30'000), {}, "", ""},
      {"reached, no peer after 30 s", state(1'234'567, 0, 1'234'567, 0), {}, std::chrono::milliseconds(30'001), 0,
       done_genesis, ""},
      {"below the tip", state(10, 10, 11, 1), {}, std::chrono::milliseconds(5'000), {}, "", ""},
      {"timeout 0", state(10, 10, 11, 1), {std::nullopt, 0, false}, std::chrono::milliseconds(1), 3, "",
       "\n" R "  \u2717 timeout after 0s \u2014 verified 10 / target 11 (peers=1)" Z "\n\n"},
      {"timeout 0, reached", state(11, 10, 11, 1), {std::nullopt, 0, false}, std::chrono::milliseconds(1), 0,
       "\n" G B "  \u2713 full verifying sync complete \u2014 11 blocks verified as one connected spine to genesis" Z
       "\n\n",
       ""},
      {"target 1 never completes", state(5'000, 5'000, 5'000, 2), {1, 60, false}, std::chrono::milliseconds(60'001), 3,
       "", "\n" R "  \u2717 timeout after 60s \u2014 verified 5,000 / target 1 (peers=2)" Z "\n\n"},
      {"target 0 shows ?", state(5'000, 5'000, 5'000, 2), {0, 60, false}, std::chrono::milliseconds(60'001), 3, "",
       "\n" R "  \u2717 timeout after 60s \u2014 verified 5,000 / target ? (peers=2)" Z "\n\n"},
      {"nothing known", state(0, 0, 0, 0), {std::nullopt, 5, false}, std::chrono::milliseconds(6'000), 3, "",
       "\n" R "  \u2717 timeout after 5s \u2014 verified 0 / target ? (peers=0)" Z "\n\n"},
      {"verify break wins", with(reached, [](auto& s) { s.verify_break = "parent linkage broken at 9"; }), {},
       std::chrono::milliseconds(1), 1, "",
       "  " R "\u2717 verification break \u2014 parent linkage broken at 9" Z "\n  " R
       "  the downloaded chain does NOT form one connected spine. Aborting." Z "\n\n"},
      {"spine break", with(reached, [](auto& s) {
         s.spine_break = "no peer serves 12,000";
         s.spine_break_height = 12'000;
       }),
       {}, std::chrono::milliseconds(1), 4, "",
       "\n  " R "\u2717 SPINE BREAK \u2014 sync stuck at height 12,000" Z "\n  " R "  no peer serves 12,000" Z "\n\n"},
      {"unservable frontier", with(reached, [](auto& s) { s.unservable_height = 20'001; }), {},
       std::chrono::milliseconds(1), 4, "",
       "\n  " R "\u2717 SPINE BREAK \u2014 sync stuck at height 20,001" Z "\n  " R
       "  unservable frontier: no reachable peer holds this height" Z "\n\n"},
  };
  for (const auto& c : cases) {
    const auto t = cvb::full_sync_turn(c.s, c.o, c.since, false, "to genesis");
    EXPECT_EQ(t.exit, c.exit) << c.name;
    EXPECT_EQ(t.out, c.out) << c.name;
    EXPECT_EQ(t.err, c.err) << c.name;
    // No progress line was asked for, so none may be reported in any of these rows.
    EXPECT_FALSE(t.progress) << c.name;
  }
  // A live chain's tip moves on: an unpinned run ends at the tip it started for, less the
  // final depth (what is final there); a pinned target stays exact.
  cvb::FullSyncOptions deep{std::nullopt, 60, false, 8};
  // The run started for tip 1,008 with a final depth of 8, so 1,008 - 8 = 1,000 verified is
  // enough, although the tip has since moved to 5,000. At 999 it carries on.
  EXPECT_EQ(cvb::full_sync_turn(state(1'000, 1'000, 5'000, 2), deep, seconds(1), false, "to genesis", 1'008).exit, 0);
  EXPECT_EQ(cvb::full_sync_turn(state(999, 1'000, 5'000, 2), deep, seconds(1), false, "to genesis", 1'008).exit,
            std::nullopt);
  // The same 1,000 blocks no longer suffice, because the depth of 8 is not taken off a pinned
  // target.
  deep.target = 1'008;
  EXPECT_EQ(cvb::full_sync_turn(state(1'000, 1'000, 5'000, 2), deep, seconds(1), false, "to genesis", 1'008).exit,
            std::nullopt);
  EXPECT_EQ(cvb::full_sync_turn(reached, {}, seconds(1), false, "from h=70,001").out,
            "\n" G B "  \u2713 full verifying sync complete \u2014 1,234,567 blocks verified as one connected spine "
            "from h=70,001" Z "\n\n");
}

// A timeout typed as any number of seconds up to 2^64 - 1 is that many seconds: one past the
// clock's range (about 292 years in nanoseconds) neither overflows nor times out at once.
TEST(ChainVerbs, FullSyncTimeoutsPastTheClockRange) {
  struct Case {
    uint64_t timeout;
    std::chrono::steady_clock::duration since;
    std::optional<int> exit;
  };
  // A signed 64-bit count of nanoseconds holds about 9,223,372,036.85 s, so the rows sit on both
  // sides of that: ...036 still converts and ...037 does not. The longest possible elapsed time
  // passes a limit of ...035 s but not one of 2^64 - 1 s. The last rows show the strict limit:
  // exactly 5 s carries on, and 1 ns more times out.
  const std::vector<Case> cases = {
      {10'000'000'000ull, seconds(5), std::nullopt},
      {9'223'372'036ull, seconds(5), std::nullopt},
      {9'223'372'037ull, seconds(5), std::nullopt},
      {uint64_t(INT64_MAX), seconds(5), std::nullopt},
      {UINT64_MAX, seconds(5), std::nullopt},
      {UINT64_MAX, std::chrono::steady_clock::duration::max(), std::nullopt},
      {9'223'372'035ull, std::chrono::steady_clock::duration::max(), 3},
      {4, seconds(5), 3},
      {5, seconds(5), std::nullopt},
      {5, seconds(5) + std::chrono::nanoseconds(1), 3},
  };
  for (const auto& c : cases) {
    // An all-zero state can neither complete nor break, which leaves the timeout as the only thing
    // that can end the turn.
    const auto t = cvb::full_sync_turn(state(0, 0, 0, 0), {std::nullopt, c.timeout, false}, c.since, false, "to genesis");
    EXPECT_EQ(t.exit, c.exit) << c.timeout << " after " << c.since.count() << " ns";
  }
}

// The tip a run latches: never the engine's placeholder before a peer reports (a run latched
// to 1 never ended: its target stayed below what a run can be done for).
TEST(ChainVerbs, FullSyncLatchesTheFirstTipAPeerToldOf) {
  // The base is where the store itself starts; a tip that does not exceed it tells nothing about
  // the network.
  auto with_base = [](P2PSyncState s, uint64_t base) {
    s.base = base;
    return s;
  };
  // Zero stands for not latched yet. A tip is taken only when a peer is connected and the tip is
  // above the store's base: 5,988 over base 1 with one peer latches, and the same tip without a
  // peer does not. Once latched, the value stays at 5,988 even when the tip reads 6,100.
  const struct {
    const char* name;
    uint64_t latched;
    P2PSyncState s;
    uint64_t want;
  } cases[] = {
      {"no peer yet, the engine's tip 1", 0, with_base(state(1, 1, 1, 0), 1), 0},
      {"a peer, tip still the new store's 1", 0, with_base(state(1, 1, 1, 1), 1), 0},
      {"a peer, tip at the store's own base", 0, with_base(state(0, 5'000, 5'000, 2), 5'000), 0},
      {"a peer told of a tip past the base", 0, with_base(state(1, 1, 5'988, 1), 1), 5'988},
      {"a tip past the base, no peer connected", 0, with_base(state(1, 1, 5'988, 0), 1), 0},
      {"latched once, the tip moves on", 5'988, with_base(state(2, 6'000, 6'100, 3), 1), 5'988},
  };
  for (const auto& c : cases) EXPECT_EQ(cvb::full_sync_started_for(c.latched, c.s), c.want) << c.name;
}

TEST(ChainVerbs, ProgressLine) {
  struct Case {
    P2PSyncState s;
    std::optional<uint64_t> target;
    std::chrono::milliseconds since;
    std::string want;
  };
  // Builds the expected line with its colours, so that the rows below hold only the values that
  // differ.
  auto line = [](std::string v, std::string s, std::string t, std::string pct, int peers, int secs) {
    return "  " C "\u2b07" Z " verified " G + v + Z " / synced " Y + s + Z " / tip " + t + " \u00b7 " P + pct +
           "%" Z " \u00b7 " + std::to_string(peers) + " peers \u00b7 " + std::to_string(secs) + "s\n";
  };
  // Seconds are cut, not rounded: 999 ms shows 0s and 12,999 ms shows 12s. The percentage is
  // verified over target to one decimal, so 2 of 3 gives 66.7. An unknown target gives 0.0, and
  // 9,000 over a target of 1 stops at 100.0. A pinned target replaces the network tip of 3 in the
  // line.
  const std::vector<Case> cases = {
      {state(0, 0, 0, 0), std::nullopt, std::chrono::milliseconds(999), line("0", "0", "?", "0.0", 0, 0)},
      {state(1'000, 2'500, 3'000, 3), std::nullopt, std::chrono::milliseconds(12'999),
       line("1,000", "2,500", "3,000", "33.3", 3, 12)},
      {state(2, 2, 3, 1), std::nullopt, std::chrono::milliseconds(2'000), line("2", "2", "3", "66.7", 1, 2)},
      {state(9'000, 9'000, 3, 1), 0, std::chrono::milliseconds(0), line("9,000", "9,000", "?", "0.0", 1, 0)},
      {state(9'000, 9'000, 3, 1), 1, std::chrono::milliseconds(0), line("9,000", "9,000", "1", "100.0", 1, 0)},
  };
  for (const auto& c : cases) {
    cvb::FullSyncOptions o;
    o.target = c.target;
    // Far above the elapsed times in the rows, so no turn ends in a timeout.
    o.timeout_secs = 3'600;
    const auto t = cvb::full_sync_turn(c.s, o, c.since, true, "to genesis");
    EXPECT_TRUE(t.progress);
    // Only the first line is compared, because a turn may add its closing text after the progress
    // line.
    EXPECT_EQ(t.out.substr(0, t.out.find('\n') + 1), c.want);
  }
}

TEST(ChainVerbs, GroupedNumbers) {
  // The largest value has 20 digits, so its leading group has two; 999 and 1,000 lie on either
  // side of the first comma.
  for (const auto& [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1'000, "1,000"}, {1'234'567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}})
    EXPECT_EQ(ormek_top::tabs_ui::group(n), want);
}

// ---- through the executable

ormek_header::OrmekBlockHeaderV0 header_at(uint64_t height, const vesk_core::Hash32& parent) {
  // Builds a header that verify-chain accepts, with filler in the signature. The nonce depends on
  // the height, and the timestamps lie one second apart.
  ormek_header::OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.parent_hash = parent;
  h.timestamp_ms = 1760000000000ull + height * 1000;
  h.nonce_sqisign.bytes = vesk_core::Bytes(ormek_header::kNonceLength, uint8_t(height * 7));
  // Derived from the parent hash and the nonce, so both must be set before this line.
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.difficulty = 1000;
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  h.producer_sig.bytes = vesk_core::Bytes(64, 7);
  h.shielded_pool_root = vesk_core::Hash32{};
  return h;
}

// Each test gets its own directory and runs the real executable on a store the test process wrote.
// The test must have closed its own handle before it starts a verb, since the store is free for
// one opener at a time.
class ChainVerbsExe : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directories.
  fs::path dir = fs::temp_directory_path() / ("ormek-top-chain-verbs-" + std::to_string(::getpid()));
  fs::path db = dir / "blocks.db";
  // The order matters: StoreThatDoesNotOpen replaces the store path by its position, index 2. The
  // members above must also stay declared before this one, because it is built from them.
  V env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "ORMEK_TOP_DB=" + db.string(), "ORMEK_TOP_NODE=0"};
  // Height h sits at index h - 1. A test that writes a second store has to clear this first, or
  // the old headers are committed again.
  std::vector<ormek_header::OrmekBlockHeaderV0> chain;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Heights 1..n linked; with `broken_at`, that height names no stored parent. The store
  // is written as an earlier verb run leaves it: opened through the open sequence, so it
  // carries both markers.
  void fill(uint64_t n, std::optional<uint64_t> broken_at = std::nullopt) {
    {
      auto opened = ormek_top_sync::store_lifecycle::open_store_with_fallbacks(
          db.string(), true, ormek_block_store::OpenProgress::make());
      // A fatal assertion in a helper returns from the helper only; the test that called it goes
      // on.
      ASSERT_TRUE(opened.ok()) << opened.error();
      // The open sequence can fall back to another path, and then the verbs, which are given this
      // one, would look at a different store.
      ASSERT_EQ(opened->path, db.string());
      commit(opened->store, n, broken_at);
    }
    // The watchdog's open lets the store go a moment after the handle: wait until it is free.
    for (int i = 0; i < 500 && !ormek_block_store::BlockStore::open_blocking(db).ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void commit(ormek_block_store::BlockStore& store, uint64_t n, std::optional<uint64_t> broken_at = std::nullopt) {
    // Height 1 has an all-zero parent. The broken height gets the same value, so the break shows
    // only from height 2 upwards.
    vesk_core::Hash32 parent{};
    for (uint64_t h = 1; h <= n; ++h) {
      chain.push_back(header_at(h, broken_at == h ? vesk_core::Hash32{} : parent));
      // Takes the hash of the header as stored, broken or not, so the next block links correctly
      // and the chain has exactly one bad link.
      parent = chain.back().hash();
    }
    store.set_base(1);  // as every sync session starts
    // The commit does not reject a broken link, which is what lets a test store one for
    // verify-chain to find.
    ASSERT_TRUE(store.commit_bulk_trusted_durable(chain, false).ok());
    // The store is free for the next opener only once its background flush has ended.
    store.db.wait_for_background();
  }
  // Takes height `h` out of the index (the synced watermark stays above it).
  void drop(uint64_t h) {
    // Opens the store directly and releases it on return. It must run after fill and before the
    // executable is started.
    auto store = ormek_block_store::BlockStore::open_blocking(db);
    ASSERT_TRUE(store.ok());
    const auto k = ormek_block_store::height_key(h);
    ASSERT_TRUE(store->db.del(vesk_core::ByteSpan(k.data(), k.size())).ok());
  }
  // Valid for heights 1 to the number of blocks written; 0 would wrap the index and read outside
  // the vector.
  std::string hash_at(uint64_t h) const { return vesk_core::hex_encode(chain[h - 1].hash()); }
};

TEST_F(ChainVerbsExe, HashAtRowsAndExitCodes) {
  fill(20);
  // Twenty blocks from base 1 put the watermark at 21, the first height not held.
  const std::string synced = "synced_to 21\n";
  struct Case {
    V args;
    int code;
    std::string out, err;
  };
  // Rows come out in the order asked, repeats included, and "+3" is printed as 3. One height
  // without a block is enough for exit 1, though the others are still printed; it shows as a dash
  // in text and null in JSON. Without a usable height the exit code is 2, and only the error
  // stream has text.
  const std::vector<Case> cases = {
      {{"hash-at"}, 2, "", "usage: ormek-top hash-at <height> [<height> \u2026] [--json]\n"},
      {{"hash-at", "--json", "x"}, 2, "", "usage: ormek-top hash-at <height> [<height> \u2026] [--json]\n"},
      {{"hash-at", "3", "+3", "20"}, 0, synced + "3 " + hash_at(3) + "\n3 " + hash_at(3) + "\n20 " + hash_at(20) + "\n", ""},
      {{"hash-at", "21", "1"}, 1, synced + "21 \u2014\n1 " + hash_at(1) + "\n", ""},
      {{"hash-at", "--json", "0", "2"}, 1,
       "{\"synced_to\":21,\"blocks\":[{\"height\":0,\"hash\":null},{\"height\":2,\"hash\":\"" + hash_at(2) + "\"}]}\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = run_exe(c.args, env);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ChainVerbsExe, StoreThatDoesNotOpen) {
  fs::create_directories(dir);
  // A regular file stands where the store's parent directory would be, so the path can be neither
  // opened nor created.
  std::ofstream(dir / "file") << "x";
  const std::string bad = (dir / "file" / "blocks.db").string();
  V e = env;
  e[2] = "ORMEK_TOP_DB=" + bad;
  // full-sync is given --recent because without it the disk floor is checked first and could end
  // the run before the store is opened.
  for (const V& args : {V{"hash-at", "1"}, V{"verify-chain"}, V{"full-sync", "--recent"}}) {
    const auto r = run_exe(args, e);
    EXPECT_EQ(r.code, 2) << args[0];
    // Only the start and the end are fixed; the text between them is the store's own error.
    EXPECT_TRUE(r.err.starts_with(R "\u2717 open store " + bad + ": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(Z "\n")) << r.err;
  }
}

TEST_F(ChainVerbsExe, VerifyChainVerdicts) {
  struct Case {
    const char* name;
    std::optional<uint64_t> broken_at, dropped;
    int code;
    std::string json_head, plain;
  };
  // Thirty blocks give a watermark of 31 and 30 checked. A break at height 12 leaves 11 checked
  // and one at 5 leaves 4, as the count stops just below the break. The expected JSON ends before
  // the run time, or before the hashes of a linkage error, because those values are not fixed
  // here.
  const std::vector<Case> cases = {
      {"clean", std::nullopt, std::nullopt, 0,
       "{\"verified_to\":31,\"synced_to\":31,\"checked\":30,\"clean\":true,\"break\":null,\"ms\":",
       G "  \u2713 clean connected spine to genesis \u2014 every header prechecks and links to its parent" Z "\n\n"},
      {"the frontier at synced", std::nullopt, 31, 0,
       "{\"verified_to\":31,\"synced_to\":31,\"checked\":30,\"clean\":true,\"break\":null,\"ms\":",
       "\u2713 clean connected spine to genesis"},
      {"missing below synced", std::nullopt, 12, 1,
       "{\"verified_to\":12,\"synced_to\":31,\"checked\":11,\"clean\":false,\"break\":{\"height\":12,\"reason\":"
       "\"missing (download frontier)\"},\"ms\":",
       R "  \u2717 integrity break at height 12: missing (download frontier)" Z "\n\n"},
      {"broken parent", 5, std::nullopt, 1,
       "{\"verified_to\":5,\"synced_to\":31,\"checked\":4,\"clean\":false,\"break\":{\"height\":5,\"reason\":"
       "\"parent linkage broken at ",
       R "  \u2717 integrity break at height 5: parent linkage broken at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db);
    // Cleared together with the store, so that the new headers are again found at height minus
    // one.
    chain.clear();
    fill(30, c.broken_at);
    if (c.dropped) drop(*c.dropped);
    const auto j = run_exe({"verify-chain", "--json"}, env);
    EXPECT_EQ(j.code, c.code) << j.out << j.err;
    EXPECT_TRUE(j.out.starts_with(c.json_head) && j.out.ends_with("}\n")) << j.out;
    // The second run starts from the watermark the first persisted: the same verdict.
    const auto p = run_exe({"verify-chain"}, env);
    EXPECT_EQ(p.code, c.code);
    EXPECT_NE(p.out.find(c.plain), std::string::npos) << p.out;
  }
}

// The verbs open the store as the dashboard does. A store the open sequence wrote before is
// used as it is; one without its network-id or heal marker (an older build's, or one whose
// one-time heal never ran) is moved aside, kept whole, and the verb works on a fresh store.
TEST_F(ChainVerbsExe, StoresAreOpenedThroughTheOpenSequence) {
  struct Case {
    const char* name;
    bool netid, healver;
    std::optional<std::string> aside;  // the label it is moved aside with
  };
  const std::vector<Case> cases = {
      {"both markers", true, true, std::nullopt},
      {"no heal marker", true, false, "pre-heal"},
      {"no markers", false, false, "pre-netid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole directory and not just the store, because markers and moved-aside stores
    // from the previous row lie beside it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    chain.clear();
    {
      // Opened directly, without the open sequence, so no marker is written and each row decides
      // which ones exist.
      auto store = ormek_block_store::BlockStore::open_blocking(db);
      ASSERT_TRUE(store.ok()) << store.error();
      commit(*store, 30);
    }
    if (c.netid) std::ofstream(db.string() + ".netid") << "ormek-g3";
    if (c.healver) std::ofstream(db.string() + ".healver") << "frontier-stall-heal-v7.2.5";
    // The first verb run meets the prepared store and does any moving aside; the hash-at run after
    // it already finds the result.
    const auto v = run_exe({"verify-chain", "--json"}, env);
    // A store moved aside leaves a fresh one, with nothing to verify yet.
    EXPECT_EQ(v.code, c.aside ? 1 : 0) << v.out << v.err;
    const auto h = run_exe({"hash-at", "30"}, env);
    // The path is resolved first because the temporary directory may be reached through a link,
    // and the error text is compared with the resolved form.
    const fs::path aside = fs::canonical(dir) / ("blocks.db." + c.aside.value_or("none"));
    if (!c.aside) {
      EXPECT_TRUE(v.out.starts_with("{\"verified_to\":31,\"synced_to\":31,\"checked\":30,\"clean\":true")) << v.out;
      EXPECT_EQ(h.code, 0);
      EXPECT_EQ(h.out, "synced_to 31\n30 " + hash_at(30) + "\n");
    } else {
      // A fresh store has no break, so the JSON says clean, yet the exit code above is 1 because
      // nothing was verified.
      EXPECT_NE(v.out.find("\"clean\":true"), std::string::npos) << v.out;
      EXPECT_EQ(h.code, 1) << h.out;
      EXPECT_NE(h.out.find("30 \u2014"), std::string::npos) << h.out;
      if (!c.netid) {
        EXPECT_NE(v.err.find("KEPT as " + aside.string()), std::string::npos) << v.err;
      }
      // Kept whole beside the fresh store, and moved once only.
      auto kept = ormek_block_store::BlockStore::open_blocking(aside.string());
      ASSERT_TRUE(kept.ok()) << kept.error();
      // The old watermark and the block at height 30 show that the store was moved with its data
      // and not rebuilt.
      EXPECT_EQ(kept->synced, 31u);
      ASSERT_TRUE(kept->get_stored_at_height(30));
      EXPECT_EQ(kept->get_stored_at_height(30)->hash_hex, hash_at(30));
      // Counts directories only, so marker files with the same prefix do not add to it. A second
      // one would mean that the hash-at run moved the fresh store aside as well.
      size_t asides = 0;
      for (const auto& e : fs::directory_iterator(dir))
        asides += e.path().filename().string().starts_with("blocks.db.pre-") && e.is_directory();
      EXPECT_EQ(asides, 1u);
    }
    // Either way the store now carries both markers.
    std::ifstream netid(db.string() + ".netid"), heal(db.string() + ".healver");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(netid), {}), "ormek-g3");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(heal), {}), "frontier-stall-heal-v7.2.5");
  }
}

TEST_F(ChainVerbsExe, CleanLineNamesWhereTheSpineStarts) {
  fill(30);
  {
    auto store = ormek_block_store::BlockStore::open_blocking(db);
    ASSERT_TRUE(store.ok()) << store.error();
    // Records that the spine starts at height 11. The handle closes with this block, before the
    // executable needs the store.
    ormek_top_sync::spine_origin::raise(store->db, 11);
  }
  const auto p = run_exe({"verify-chain"}, env);
  EXPECT_EQ(p.code, 0);
  EXPECT_NE(p.out.find("\u2713 clean connected spine from h=11 \u2014 every header"), std::string::npos) << p.out;
  // Configured from that height, the same store is a spine to genesis of that base.
  V e = env;
  // The origin now equals the configured base, so the verdict says genesis where it named h=11
  // before.
  e.push_back("ORMEK_SYNC_BASE=11");
  EXPECT_NE(run_exe({"verify-chain"}, e).out.find("\u2713 clean connected spine to genesis"), std::string::npos);
}

TEST_F(ChainVerbsExe, FullSyncDiskFloorTimeoutAndRecent) {
  // The full-sync runs get a home of their own and a single bootstrap peer on the loopback
  // interface.
  V net = env;
  net.push_back("ORMEK_TOP_HOME=" + (dir / "top").string());
  net.push_back("ORMEK_BOOTSTRAP_PEERS=/ip4/127.0.0.1/tcp/9/p2p/12D3KooWE3byUaHmf56oYNMv9RrHyPVNuX7vjPmaBXYQZpuFNdr4");
  V huge = net;
  // A floor of a billion gigabytes, which no real disk meets, so the refusal does not depend on
  // the machine.
  huge.push_back("ORMEK_MIN_FREE_GB=1000000000");
  // The disk floor refuses before the store opens.
  auto r = run_exe({"full-sync", "--timeout", "0"}, huge);
  EXPECT_EQ(r.code, 77);
  EXPECT_TRUE(r.err.starts_with(R "\u26a0 not holding the whole chain: ")) << r.err;
  EXPECT_EQ(r.out, "");
  // No store was created, which shows that the refusal came before the open.
  EXPECT_FALSE(fs::exists(db));
  // Recent mode skips the floor and says so; time-out 0 ends at the first turn.
  for (const auto& [args, extra] : std::vector<std::pair<V, std::string>>{
           {{"full-sync", "--timeout", "0", "--recent"}, ""}, {{"full-sync", "--timeout", "0"}, "ORMEK_SYNC_RECENT=1"}}) {
    V e = huge;
    if (!extra.empty()) e.push_back(extra);
    r = run_exe(args, e);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.out.find("monitor mode \u2014 recent-window snap (recent_only)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(R "  \u2717 timeout after 0s \u2014 verified "), std::string::npos) << r.err;
  }
  V yes = net;
  // "yes" is not an accepted value, so this is a full run and the disk floor applies; it therefore
  // starts from the environment without the impossible floor.
  yes.push_back("ORMEK_SYNC_RECENT=yes");
  r = run_exe({"full-sync", "--timeout", "0", "--target", "0"}, yes);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out.find("monitor mode"), std::string::npos);
  EXPECT_NE(r.out.find(GR "  target height pinned to 0" Z), std::string::npos);
  // The pinned 0 appears in the banner, but the timeout line treats it as unknown and prints a
  // question mark.
  EXPECT_NE(r.err.find("/ target ? (peers=0)"), std::string::npos) << r.err;
}

}  // namespace
