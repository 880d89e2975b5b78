// The daily unshield window: settings, the sliding 86,400 s bound, the refusal's free
// amount and wait, the file it keeps across restarts; and the texts of its refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ormek_api/shielded_window.hpp"

namespace ormek_api::shielded {
namespace {

constexpr u128 kCoin = kGlyphsPerOrmek;

struct Err {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ~Err() {
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ormek-window-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

UnshieldWindow with_cap(std::optional<std::string> cap, Err& err, std::optional<std::string> file = std::nullopt) {
  return UnshieldWindow::from_settings(std::move(cap), std::move(file), 1'000'000, err.f);
}

TEST(UnshieldWindowSettings, CapTexts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<u128> cap;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, false},   {"  \t", std::nullopt, false},
      {"off", std::nullopt, false},        {" 5 ", 5 * kCoin, false},   {"+5", 5 * kCoin, false},
      {"0", 0, false},                     {"OFF", 0, true},            {"1.5", 0, true},
      {"-1", 0, true},                     {"+", 0, true},              {"340282366920938463463374607431768211456", 0, true},
      {"340282366920938463463374607431768211455", ~u128(0), false},  // saturates when scaled to glyphs
  };
  for (const auto& c : cases) {
    Err err;
    auto w = with_cap(c.text, err);
    EXPECT_EQ(w.cap(), c.cap) << (c.text ? *c.text : "(unset)");
    EXPECT_EQ(!err.text().empty(), c.warns) << (c.text ? *c.text : "(unset)");
  }
  Err err;
  with_cap(" 1.5\"x ", err);
  EXPECT_EQ(err.text(), "\u26a0 ORMEK_UNSHIELD_DAILY_CAP=\"1.5\\\"x\" is not a whole number; capping at 0\n");
}

TEST(UnshieldWindowSettings, NoCapAdmitsEverythingAndRecordsNothing) {
  Err err;
  auto w = with_cap("off", err);
  EXPECT_TRUE(w.take_at(100, ~u128(0)).ok());
  EXPECT_TRUE(w.entries().empty());
  auto d = w.status_at(100);
  EXPECT_FALSE(d.unshield_cap_active);
  EXPECT_EQ(d.unshield_cap_glyphs, std::nullopt);
  EXPECT_EQ(d.unshield_available_glyphs, std::nullopt);
  EXPECT_EQ(d.unshield_window_secs, 86400u);
}

TEST(UnshieldWindowSettings, ZeroCapRefusesAnyAmountWithoutWait) {
  Err err;
  auto w = with_cap("1.5", err);
  auto r = w.check_at(100, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ShieldedSubmitError::Kind::WithdrawalLimit);
  EXPECT_EQ(r.error().wait_secs, std::nullopt);
  EXPECT_TRUE(w.check_at(100, 0).ok());
}

TEST(UnshieldWindow, FreeAmountAndWait) {
  Err err;
  auto w = with_cap("1", err);
  const uint64_t t = 1'000'000;
  ASSERT_TRUE(w.take_at(t, 6 * kCoin / 10).ok());
  ASSERT_TRUE(w.take_at(t + 10, 3 * kCoin / 10).ok());
  auto r = w.check_at(t + 20, 2 * kCoin / 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().amount, kCoin);                // cap
  EXPECT_EQ(r.error().required, kCoin / 10);         // free now
  EXPECT_EQ(r.error().wait_secs, uint64_t(86380));   // when the first entry leaves
  EXPECT_TRUE(w.check_at(t + 20, kCoin / 10).ok());  // exactly what is free
  // More than the whole cap: no wait.
  auto big = w.check_at(t + 20, kCoin + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().wait_secs, std::nullopt);
  EXPECT_EQ(w.entries().size(), 2u);  // checks record nothing
}

TEST(UnshieldWindow, TakeChecksAgainAfterAnotherWithdrawalLanded) {
  // Two withdrawals both pass the check while their proofs are verified; the first take
  // uses the room, the second take is refused and records nothing.
  Err err;
  auto w = with_cap("1", err);
  ASSERT_TRUE(w.check_at(100, 6 * kCoin / 10).ok());
  ASSERT_TRUE(w.check_at(100, 6 * kCoin / 10).ok());
  EXPECT_TRUE(w.take_at(101, 6 * kCoin / 10).ok());
  auto second = w.take_at(102, 6 * kCoin / 10);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().required, 4 * kCoin / 10);
  EXPECT_EQ(w.entries().size(), 1u);
}

TEST(UnshieldWindow, EntryLeavesExactlyAtTheWindowLength) {
  // (age of the one entry, whether a full-cap withdrawal fits)
  const std::pair<uint64_t, bool> cases[] = {{86399, false}, {86400, true}, {86401, true}};
  for (const auto& [age, fits] : cases) {
    Err err;
    auto w = with_cap("1", err);
    ASSERT_TRUE(w.take_at(500'000, 1).ok());
    EXPECT_EQ(w.check_at(500'000 + age, kCoin).ok(), fits) << age;
    EXPECT_EQ(w.status_at(500'000 + age).unshield_admitted_in_window, fits ? 0u : 1u) << age;
  }
  // The cap itself fits; one glyph more does not.
  Err err;
  auto w = with_cap("1", err);
  EXPECT_TRUE(w.check_at(10, kCoin).ok());
  EXPECT_FALSE(w.check_at(10, kCoin + 1).ok());
  // Near the epoch the cut-off is 0: an entry at time 0 is outside, one at 1 inside.
  ASSERT_TRUE(w.take_at(0, kCoin).ok());
  EXPECT_TRUE(w.check_at(5, kCoin).ok());
}

TEST(UnshieldWindow, StatusReportsUseAndAvailability) {
  Err err;
  auto w = with_cap("2", err);
  ASSERT_TRUE(w.take_at(1000, kCoin / 2).ok());
  auto d = w.status_at(1001);
  EXPECT_TRUE(d.unshield_cap_active);
  EXPECT_EQ(d.unshield_cap_glyphs, 2 * kCoin);
  EXPECT_EQ(d.unshield_used_glyphs, kCoin / 2);
  EXPECT_EQ(d.unshield_available_glyphs, 3 * kCoin / 2);
  EXPECT_EQ(d.unshield_admitted_in_window, 1u);
}

TEST(UnshieldWindowFile, SurvivesARestart) {
  TempDir dir;
  const auto file = (dir.path / "unshield.json").string();
  Err err;
  {
    auto w = with_cap("1", err, file);
    ASSERT_TRUE(w.take_at(999'000, 7).ok());
    ASSERT_TRUE(w.take_at(999'500, 5).ok());
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[[999000,\"7\"],[999500,\"5\"]]");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "unshield.tmp"));
  auto again = with_cap("1", err, file);
  ASSERT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.status_at(999'600).unshield_used_glyphs, 12u);
  EXPECT_EQ(err.text(), "");
}

// A commit held just before its file I/O until the test lets it go.
struct CommitGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};
CommitGate& commit_gate() {
  static CommitGate g;
  return g;
}
void hold_commit() {
  auto& g = commit_gate();
  std::unique_lock lock(g.mu);
  g.entered = true;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open; });
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(UnshieldWindowFile, TheFileIsWrittenOutsideTheOwnersLock) {
  TempDir dir;
  const auto file = (dir.path / "unshield.json").string();
  Err err;
  auto w = with_cap("1", err, file);
  std::mutex window_mu;  // the owner's lock, as the shielded bridge holds it
  UnshieldWindow::set_commit_pause_for_tests(&hold_commit);
  std::thread first([&] {
    std::optional<WindowWrite> write;
    {
      std::lock_guard lock(window_mu);
      auto r = w.reserve_at(999'000, 7);
      ASSERT_TRUE(r.ok());
      write = std::move(*r);
    }
    write->commit();
  });
  {
    std::unique_lock lock(commit_gate().mu);
    commit_gate().cv.wait(lock, [] { return commit_gate().entered; });
  }
  UnshieldWindow::set_commit_pause_for_tests(nullptr);
  // While the first write is held inside its I/O, the window answers and records.
  std::optional<WindowWrite> second;
  {
    std::lock_guard lock(window_mu);
    EXPECT_EQ(w.status_at(999'100).unshield_admitted_in_window, 1u);
    auto r = w.reserve_at(999'500, 5);
    ASSERT_TRUE(r.ok());
    second = std::move(*r);
  }
  {
    std::lock_guard lock(commit_gate().mu);
    commit_gate().open = true;
  }
  commit_gate().cv.notify_all();
  first.join();
  EXPECT_EQ(slurp(file), "[[999000,\"7\"]]");
  second->commit();
  EXPECT_EQ(slurp(file), "[[999000,\"7\"],[999500,\"5\"]]");
  EXPECT_EQ(err.text(), "");
}

TEST(UnshieldWindowFile, AnOlderWriteNeverReplacesANewerOne) {
  TempDir dir;
  const auto file = (dir.path / "unshield.json").string();
  Err err;
  auto w = with_cap("1", err, file);
  auto older = w.reserve_at(999'000, 7);
  auto newer = w.reserve_at(999'500, 5);
  ASSERT_TRUE(older.ok() && newer.ok());
  newer->commit();
  older->commit();  // came late: skipped
  EXPECT_EQ(slurp(file), "[[999000,\"7\"],[999500,\"5\"]]");
  // Without a file, or without a cap, there is nothing to write.
  auto no_file = with_cap("1", err);
  auto r = no_file.reserve_at(999'000, 7);
  ASSERT_TRUE(r.ok());
  r->commit();
  EXPECT_EQ(no_file.entries().size(), 1u);
}

TEST(UnshieldWindowFile, ContentsAsRead) {
  struct Case {
    std::string text;
    size_t entries;  // with a cap of 1 coin
    bool warns;
  };
  const Case cases[] = {
      {"[]", 0, false},
      {" [ ] \n", 0, false},
      {"{}", 1, true},                                  // not an array: the whole cap counts
      {"[[1,\"5\"]] x", 1, true},                       // something after the array
      {"[[1,\"5\",2]]", 1, true},                       // a triple
      {"[[1,5]]", 1, true},                             // amount as a number
      {"[[1,\"5\"],[2,\"five\"],[3,\"+4\"]]", 2, false},  // the bad amount is skipped
      {"[[1,\"340282366920938463463374607431768211456\"]]", 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path / "w.json";
    { std::ofstream(file) << c.text; }
    Err err;
    auto w = with_cap("1", err, file.string());
    EXPECT_EQ(w.entries().size(), c.entries) << c.text;
    EXPECT_EQ(err.text().find("\u26a0 unshield window " + file.string() + " unreadable (") == 0, c.warns) << c.text;
    if (c.warns) {
      EXPECT_EQ(w.entries().back().amount, kCoin);
      EXPECT_FALSE(w.check_at(1'000'000, 1).ok()) << c.text;
    }
  }
  // Without a cap a malformed file still warns but records nothing.
  TempDir dir;
  { std::ofstream(dir.path / "w.json") << "{}"; }
  Err err;
  auto w = with_cap(std::nullopt, err, (dir.path / "w.json").string());
  EXPECT_TRUE(w.entries().empty());
  EXPECT_NE(err.text(), "");
}

// Only a missing file is a fresh window. A file that is there but cannot be read (a read
// error, bytes that are not UTF-8) may hold charges still inside the window: it counts as
// full, with the warning, and is never read as empty. A device that never ends is not read
// for ever.
TEST(UnshieldWindowFile, AFileThatCannotBeReadCountsAsFullNotEmpty) {
  enum class Form { Missing, Directory, Bytes, EndlessDevice };
  struct Case {
    Form form;
    std::string bytes;
    bool full;
    std::string why;  // the start of the reason in the warning
  };
  const Case cases[] = {
      {Form::Missing, "", false, ""},
      {Form::Directory, "", true, "read "},
      {Form::Bytes, "\xff\xfe", true, "not UTF-8"},
      {Form::Bytes, "[[999000,\"5\"]]\xc3", true, "not UTF-8"},  // cut inside a character
      {Form::EndlessDevice, "", true, "read /dev/zero: more than "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = c.form == Form::EndlessDevice ? std::filesystem::path("/dev/zero") : dir.path / "w.json";
    if (c.form == Form::Directory) std::filesystem::create_directory(file);
    if (c.form == Form::Bytes) std::ofstream(file, std::ios::binary) << c.bytes;
    Err err;
    auto w = with_cap("1", err, file.string());
    const std::string said = err.text();
    EXPECT_EQ(w.check_at(1'000'000, 1).ok(), !c.full) << said;
    if (!c.full) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(said.find("\u26a0 unshield window " + file.string() + " unreadable (" + c.why), 0u) << said;
    EXPECT_NE(said.find("); treating the window as full\n"), std::string::npos) << said;
  }
}

// A window read from `text` with a cap of 1 coin.
UnshieldWindow from_file_text(const TempDir& dir, const std::string& text, Err& err) {
  const auto file = dir.path / "w.json";
  { std::ofstream(file) << text; }
  return with_cap("1", err, file.string());
}

TEST(UnshieldWindowFile, AnEntryTimedInTheFutureCountsAsNow) {
  const uint64_t now = 1'000'000;
  // The largest time there is, and one a day ahead: both leave a day from now, and the
  // wait for them is a day, not a wrapped sum.
  for (const std::string time : {"18446744073709551615", "1086400"}) {
    TempDir dir;
    Err err;
    auto w = from_file_text(dir, "[[" + time + ",\"6000000000\"]]", err);
    auto r = w.check_at(now, 5 * kCoin / 10);
    ASSERT_FALSE(r.ok()) << time;
    EXPECT_EQ(r.error().required, 4 * kCoin / 10) << time;
    EXPECT_EQ(r.error().wait_secs, uint64_t(86400)) << time;
    EXPECT_FALSE(w.check_at(now + 86399, 5 * kCoin / 10).ok()) << time;
    EXPECT_TRUE(w.check_at(now + 86400, kCoin).ok()) << time;
    EXPECT_EQ(w.status_at(now + 86400).unshield_admitted_in_window, 0u) << time;
  }
  // Near the end of time the wait saturates instead of wrapping.
  TempDir dir;
  Err err;
  auto w = from_file_text(dir, "[[18446744073709551615,\"6000000000\"]]", err);
  auto r = w.check_at(UINT64_MAX - 10, 5 * kCoin / 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().wait_secs, uint64_t(10));
}

TEST(UnshieldWindowFile, EntriesOutOfTimeOrderExpireAndLeaveInTimeOrder) {
  const uint64_t t = 1'000'000;
  TempDir dir;
  Err err;
  // The second entry is older than a day although the first is not.
  auto w = from_file_text(dir, fmt::format("[[{},\"5000000000\"],[{},\"5000000000\"]]", t + 100, t - 90'000), err);
  EXPECT_TRUE(w.check_at(t + 200, 5 * kCoin / 10).ok());
  EXPECT_EQ(w.status_at(t + 200).unshield_admitted_in_window, 1u);
  EXPECT_EQ(w.entries().front().time, t + 100);
  // The wait counts from the entry that leaves first, not the first one written.
  TempDir dir2;
  auto v = from_file_text(dir2, fmt::format("[[{},\"6000000000\"],[{},\"3000000000\"]]", t + 100, t), err);
  auto r = v.check_at(t + 200, 2 * kCoin / 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().required, kCoin / 10);
  EXPECT_EQ(r.error().wait_secs, uint64_t(86200));
}

TEST(UnshieldWindowFile, MissingFileIsSilentAndUnwritableStillAdmits) {
  TempDir dir;
  Err err;
  auto w = with_cap("1", err, (dir.path / "nope" / "unshield").string());
  EXPECT_TRUE(w.entries().empty());
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(w.take_at(1000, 3).ok());  // the directory does not exist: the write fails
  EXPECT_EQ(err.text(), "\u26a0 could not persist the unshield window to " + (dir.path / "nope" / "unshield").string() + "\n");
  EXPECT_EQ(w.entries().size(), 1u);
  // A path without an extension writes its temporary file beside it as "<name>.tmp".
  auto plain = with_cap("1", err, (dir.path / "unshield").string());
  ASSERT_TRUE(plain.take_at(1000, 3).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path / "unshield"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "unshield.tmp"));
}

TEST(ShieldedTexts, FmtOrmek) {
  const std::pair<u128, const char*> cases[] = {
      {0, "0"}, {kCoin, "1"}, {15 * kCoin / 10, "1.5"}, {1, "0.0000000001"}, {1'234'500'000'000, "123.45"},
      {~u128(0), "34028236692093846346337460743.1768211455"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(fmt_ormek(v), text);
}

TEST(ShieldedTexts, Waits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 min"}, {59, "1 min"}, {60, "1 min"}, {61, "2 min"}, {3599, "60 min"},
      {3600, "1 h"}, {3660, "1 h 1 min"}, {7170, "2 h"}, {86380, "24 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(fmt_wait(s), text) << s;
}

TEST(ShieldedTexts, WithdrawalLimitSentences) {
  EXPECT_EQ(ShieldedSubmitError::withdrawal_limit(kCoin, kCoin / 10, 86380).message(),
            "withdrawals from the private pool are limited to 1 ORMEK per 24 hours while a security upgrade is "
            "prepared; 0.1 ORMEK is free right now and this withdrawal fits again in about 24 h. Nothing was "
            "queued and your note is untouched");
  EXPECT_EQ(ShieldedSubmitError::withdrawal_limit(kCoin, kCoin, std::nullopt).message(),
            "withdrawals from the private pool are limited to 1 ORMEK per 24 hours while a security upgrade is "
            "prepared; 1 ORMEK is free right now and this withdrawal is larger than the whole limit: split the note "
            "with a private send to yourself first, then withdraw the parts. Nothing was queued and your note is "
            "untouched");
}

}  // namespace
}  // namespace ormek_api::shielded
