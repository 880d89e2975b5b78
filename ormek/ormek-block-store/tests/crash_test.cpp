// The CLI's load killed with SIGKILL at pause points, round after round; every reopen
// must find what it reported committed, and a last run must finish the chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "ormek_chain_log/chain_log.hpp"
#include "support.hpp"
#include "cli_run.hpp"

using namespace ormek_block_store;

namespace {

// Heights run from 0 to 2999. The CLI tests spell out 2999 and 3000 in their expected output, so
// those change together with this.
constexpr uint64_t kBlocks = 3000;

// The returned vector is indexed by height, which check_store relies on when it compares hashes.
std::vector<ormek_header::OrmekBlockHeaderV0> write_chain_log(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto headers = bs_test::chain(0, kBlocks - 1);
  std::ofstream out(dir / "chain.log", std::ios::binary);
  for (const auto& h : headers) {
    ormek_chain_log::chain_log::Block b;
    b.header = h;
    auto rec = ormek_chain_log::chain_log::encode_record(b).value();
    const uint32_t n = uint32_t(rec.size());
    // Little-endian length prefix: a 300-byte record is preceded by 2C 01 00 00.
    const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(rec.data()), std::streamsize(rec.size()));
  }
  // A record the node is still writing: its length promises more than the file holds.
  const uint8_t torn[6] = {100, 0, 0, 0, 0xB5, 2};
  // The length says 100 but only two bytes follow, so a load has to end cleanly before this tail.
  out.write(reinterpret_cast<const char*>(torn), 6);
  return headers;
}

using bs_test::CliRun;
using bs_test::run_cli;

// `committed` may hold heights from many runs, in any order and repeated; only the largest counts,
// since every height up to it must be there. The ASSERTs return from this helper alone, so a
// caller that goes on must test HasFatalFailure.
void check_store(const std::filesystem::path& dir, const std::vector<uint64_t>& committed,
                 const std::vector<ormek_header::OrmekBlockHeaderV0>& headers) {
  auto opened = BlockStore::open_with_timeout_and_progress(dir, 60, OpenProgress::make());
  ASSERT_TRUE(opened.ok()) << opened.error();
  const BlockStore& s = *opened;
  const uint64_t last = committed.empty() ? 0 : *std::max_element(committed.begin(), committed.end());
  if (!committed.empty()) {
    EXPECT_GE(s.best_height, last);
    // `synced` is one past the last covered height: with 47 committed, best must be at least 47
    // and synced at least 48.
    EXPECT_GT(s.synced, last);
  }
  // With nothing committed `last` is 0 as well, so the second condition keeps an empty store from
  // being asked for block 0.
  for (uint64_t h = 0; h <= last && !committed.empty(); ++h) {
    auto b = s.get_stored_at_height(h);
    ASSERT_TRUE(b) << "committed height " << h << " missing";
    ASSERT_EQ(b->hash_hex, block_hash_text(headers[h]));
  }
  // No index entry without its row; the frontier stepped only over indexed heights.
  auto it = s.db.iter();
  while (auto kv = it.next()) {
    // Index keys are 0x01 and then the height in eight big-endian bytes. Stopping at the first
    // other key relies on the index entries coming first in the iteration.
    if (kv->first.empty() || kv->first[0] != 0x01) break;
    const uint64_t h = vesk_core::load_be64(kv->first.data() + 1);
    ASSERT_TRUE(s.get_block(as_text(kv->second))) << "index entry without a row at " << h;
  }
  for (uint64_t h = 0; h < s.synced; ++h) ASSERT_TRUE(s.has_height(h)) << "synced over a hole at " << h;
  // Together with the loop above this pins `synced` to the first missing height: it may neither
  // skip a hole nor lag behind.
  EXPECT_FALSE(s.has_height(s.synced));
}

}  // namespace

