// The entry's truth rule, option parser, help text and sync-mode file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top/entry.hpp"
#include "ormek_top_host/startup_util.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace fs = std::filesystem;

// Reads the file as raw bytes, so comparisons are byte-exact. A file that cannot be opened comes
// back as an empty string, not as an error, so a missing file shows up as a mismatch against the
// expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EnvFlag, LenientTruthTable) {
  // The rows fix the rule as false for unset, blank, 0, no, off and false, after trimming (Unicode
  // spaces included) and ignoring case. Other readable words are true, even "maybe". The
  // comparison is on text, not on a number, so "00" is true. A lone \xff byte, which is not valid
  // UTF-8, reads as false.
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {
      {nullptr, false}, {"", false},     {"0", false},   {"no", false},    {"off", false},
      {"false", false}, {" Off ", false}, {"FALSE", false}, {"\t no\n", false}, {"\xc2\xa0off\xe2\x80\x83", false},
      {"1", true},      {"yes", true},   {"TRUE", true}, {"on", true},     {"maybe", true},
      {"\xff", false},  {"00", true},
  };
  for (const auto& c : cases) {
    ScopedEnv e("ORMEK_HEADLESS", c.value);
    EXPECT_EQ(ormek_top::env_flag("ORMEK_HEADLESS"), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ParseArgs, OptionTable) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    // Seconds; 2 when no option sets it. A repeated option keeps its last value, so -n 5 -n 0
    // gives 0, and zero is accepted here. A leading plus sign is accepted too.
    uint64_t interval;
    bool lite, once;
    std::string api, feed;
  } cases[] = {
      {{}, 2, false, false, std::string(ormek_top::kDefaultApi), std::string(ormek_top::kDefaultFeed)},
      {{"--interval", "+7"}, 7, false, false, std::string(ormek_top::kDefaultApi), std::string(ormek_top::kDefaultFeed)},
      {{"-n", "5", "-n", "0"}, 0, false, false, std::string(ormek_top::kDefaultApi), std::string(ormek_top::kDefaultFeed)},
      {{"-l", "-1"}, 2, true, true, std::string(ormek_top::kDefaultApi), std::string(ormek_top::kDefaultFeed)},
      {{"--lite", "--once", "--tui", "--no-sync", "--sync", "--no-update"}, 2, true, true,
       std::string(ormek_top::kDefaultApi), std::string(ormek_top::kDefaultFeed)},
      {{"--api", "", "--feed", "x", "--api", "http://a"}, 2, false, false, "http://a", "x"},
      // a consumed value is never an option
      {{"--api", "--lite"}, 2, false, false, "--lite", std::string(ormek_top::kDefaultFeed)},
  };
  for (const auto& c : cases) {
    // Asked before parse_args, which exits the process on a refusal and would take the whole test
    // run with it.
    EXPECT_FALSE(ormek_top::top_core::refusal_of(c.args)) << ::testing::PrintToString(c.args);
    const auto cfg = ormek_top::top_core::parse_args(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(cfg.interval, c.interval) << label;
    EXPECT_EQ(cfg.lite, c.lite) << label;
    EXPECT_EQ(cfg.once, c.once) << label;
    EXPECT_EQ(cfg.api, c.api) << label;
    EXPECT_EQ(cfg.feed, c.feed) << label;
    // The same for every row: the dashboard stays on with or without --tui, and the update note
    // stays off with or without --no-update.
    EXPECT_TRUE(cfg.tui) << label;
    EXPECT_FALSE(cfg.update_note) << label;
  }
}

