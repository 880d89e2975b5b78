// The boot's mining-history opening: a durable store in the data directory, the temporary
// fallback with its line, the stop hook that removes a temporary directory, an oversized
// log set aside, and history kept across a restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "ormek_node/runtime/mining_history_open.hpp"

namespace ormek_node::runtime {
namespace {

using ormek_api::mining_history::HistoryRange;

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "history-open-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(MiningHistoryOpen, FirstStartCreatesADurableStore) {
  Scratch d;
  std::FILE* err = std::tmpfile();
  const auto dir = d.path / "mining-history";
  auto s = open_mining_history_or_ephemeral(dir, err);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->ephemeral());
  EXPECT_EQ((*s)->dir(), dir);
  EXPECT_TRUE(std::filesystem::exists(dir / "vesk.wal"));
  EXPECT_EQ(std::filesystem::file_size(dir / "vesk.wal"), 0u);
  EXPECT_EQ(read_all(err), "");
  std::fclose(err);
}

TEST(MiningHistoryOpen, FileInTheWayFallsBackAndTheStopHookRemovesTheTemporaryDirectory) {
  Scratch d;
  const auto dir = d.path / "mining-history";
  std::ofstream(dir) << "not a directory";
  std::FILE* err = std::tmpfile();
  auto s = open_mining_history_or_ephemeral(dir, err);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->ephemeral());
  const std::string text = read_all(err);
  const std::string head = "\u26a0 mining-history store failed to open (create dir: ";
  const std::string tail =
      ") \u2014 falling back to an in-memory store. Network Power history won't persist across restarts; consensus "
      "is unaffected.\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  std::fclose(err);

  const auto temp = (*s)->dir();
  EXPECT_EQ(temp.parent_path(), std::filesystem::temp_directory_path());
  ASSERT_TRUE((*s)->record_sample(1'700'000'000, 5.0, 1).ok());
  EXPECT_TRUE(std::filesystem::exists(temp / "vesk.wal"));
  auto hook = mining_history_close_hook(*s);
  hook();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir));  // the file in the way is left alone
}

TEST(MiningHistoryOpen, OversizedLogIsSetAside) {
  Scratch d;
  const auto dir = d.path / "mining-history";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "vesk.wal", std::ios::binary) << std::string(100, 'x');
  ::setenv("VESK_DB_WAL_QUARANTINE_BYTES", "10", 1);
  ::setenv("VESK_DB_QUIET", "1", 1);
  std::FILE* err = std::tmpfile();
  auto s = open_mining_history_or_ephemeral(dir, err);
  ::unsetenv("VESK_DB_WAL_QUARANTINE_BYTES");
  ::unsetenv("VESK_DB_QUIET");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->ephemeral());
  EXPECT_TRUE(std::filesystem::exists(dir / "vesk.wal.quarantined-100"));
  EXPECT_EQ(std::filesystem::file_size(dir / "vesk.wal"), 0u);
  EXPECT_EQ(read_all(err), "");
  std::fclose(err);
}

TEST(MiningHistoryOpen, RestartKeepsHistory) {
  Scratch d;
  const auto dir = d.path / "mining-history";
  const uint64_t t = 1'700'000'000;
  {
    auto s = open_mining_history_or_ephemeral(dir, stderr);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->record_sample(t, 2.5, 3).ok());
    ASSERT_TRUE((*s)->record_sample(t + 60, 3.5, 4).ok());
    mining_history_close_hook(*s)();
  }
  auto s = open_mining_history_or_ephemeral(dir, stderr);
  ASSERT_TRUE(s.ok());
  auto points = (*s)->query_range(HistoryRange::H24, t + 60);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].hashrate, 3.5);
  EXPECT_EQ(points[1].miners, 4u);
}

}  // namespace
}  // namespace ormek_node::runtime