TEST(CrashRounds, KilledLoadsLoseNothingCommitted) {
  bs_test::TempDir root("crash");
  const auto chain_dir = root.path / "node";
  const auto store_dir = root.path / "store";
  const auto headers = write_chain_log(chain_dir);
  const auto chain_log_size = std::filesystem::file_size(chain_dir / "chain.log");
  const char* points[] = {"batch-write", "sync-1", "advance", "sync-2"};
  std::mt19937 rng(7);
  // Kept across rounds, like the store itself, so a later kill must not lose what an earlier round
  // reported.
  std::vector<uint64_t> committed;
  int kills = 0;
  for (int round = 0; round < 40; ++round) {
    const bool trusted = round % 2 == 0;
    // Ingest rounds are a subset of the trusted ones. Each four rounds go trusted with ingest,
    // plain, trusted without ingest, plain.
    const bool ingest = round % 4 == 0;
    // Gives for example "sync-1:2"; the number is from 1 to 3.
    const std::string pause = std::string(points[rng() % 4]) + ":" + std::to_string(1 + rng() % 3);
    std::vector<std::string> args{"load", "--chain", chain_dir.string(), "--store", store_dir.string(), "--batch", "16",
                                  "--fsync"};
    if (trusted) args.push_back("--trusted");
    CliRun r = run_cli(args, pause, ingest);
    committed.insert(committed.end(), r.committed.begin(), r.committed.end());
    // A round that never reaches its pause ends by itself and is still checked; the count after
    // the loop demands at least 31 kills in 40.
    if (r.paused) {
      ++kills;
      ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    }
    check_store(store_dir, committed, headers);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(kills, 30);
  CliRun last = run_cli({"load", "--chain", chain_dir.string(), "--store", store_dir.string(), "--fsync"}, "", false);
  ASSERT_TRUE(WIFEXITED(last.status) && WEXITSTATUS(last.status) == 0);
  // Stands for the whole chain, so the last check covers every height whatever the final run
  // printed.
  committed.push_back(kBlocks - 1);
  check_store(store_dir, committed, headers);
  // Loading must leave the node's log as it was, torn tail included.
  EXPECT_EQ(std::filesystem::file_size(chain_dir / "chain.log"), chain_log_size);
}

TEST(CliVerbs, AnswerOnALoadedStoreAndRefuseASecondOpen) {
  bs_test::TempDir root("cli");
  const auto chain_dir = root.path / "node";
  const auto store_dir = root.path / "store";
  const auto headers = write_chain_log(chain_dir);
  const std::string store = store_dir.string();
  CliRun second;
  CliRun first = run_cli({"load", "--chain", chain_dir.string(), "--store", store, "--trusted"}, "batch-write:1", false,
                         [&] { second = run_cli({"show", "--store", store}, "", false); });
  ASSERT_TRUE(first.paused);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0], "lock " + store + ": store is open elsewhere\n");
  EXPECT_EQ(WEXITSTATUS(second.status), 1);

  // Loads into the store the killed child left behind.
  CliRun load = run_cli({"load", "--chain", chain_dir.string(), "--store", store, "--trusted", "--fsync"}, "", true);
  ASSERT_EQ(WEXITSTATUS(load.status), 0);
  ASSERT_FALSE(load.lines.empty());
  EXPECT_EQ(load.lines.back(), "done best=2999 synced=3000\n");

  CliRun recent = run_cli({"recent", "--store", store, "--limit", "3"}, "", false);
  ASSERT_EQ(recent.lines.size(), 3u);
  EXPECT_EQ(recent.lines[0], "2999 " + block_hash_text(headers[2999]) + " 000000 tx=0 verified\n");
  CliRun search = run_cli({"search", "--store", store, "1234"}, "", false);
  ASSERT_FALSE(search.lines.empty());
  EXPECT_EQ(search.lines[0].substr(0, 5), "1234 ");
  CliRun scan = run_cli({"scan", "--store", store, "--from", "0"}, "", false);
  ASSERT_EQ(WEXITSTATUS(scan.status), 0) << (scan.lines.empty() ? "" : scan.lines[0]);
  // rfind from position 0 is a prefix test, so the rest of the line may vary.
  EXPECT_EQ(scan.lines[0].rfind("scan from=0 heights=3000 missing=0 bad=0 unlinked=0 ", 0), 0u) << scan.lines[0];
}

// A reading verb on a path with no store says so and fails: it neither makes an empty store
// there nor answers for one (a scan of nothing would be "clean").
TEST(CliVerbs, ReadingVerbsRefuseAPathWithoutAStore) {
  bs_test::TempDir root("cli-missing");
  const std::string missing = (root.path / "no-such-store").string();
  const std::vector<std::vector<std::string>> verbs = {
      {"show", "--store", missing},
      {"show", "--store", missing, "5"},
      {"recent", "--store", missing},
      {"search", "--store", missing, "1234"},
      {"scan", "--store", missing, "--from", "0"},
  };
  for (const auto& args : verbs) {
    CliRun run = run_cli(args, "", false);
    ASSERT_TRUE(WIFEXITED(run.status)) << args[0];
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << args[0] << ": " << run.text();
    EXPECT_EQ(run.text(), "no block store at " + missing + ": No such file or directory\n") << args[0];
    // Checked after each verb, so a directory made by one is not blamed on the next.
    EXPECT_FALSE(std::filesystem::exists(missing)) << args[0];
  }
}