TEST(ParseArgs, UnknownWordsFlagsAndValuesAreRefused) {
  using V = std::vector<std::string>;
  // Options are case-sensitive, and a message repeats the spelling that was typed (-n or
  // --interval). 18446744073709551616 is 2^64, one more than a uint64_t holds, so it must be
  // refused rather than wrapped to 0. After -n the word -1 is taken as the value and refused,
  // although on its own it is a valid flag.
  const std::pair<V, std::string> cases[] = {
      {{"frobnicate"}, "ormek-top: unknown command `frobnicate`"},
      {{"--lite", "bogus"}, "ormek-top: unknown command `bogus`"},
      {{"--frob"}, "ormek-top: unknown option `--frob`"},
      {{"--LITE"}, "ormek-top: unknown option `--LITE`"},
      {{"-n", "abc"}, "ormek-top: -n takes a number of seconds, not `abc`"},
      {{"-n", "18446744073709551616"}, "ormek-top: -n takes a number of seconds, not `18446744073709551616`"},
      {{"-n", "-1"}, "ormek-top: -n takes a number of seconds, not `-1`"},
      {{"-n", "5", "--interval"}, "ormek-top: --interval needs a number of seconds"},
      {{"--api"}, "ormek-top: --api needs a URL"},
      {{"--feed"}, "ormek-top: --feed needs a URL"},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(ormek_top::top_core::refusal_of(args), line) << line;
}

// Any interval -n accepts is waited out as written: one past the clock's nanoseconds (about
// 292 years) neither overflows nor turns into the 200 ms floor.
TEST(LiteLoop, WaitIsTheIntervalLessTheRefreshAtLeast200Ms) {
  // The cap on a wait, 9223372036854775807 ms. Dividing by 1000 gives 9223372036854775 s, whose
  // milliseconds end in 775000 and still fit. One second more would end in 776000, past the cap,
  // so it becomes the cap. The refresh time comes off after capping, hence kLongest - 5000 in the
  // last row. In the row with 1 s and 5000 ms spent, a plain unsigned subtraction would wrap
  // instead of giving the 200 ms floor.
  constexpr uint64_t kLongest = uint64_t(INT64_MAX);
  struct Case {
    uint64_t interval_secs, spent_ms, want_ms;
  } cases[] = {
      {2, 500, 1'500},
      {2, 0, 2'000},
      {0, 0, 200},
      {1, 900, 200},
      {1, 5'000, 200},
      {10'000'000'000ull, 0, 10'000'000'000'000ull},
      {10'000'000'000ull, 1'000, 9'999'999'999'000ull},
      {kLongest / 1000, 0, kLongest / 1000 * 1000},
      {kLongest / 1000 + 1, 0, kLongest},
      {UINT64_MAX, 0, kLongest},
      {UINT64_MAX, 5'000, kLongest - 5'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ormek_top::top_core::lite_wait_ms(c.interval_secs, c.spent_ms), c.want_ms)
        << c.interval_secs << " s less " << c.spent_ms << " ms";
}

TEST(ParseArgsDeathTest, ARefusalPrintsTheUsageAndExitsTwo) {
  const std::vector<std::string> args = {"--lite", "--frob"};
  // parse_args runs in a child process, as it does not return here. The pattern is a regular
  // expression matched against standard error, so the brackets are escaped.
  EXPECT_EXIT(ormek_top::top_core::parse_args(args), ::testing::ExitedWithCode(2),
              "unknown option `--frob`\nusage: ormek-top \\[FLAGS\\]");
}

TEST(ParseArgsDeathTest, HelpPrintsAndExitsZeroEvenAfterOtherOptions) {
  const std::vector<std::string> args = {"--lite", "-n", "3", "-h", "--bogus"};
  // An empty pattern matches any standard error, so only the exit status is checked. The unknown
  // --bogus after -h does not turn it into a refusal.
  EXPECT_EXIT(ormek_top::top_core::parse_args(args), ::testing::ExitedWithCode(0), "");
}

// The expected text is the help as written out line by line, with placeholders for the
// build-time values (made from the text, not from our code).
TEST(Help, TextIsByteExact) {
  std::string want = slurp(fs::path(ORMEK_TEST_DIR) / "data" / "help_text.txt");
  // Replaces the first occurrence only, so each placeholder has to stand once in the data file. A
  // failed ASSERT_NE leaves just this lambda: the remaining placeholders are still filled in and
  // the comparison below still runs.
  auto put = [&](std::string_view key, std::string_view value) {
    const auto at = want.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    want.replace(at, key.size(), value);
  };
  put("VERSION", "9.9.9");
  put("APIDEFAULT", "http://x/api/v1/status");
  put("SITEHOST", "ormek.network");
  put("APIDOCS", "https://ormek.network/api.html");
  put("OPENAPI", "https://ormek.network/ormek-top-openapi.json");
  const std::string got = ormek_top::help::help_text("9.9.9", "http://x/api/v1/status");
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 144);
}

class SyncMode : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart. The directory is not
  // created here, because the test needs persist_sync_mode to do that.
  fs::path dir = fs::temp_directory_path() / ("ormek-top-sync-" + std::to_string(::getpid()));
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SyncMode, HomeOrderAndTrimmedRead) {
  {
    ScopedEnv top("ORMEK_TOP_HOME", (dir / "top").c_str());
    EXPECT_EQ(ormek_top::startup_util::sync_mode_path(), dir / "top" / "sync-mode");
    EXPECT_FALSE(ormek_top::startup_util::read_sync_mode());
    ormek_top::startup_util::persist_sync_mode("full");  // creates the missing directory
    EXPECT_EQ(slurp(dir / "top" / "sync-mode"), "full");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(dir / "top" / "sync-mode") << "  full \n";
    EXPECT_EQ(ormek_top::startup_util::read_sync_mode(), "full");
    // Leaves an empty file, which reads as an empty string and so differs from the missing file
    // above, which gives no value.
    std::ofstream(dir / "top" / "sync-mode", std::ios::trunc).flush();
    EXPECT_EQ(ormek_top::startup_util::read_sync_mode(), "");
  }
  ScopedEnv top("ORMEK_TOP_HOME", nullptr);
  ScopedEnv home("HOME", dir.c_str());
  EXPECT_EQ(ormek_top::startup_util::sync_mode_path(), dir / ".ormek-top" / "sync-mode");
  // An empty HOME counts as unset, so the path falls through to USERPROFILE.
  ScopedEnv no_home("HOME", "");
  ScopedEnv profile("USERPROFILE", (dir / "p").c_str());
  EXPECT_EQ(ormek_top::startup_util::sync_mode_path(), dir / "p" / ".ormek-top" / "sync-mode");
}

}  // namespace

#include "ormek_top_views/settings_names.hpp"
#include "vesk_core/settings.hpp"

namespace {

TEST(TopSettings, NoneOfOursIsUnknownToTheRegistry) {
  // Registration has to come before the check, which reports names the registry does not know.
  ormek_top::settings_names::register_top_settings();
  std::vector<vesk_core::settings::EnvEntry> env;
  for (auto name : ormek_top::settings_names::names()) env.push_back({std::string(name), "x"});
  const auto report = vesk_core::settings::global_registry().check(vesk_core::settings::Env(env), "ORMEK_");
  EXPECT_TRUE(report.unknown.empty()) << ::testing::PrintToString(report.unknown);
  // Guards the check above, which would also pass if the list of names were empty.
  EXPECT_NE(std::find(ormek_top::settings_names::names().begin(), ormek_top::settings_names::names().end(),
                      "ORMEK_TOP_NODE_CHILD"),
            ormek_top::settings_names::names().end());
}

}  // namespace
