/*
 * Checks the ledger of texts sent to a model, from a single JSON line to the finished report.
 * Entries are built with new_at and turned into lines, which ledger_summary reads back and
 * render_summary puts into words. The append tests write real files in temporary directories and
 * cover access rights, symbolic links, a write cut short and parallel writers. Times are passed in
 * as plain numbers, so no result depends on the clock.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ormek_veil/veil.hpp"
#include "vesk_core/full_disk_testing.hpp"

namespace {

using ormek_veil::Kind;
using ormek_veil::LedgerEntry;
using ormek_veil::Replacement;

// Gives a test its own directory and removes it with all its contents when the test ends, also
// after a failed ASSERT, which returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ormek-veil-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads in binary mode so that bytes are compared exactly. A file that cannot be opened reads as
// empty.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares whole lines, so the order of the fields, the spacing and the final line feed are all
// part of the fixed format.
TEST(Ledger, LineIsExact) {
  // BLAKE3 of the empty input and of "abc" (the reference implementation's vectors).
  const auto e = LedgerEntry::new_at(1700000000, "cloud \"x\"\\\n\x1b", "", {});
  EXPECT_EQ(e.to_json_line(),
            "{\"ts\":1700000000,\"destination\":\"cloud \\\"x\\\"\\\\\\n\\u001b\",\"bytes\":0,"
            "\"blake3\":\"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\",\"redacted\":[],"
            "\"sent\":\"\"}\n");
  // The redacted list names each kind once and in the order of the enum, not of arrival: HEX,
  // EMAIL, HEX, SECRET becomes SECRET, HEX, EMAIL. One placeholder may appear under two kinds,
  // because VeilMap looks values up without their kind.
  const std::vector<Replacement> r = {{Kind::HEX, "[HEX_1]"}, {Kind::EMAIL, "[EMAIL_1]"}, {Kind::HEX, "[HEX_1]"},
                                      {Kind::SECRET, "[HEX_1]"}};
  const auto f = LedgerEntry::new_at(5, "d", "abc", r);
  EXPECT_EQ(f.bytes, 3u);
  EXPECT_EQ(f.blake3, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_NE(f.to_json_line().find(",\"redacted\":[\"SECRET\",\"HEX\",\"EMAIL\"],\"sent\":\"abc\"}\n"),
            std::string::npos);
  const std::vector<Replacement> three = {{Kind::EMAIL, "[EMAIL_1]"}, {Kind::EMAIL, "[EMAIL_2]"},
                                          {Kind::EMAIL, "[EMAIL_3]"}};
  EXPECT_EQ(LedgerEntry::new_at(1, "d", "x", three).redacted, std::vector<Kind>{Kind::EMAIL});
  EXPECT_EQ(ormek_veil::json_str("\b\f\x7f\xC3\xA9\t\r"), "\"\\u0008\\u000c\x7f\xC3\xA9\\t\\r\"");
}

TEST(Ledger, SummaryReadsBackWhatWasWritten) {
  // Holds a quote, a backslash, a line feed and a control byte, so the name comes back equal only
  // if writing and reading agree on the escapes.
  const std::string dest = "a \"q\" \\ b\nc\x1b";
  std::string text = LedgerEntry::new_at(100, dest, "abc", {}).to_json_line();
  text += LedgerEntry::new_at(300, dest, "x", std::vector<Replacement>{{Kind::HEX, "h"}, {Kind::EMAIL, "e"}})
              .to_json_line();
  const auto s = ormek_veil::ledger_summary(text, 5);
  EXPECT_EQ(s.sends, 2u);
  // Three bytes of "abc" and one of "x".
  EXPECT_EQ(s.bytes, 4u);
  EXPECT_EQ(s.last_ts, 300u);
  EXPECT_EQ(s.by_destination, (std::map<std::string, uint64_t>{{dest, 2}}));
  EXPECT_EQ(s.by_kind, (std::map<std::string, uint64_t>{{"EMAIL", 1}, {"HEX", 1}}));
  ASSERT_EQ(s.recent.size(), 2u);
  EXPECT_EQ(s.recent[0].ts, 300u);
  EXPECT_EQ(s.recent[0].kinds, (std::vector<std::string>{"HEX", "EMAIL"}));
  EXPECT_TRUE(s.recent[1].kinds.empty());
}

// Fixes how tolerant the reader is. A line counts as a send only if its destination can be read in
// full; a missing, negative or too large time falls back to 0, and a damaged kind list yields the
// names it still shows.
TEST(Ledger, SummarySkipsAndDefaults) {
  struct Case {
    std::string line;
    bool counted;
    uint64_t ts;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"{\"ts\":1,\"destination\":\"open", false, 0, {}},
      {"{\"ts\":1,\"destination\": \"spaced\"}", false, 0, {}},
      {"{\"ts\":1,\"bytes\":2}", false, 0, {}},
      {"{\"destination\":\"bad \\uZZ\"}", false, 0, {}},
      {"{\"destination\":\"surrogate \\ud800\"}", false, 0, {}},
      {"{\"destination\":\"no ts\",\"bytes\":3}", true, 0, {}},
      {"{\"ts\":99999999999999999999,\"destination\":\"big\"}", true, 0, {}},
      {"{\"ts\":-4,\"destination\":\"neg\"}", true, 0, {}},
      {"{\"ts\":7,\"destination\":\"k\",\"redacted\":[ \"\"IP\"\" , ,\"PATH\"", true, 7, {"IP", "PATH"}},
      {"{\"ts\":7,\"destination\":\"k\",\"redacted\":\"HEX\"}", true, 7, {}},
      {"{\"ts\":7,\"destination\":\"\\u00e9\\x\"}\r", true, 7, {}},
  };
  for (const auto& c : cases) {
    const auto s = ormek_veil::ledger_summary(c.line + "\n", 5);
    EXPECT_EQ(s.sends, c.counted ? 1u : 0u) << c.line;
    if (!c.counted || s.recent.empty()) continue;
    EXPECT_EQ(s.recent[0].ts, c.ts) << c.line;
    EXPECT_EQ(s.recent[0].kinds, c.kinds) << c.line;
  }
  EXPECT_EQ(ormek_veil::ledger_summary("{\"ts\":7,\"destination\":\"\\u00e9\\x\"}\r\n", 5).recent.at(0).destination,
            "\xC3\xA9x");
  const auto s = ormek_veil::ledger_summary("{\"destination\":\"no ts\"}", 5);
  // Time 0 stands for unknown, so the report shows "?" and not an age counted from 1970.
  EXPECT_EQ(ormek_veil::render_summary(s, 1000).find("   · ? → no ts (0 B)") != std::string::npos, true);
  // The first number is the largest 64-bit value and is still read; one more gives 0 instead of
  // wrapping around. Reading stops at the first byte that is no digit, so a leading space also
  // gives 0.
  EXPECT_EQ(ormek_veil::number_at("18446744073709551615x"), UINT64_MAX);
  EXPECT_EQ(ormek_veil::number_at("18446744073709551616"), 0u);
  EXPECT_EQ(ormek_veil::number_at(" 5"), 0u);
}

TEST(Ledger, RecentNewestFirstStable) {
  std::string text;
  const uint64_t times[] = {5, 9, 9, 1, 7, 3, 8};
  for (size_t i = 0; i < std::size(times); ++i) {
    text += LedgerEntry::new_at(times[i], "d" + std::to_string(i), "", {}).to_json_line();
  }
  const auto s = ormek_veil::ledger_summary(text, 5);
  std::vector<std::string> order;
  for (const auto& r : s.recent) order.push_back(r.destination);
  // Of the seven entries the times 3 and 1 fall off. The two entries with time 9 keep their order
  // in the file, d1 before d2.
  EXPECT_EQ(order, (std::vector<std::string>{"d1", "d2", "d6", "d4", "d0"}));
  EXPECT_TRUE(ormek_veil::ledger_summary(text, 0).recent.empty());
}

TEST(Ledger, Render) {
  EXPECT_EQ(ormek_veil::render_summary(ormek_veil::ledger_summary("", 5), 10),
            "🕶 Nothing has ever left this machine for an AI model.");
  // The sizes 1000, 536 and 0 add up to 1536 bytes, which is 1.5 KB at 1024 bytes each. Seen from
  // time 1100, the entries are 40, 100 and 200 seconds old, and 200 seconds are shown as 3 whole
  // minutes.
  std::string text = LedgerEntry::new_at(1000, "cloud", std::string(1000, 'a'), {}).to_json_line();
  text += LedgerEntry::new_at(1060, "cloud", std::string(536, 'b'),
                              std::vector<Replacement>{{Kind::EMAIL, "e"}, {Kind::HEX, "h"}})
              .to_json_line();
  // Written by hand without hash, kinds or text: such a line still counts as a request.
  text += "{\"ts\":900,\"destination\":\"box\",\"bytes\":0}\n";
  EXPECT_EQ(ormek_veil::render_summary(ormek_veil::ledger_summary(text, 5), 1100),
            "🕶 3 request(s) left this machine for an off-device model — 1.5 KB in total, last 40s ago.\n"
            "   to: box ×1, cloud ×2\n"
            "   hidden before sending (as placeholders, restored only here): EMAIL in 1, HEX in 1\n"
            "   · 40s ago → cloud (536 B), hid HEX+EMAIL\n"
            "   · 100s ago → cloud (1000 B)\n"
            "   · 3m ago → box (0 B)\n"
            "   Recovery phrases and secret keys are never sent; a message containing one is refused.");
  // The smallest report that is not empty: no bytes, no age and nothing hidden must still give
  // complete sentences.
  const std::string zero = LedgerEntry::new_at(5, "x", "", {}).to_json_line();
  const std::string r = ormek_veil::render_summary(ormek_veil::ledger_summary(zero, 5), 5);
  EXPECT_NE(r.find("— 0.0 KB in total, last 0s ago."), std::string::npos);
  EXPECT_NE(r.find("\n   nothing needed hiding in them.\n"), std::string::npos);
}

TEST(Ledger, Ages) {
  // The cases sit on both sides of each change of unit: seconds up to 119, minutes below two
  // hours, hours below two days, then days. Ages are rounded down, so 7199 seconds are 119
  // minutes.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0s ago"},        {119, "119s ago"},  {120, "2m ago"},      {7199, "119m ago"},
      {7200, "2h ago"},     {172799, "47h ago"}, {172800, "2d ago"}, {10 * 86400 + 5, "10d ago"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(ormek_veil::age_text(1'000'000 - d, 1'000'000), text) << d;
  // A time in the future, as after a clock was set back, shows as 0s and does not wrap around to a
  // huge age.
  EXPECT_EQ(ormek_veil::age_text(2'000'000, 1'000'000), "0s ago");
  EXPECT_EQ(ormek_veil::age_text(0, 1'000'000), "?");
}

TEST(Ledger, AppendCreatesPrivateFileAndDirectories) {
  TempDir dir;
  // Neither directory exists yet, so the first append has to create both, and the second must add
  // to the file and not replace it.
  const auto path = dir.path() / "a" / "b" / "veil-egress.jsonl";
  const auto e = LedgerEntry::new_at(1, "d", "hi", {});
  ASSERT_TRUE(ormek_veil::ledger_append(path.string(), e).ok());
  ASSERT_TRUE(ormek_veil::ledger_append(path.string(), e).ok());
  EXPECT_EQ(read_all(path), e.to_json_line() + e.to_json_line());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  // Group and others must have no rights on the new directory either.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A ledger left readable by others is made private again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(ormek_veil::ledger_append(path.string(), e).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Ledger, AppendRefusesSymlinkAndReportsErrors) {
  TempDir dir;
  const auto target = dir.path() / "elsewhere";
  { std::ofstream(target) << "keep\n"; }
  const auto link = dir.path() / "veil-egress.jsonl";
  // Following the link would write the record into a foreign file. The append has to fail with
  // ELOOP and leave the target as it was.
  std::filesystem::create_symlink(target, link);
  const auto e = LedgerEntry::new_at(1, "d", "hi", {});
  const auto r = ormek_veil::ledger_append(link.string(), e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value(), ELOOP);
  EXPECT_EQ(read_all(target), "keep\n");
  // A file where a directory should be.
  EXPECT_FALSE(ormek_veil::ledger_append((target / "x.jsonl").string(), e).ok());
  // A directory at the ledger's name.
  EXPECT_FALSE(ormek_veil::ledger_append(dir.path().string(), e).ok());
}

// A disk that fills in the middle of a line leaves it cut; the next record, written once
// there is room again, must still read back on its own line (else the report undercounts).
TEST(Ledger, ALineCutByAFullDiskDoesNotSwallowTheNext) {
  TempDir dir;
  const auto path = (dir.path() / "veil-egress.jsonl").string();
  const auto first = LedgerEntry::new_at(1, "first", "one", {});
  const auto cut = LedgerEntry::new_at(2, "cut", "two", {});
  const auto next = LedgerEntry::new_at(3, "next", "three", {});
  ASSERT_TRUE(ormek_veil::ledger_append(path, first).ok());
  // The size with one whole line is the base for the limit, so that exactly 60 bytes of the second
  // line fit.
  const auto whole = std::filesystem::file_size(path);
  // In a child: the file may grow by 60 bytes (past the destination), writes after that
  // fail (EFBIG).
  EXPECT_EQ(vesk_core::testing::exit_status_under_file_size_limit(
                whole + 60, [&] { return ormek_veil::ledger_append(path, cut).ok() ? 1 : 0; }),
            0)
      << "a cut line is reported as written";
  // Shows that the cut really happened. The 60 bytes hold the time, the destination, the size and
  // the first 12 digits of the hash, so the line is broken but its destination is readable.
  ASSERT_EQ(std::filesystem::file_size(path), whole + 60);

  ASSERT_TRUE(ormek_veil::ledger_append(path, next).ok());
  const std::string text = read_all(path);
  EXPECT_EQ(text.substr(text.size() - next.to_json_line().size()), next.to_json_line());
  const auto s = ormek_veil::ledger_summary(text, 5);
  // The cut line counts too, since its destination survived. Had the next record been joined to
  // it, the report would show only two sends.
  EXPECT_EQ(s.sends, 3u);
  EXPECT_EQ(s.by_destination, (std::map<std::string, uint64_t>{{"cut", 1}, {"first", 1}, {"next", 1}}));
  ASSERT_FALSE(s.recent.empty());
  EXPECT_EQ(s.recent[0].destination, "next");
  EXPECT_EQ(s.recent[0].ts, 3u);
  // A whole file gets no line feed before the next line.
  ASSERT_TRUE(ormek_veil::ledger_append(path, first).ok());
  EXPECT_EQ(read_all(path), text + first.to_json_line());
}

// Eight threads append 1000 lines each to one file without any lock in the test, so ledger_append
// alone must keep the lines apart.
TEST(Ledger, ConcurrentAppendsKeepLinesWhole) {
  TempDir dir;
  const auto path = (dir.path() / "veil-egress.jsonl").string();
  constexpr int THREADS = 8, EACH = 1000;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // join.
  std::vector<int> failures(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Lines of different lengths per thread, so a torn write would show.
      const std::string sent(100 + 37 * t, static_cast<char>('a' + t));
      const auto e = LedgerEntry::new_at(static_cast<uint64_t>(t + 1), "thread " + std::to_string(t), sent, {});
      for (int i = 0; i < EACH; ++i) failures[t] += !ormek_veil::ledger_append(path, e).ok();
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    // Builds each thread's line again from the same inputs, so that every line read back can be
    // compared byte for byte.
    expected.push_back(
        LedgerEntry::new_at(static_cast<uint64_t>(t + 1), "thread " + std::to_string(t),
                            std::string(100 + 37 * t, static_cast<char>('a' + t)), {})
            .to_json_line());
  }
  std::istringstream in(read_all(path));
  std::string line;
  std::vector<int> per_thread(THREADS, 0);
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // getline drops the line feed, while the expected lines end with one.
    const std::string whole = line + "\n";
    bool matched = false;
    for (int t = 0; t < THREADS && !matched; ++t) {
      if (whole == expected[t]) {
        ++per_thread[t];
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "torn line " << lines;
    // Stops at the first torn line, because the ones after it could fail for the same reason and
    // flood the output.
    if (!matched) break;
  }
  EXPECT_EQ(lines, static_cast<size_t>(THREADS * EACH));
  // The total alone could hide one thread's lost line behind another's doubled one, so each thread
  // is counted too.
  for (int n : per_thread) EXPECT_EQ(n, EACH);
  EXPECT_EQ(ormek_veil::ledger_summary(read_all(path), 5).sends, static_cast<uint64_t>(THREADS * EACH));
}

}  // namespace
