// Real processes: the block store filled from a producing node, as the dashboard's sync will.
// After 520 blocks, ormek-block-store-cli loads node 0's chain.log (trusted, fsync) with
// SST ingest off and then on: killed with SIGKILL at a batch's log sync (a second CLI run
// meanwhile is refused the store's lock), killed again at a frontier advance, reopened and
// checked, then run to the end. Every height's hash must equal the node's (its chain log,
// and the recent blocks its API shows), and `recent`, `search`, `scan` must answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "exe_support.hpp"
#include "cli_run.hpp"
#include "fmt/format.h"
#include "ormek_block_store/store.hpp"
#include "ormek_devnet/devnet.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {
namespace {

constexpr uint64_t kBlocks = 520;

using bs_test::CliRun;
using bs_test::run_cli;

// Height -> hash text of the blocks GET /v1/deruvarav/recent shows (each hash a JSON array
// of its 32 bytes).
std::map<uint64_t, std::string> api_recent(uint16_t api) {
  std::map<uint64_t, std::string> out;
  auto body = test::http(api, "GET", "/v1/deruvarav/recent");
  if (!body) return out;
  const std::string& j = *body;
  const std::string open = "{\"hash\":[";
  for (size_t p = 0; (p = j.find(open, p)) != std::string::npos;) {
    p += open.size();
    const size_t end = j.find(']', p);
    if (end == std::string::npos) break;
    vesk_core::Bytes hash;
    for (size_t q = p; q < end;) {
      size_t used = 0;
      hash.push_back(uint8_t(std::stoul(j.substr(q, end - q), &used)));
      q += used + 1;
    }
    const size_t hk = j.find("\"height\":", end);
    if (hk == std::string::npos || hash.size() != 32) break;
    out[std::stoull(j.substr(hk + 9))] = vesk_core::hex_encode(hash);
    p = end;
  }
  return out;
}

TEST(DevnetBlockStore, LoadedFromANodeKilledReopenedAndFinished) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-block-store", 1, rng);
  ASSERT_TRUE(test::usable(o));
  o.extra_env.push_back({"ORMEK_PRODUCE_MS", "25"});
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& node = net->nodes()[0];
  auto logs = [&] { return test::slurp(node.log); };
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(180), [&] {
    auto i = test::integrity(node.api_port);
    return i && i->height >= kBlocks;
  })) << logs();

  std::map<uint64_t, std::string> api_hashes;
  auto note_api = [&] {
    for (auto& [h, hash] : api_recent(node.api_port)) api_hashes[h] = hash;
  };
  note_api();
  ASSERT_FALSE(api_hashes.empty()) << "no recent blocks from the API: "
                                   << test::http(node.api_port, "GET", "/v1/deruvarav/recent").value_or("(none)");
  ASSERT_EQ(api_hashes.begin()->second.size(), 64u) << api_hashes.begin()->second;

  const std::string chain = node.data_dir.string();
  for (const bool ingest : {false, true}) {
    SCOPED_TRACE(ingest ? "SST ingest on" : "SST ingest off");
    const std::string store = (dir / (ingest ? "store-ingest" : "store-batch")).string();
    const std::vector<std::string> load{"load", "--chain", chain, "--store", store, "--batch", "64", "--trusted",
                                        "--fsync"};
    std::vector<uint64_t> committed;

    // Killed at the third batch's first log sync; a second CLI meanwhile is refused.
    CliRun second;
    CliRun first = run_cli(load, "sync-1:3", ingest, [&] { second = run_cli({"recent", "--store", store}, "", false); });
    ASSERT_TRUE(first.paused) << first.text();
    ASSERT_TRUE(WIFSIGNALED(first.status) && WTERMSIG(first.status) == SIGKILL);
    EXPECT_EQ(second.text(), "lock " + store + ": store is open elsewhere\n");
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
    EXPECT_EQ(first.committed.size(), 2u) << first.text();
    committed.insert(committed.end(), first.committed.begin(), first.committed.end());

    // Killed again at a frontier advance, further on.
    CliRun again = run_cli(load, "advance:3", ingest);
    ASSERT_TRUE(again.paused) << again.text();
    committed.insert(committed.end(), again.committed.begin(), again.committed.end());
    ASSERT_FALSE(committed.empty());

    // Reopened: every reported height is there with the node's hash.
    auto hashes = test::chain_hashes(node.data_dir);
    const uint64_t last = *std::max_element(committed.begin(), committed.end());
    ASSERT_GT(hashes.size(), last);
    {
      auto opened = ormek_block_store::BlockStore::open_with_timeout_and_progress(
          store, 60, ormek_block_store::OpenProgress::make());
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_GE(opened->best_height, last);
      EXPECT_GT(opened->synced, last);
      for (uint64_t h = 0; h <= last; ++h) {
        auto b = opened->get_stored_at_height(h);
        ASSERT_TRUE(b) << "committed height " << h << " missing";
        ASSERT_EQ(b->hash_hex, vesk_core::hex_encode(hashes[h])) << h;
      }
    }

    // Run to the end of what the node has written by now, once its log holds every block
    // the API has shown (the log trails the tip the API sees).
    note_api();
    const uint64_t shown = api_hashes.rbegin()->first;
    ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] { return test::chain_hashes(node.data_dir).size() > shown; }))
        << logs();
    CliRun rest = run_cli(load, "", ingest);
    ASSERT_TRUE(WIFEXITED(rest.status) && WEXITSTATUS(rest.status) == 0) << rest.text();
    ASSERT_FALSE(rest.lines.empty());
    unsigned long long best = 0, synced = 0;
    ASSERT_EQ(std::sscanf(rest.lines.back().c_str(), "done best=%llu synced=%llu", &best, &synced), 2)
        << rest.lines.back();
    EXPECT_GE(best, kBlocks);
    EXPECT_EQ(synced, best + 1);

    hashes = test::chain_hashes(node.data_dir);
    ASSERT_GT(hashes.size(), best);
    std::string mid_hash;
    {
      auto opened = ormek_block_store::BlockStore::open_blocking(store);
      ASSERT_TRUE(opened.ok()) << opened.error();
      size_t api_checked = 0;
      for (uint64_t h = 0; h <= best; ++h) {
        auto b = opened->get_stored_at_height(h);
        ASSERT_TRUE(b) << "height " << h << " missing";
        ASSERT_EQ(b->hash_hex, vesk_core::hex_encode(hashes[h])) << h;
        if (auto a = api_hashes.find(h); a != api_hashes.end()) {
          ASSERT_EQ(b->hash_hex, a->second) << "height " << h << " against the API";
          ++api_checked;
        }
      }
      // The API shows the braid's recent window (a few dozen blocks at a time, noted three
      // times): the last run stored every one of them.
      EXPECT_EQ(api_checked, api_hashes.size());
      EXPECT_GE(api_checked, 20u);
      mid_hash = opened->get_stored_at_height(kBlocks / 2)->hash_hex;
    }

    CliRun recent = run_cli({"recent", "--store", store, "--limit", "5"}, "", false);
    ASSERT_EQ(recent.lines.size(), 5u) << recent.text();
    EXPECT_EQ(recent.lines[0].rfind(fmt::format("{} {} ", best, vesk_core::hex_encode(hashes[best])), 0), 0u)
        << recent.lines[0];
    CliRun by_hash = run_cli({"search", "--store", store, mid_hash}, "", false);
    ASSERT_FALSE(by_hash.lines.empty());
    EXPECT_EQ(by_hash.lines[0].rfind(fmt::format("{} {} ", kBlocks / 2, mid_hash), 0), 0u) << by_hash.text();
    CliRun by_height = run_cli({"search", "--store", store, "300"}, "", false);
    ASSERT_FALSE(by_height.lines.empty());
    EXPECT_EQ(by_height.lines[0].rfind("300 " + vesk_core::hex_encode(hashes[300]) + " ", 0), 0u) << by_height.text();
    CliRun scan = run_cli({"scan", "--store", store, "--from", "0"}, "", false);
    EXPECT_TRUE(WIFEXITED(scan.status) && WEXITSTATUS(scan.status) == 0) << scan.text();
    ASSERT_FALSE(scan.lines.empty());
    EXPECT_EQ(scan.lines[0].rfind(fmt::format("scan from=0 heights={} missing=0 bad=0 unlinked=0 ", best + 1), 0), 0u)
        << scan.lines[0];
    if (HasFatalFailure()) return;
  }

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
