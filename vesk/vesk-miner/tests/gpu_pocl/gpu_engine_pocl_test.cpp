// The GPU engine end to end on pocl: gpu_mining_loop with the real device, miner client
// and VDF against an in-process node whose submit route runs the node's dual-lane check.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <mutex>
#include <thread>

#include "gpu_support.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_http/router.hpp"
#include "vesk_http/server.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/gpu_loop.hpp"

namespace {

using namespace vesk_miner;
using vesk_miner_gpu_test::TempCwd;

const std::string kWallet = "3f" + std::string(62, 'c');

// A node of one challenge: shares at 2^-10, blocks practically never; every submission is
// checked as the node checks it and answered accepted (share) or rejected.
struct FakeNode {
  client::Challenge challenge;
  vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  std::mutex mu;
  std::vector<std::string> queries;
  std::function<void()> before_first_challenge;  // under mu
  std::vector<client::Submission> valid;
  int invalid = 0;
  boost::asio::io_context io;
  std::unique_ptr<vesk_http::Server> server;
  std::thread thread;

  FakeNode() {
    challenge.height = 12;
    challenge.vdf_input[3] = 9;
    challenge.blake4_target = 1;
    challenge.vdf_t = 64;
    challenge.share_target = UINT64_MAX >> 10;
    challenge.share_vdf_t = 16;
    vesk_http::Router router;
    router.add("GET", "/api/v1/mining/challenge", vesk_http::SyncHandler([this](const vesk_http::Request& r) {
      std::lock_guard lock(mu);
      if (queries.empty() && before_first_challenge) before_first_challenge();
      queries.push_back(r.query);
      vesk_http::Response res;
      res.body = vesk_codec::to_json_string(challenge);
      res.set_header("Content-Type", "application/json");
      return res;
    }));
    router.add("POST", "/api/v1/mining/submit", vesk_http::SyncHandler([this](const vesk_http::Request& r) {
      vesk_http::Response res;
      res.set_header("Content-Type", "application/json");
      auto sub = vesk_codec::from_json<client::Submission>(vesk_core::as_bytes(r.body));
      const bool ok = sub && client::check_submission_at(group, challenge, *sub, challenge.share_target,
                                                         challenge.share_vdf_t);
      std::lock_guard lock(mu);
      if (ok) {
        valid.push_back(*sub);
        res.body = R"({"accepted":true,"reason":null,"share":true})";
      } else {
        ++invalid;
        res.body = R"({"accepted":false,"reason":"verify_mismatch","share":false})";
      }
      return res;
    }));
    auto s = vesk_http::Server::bind(io, "127.0.0.1:0", std::move(router));
    if (!s) throw std::runtime_error(s.error());
    server = std::move(s).value();
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  ~FakeNode() {
    server->stop();
    io.stop();
    thread.join();
    server.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// The GPU loop against `node` (its status files in `status_dir`) until `shares` shares are
// checked, 120 s pass or the loop fails; then stopped and joined. True when it failed.
bool mine_until(FakeNode& node, const std::string& status_dir, const engine::Stats& stats, uint64_t shares) {
  engine::set_status_dir_for_tests(status_dir);
  ::setenv("ORMEK_GPU_BATCH", "65536", 1);
  engine::Flag stop = engine::make_flag(), failed = engine::make_flag();
  auto throttle = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread loop([&] { engine::gpu_mining_loop(node.url(), kWallet, stats, stop, failed, throttle); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      std::lock_guard lock(stats->mu);
      if (stats->s.shares_ok >= shares || std::chrono::steady_clock::now() > deadline || failed->load()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop->store(true);
  loop.join();
  ::unsetenv("ORMEK_GPU_BATCH");
  engine::set_status_dir_for_tests("");
  return failed->load();
}

TEST(GpuEnginePocl, MinesCheckedSharesThroughTheClient) {
  TempCwd cwd("gpu-engine");
  FakeNode node;
  engine::Stats stats = engine::make_stats();
  EXPECT_FALSE(mine_until(node, cwd.path().string(), stats, 3));
  std::lock_guard lock(stats->mu);
  EXPECT_GE(stats->s.shares_ok, 3u);
  EXPECT_EQ(stats->s.shares_bad, 0u);
  EXPECT_TRUE(stats->s.connected);
  EXPECT_EQ(stats->s.last_height, 12u);
  EXPECT_EQ(stats->s.last_vdf_t, 16u);
  EXPECT_GT(stats->s.hashrate, 0);
  ASSERT_FALSE(stats->s.log.empty());
  EXPECT_EQ(stats->s.log.back().rfind("GPU: ", 0), 0u) << stats->s.log.back();
  EXPECT_NE(stats->s.log.front().find("GPU SHARE banked"), std::string::npos) << stats->s.log.front();

  std::lock_guard node_lock(node.mu);
  EXPECT_EQ(node.invalid, 0);
  ASSERT_GE(node.valid.size(), 3u);
  // One height: each solution is searched from the nonce after the last, from this
  // process's base for the height.
  const uint64_t base = engine::nonce_base(uint64_t(::getpid()), 0, 12);
  EXPECT_GE(node.valid[0].block.nonce - base, 0u);
  for (size_t i = 1; i < node.valid.size(); ++i)
    EXPECT_GT(node.valid[i].block.nonce - base, node.valid[i - 1].block.nonce - base) << i;
  ASSERT_FALSE(node.queries.empty());
  EXPECT_NE(node.queries[0].find("kind=gpu"), std::string::npos) << node.queries[0];
}

// The work-group functions pocl has compiled for the search kernel under a kernel cache.
std::set<std::string> compiled_search_kernels(const std::filesystem::path& cache) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    if (p.ends_with(".so") && p.find("/blake4_search/") != std::string::npos) out.insert(p);
  }
  return out;
}

// pocl finishes the kernel for a launch shape at its first launch (its cache gains that
// work-group function), which takes seconds: every function the run compiles must already
// be there when the first challenge is fetched, or the first find is made on a challenge
// that aged through the build. The cache is the test environment's, fresh for each process
// (ctest runs every test of this program in a process of its own).
TEST(GpuEnginePocl, FirstChallengeIsFetchedOnceTheKernelIsBuilt) {
  TempCwd cwd("gpu-warm-up");
  const char* cache_dir = std::getenv("POCL_CACHE_DIR");
  ASSERT_NE(cache_dir, nullptr) << "the test environment sets POCL_CACHE_DIR";
  const std::filesystem::path cache = cache_dir;
  FakeNode node;
  std::set<std::string> at_first_challenge;
  node.before_first_challenge = [&] { at_first_challenge = compiled_search_kernels(cache); };
  engine::Stats stats = engine::make_stats();
  EXPECT_FALSE(mine_until(node, cwd.path().string(), stats, 1));
  {
    std::lock_guard lock(stats->mu);
    EXPECT_GE(stats->s.shares_ok, 1u);
  }
  const std::set<std::string> at_end = compiled_search_kernels(cache);
  ASSERT_FALSE(at_end.empty()) << "pocl left no compiled search kernel in " << cache << ": nothing to compare";
  std::lock_guard lock(node.mu);
  EXPECT_EQ(at_first_challenge, at_end) << "the kernel was still being built after the first challenge was fetched";
}

}  // namespace

namespace {

// Through the supervisor's seam: the GPU engine mines on pocl and the run ends cleanly.
TEST(GpuEnginePocl, SupervisorRunsTheInstalledGpuEngine) {
  TempCwd cwd("gpu-supervisor");
  engine::set_status_dir_for_tests(cwd.path().string());
  ::setenv("ORMEK_GPU_BATCH", "65536", 1);
  FakeNode node;
  engine::install_gpu_engine();
  engine::Stats stats = engine::make_stats();
  engine::Flag stop = engine::make_flag(), use_gpu = engine::make_flag(true), failed = engine::make_flag();
  std::thread sup([&] { engine::supervisor(node.url(), kWallet, stats, stop, use_gpu, failed); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool mined = false;
  while (!mined && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(stats->mu);
      mined = stats->s.mode == "GPU" && stats->s.shares_ok >= 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop->store(true);
  sup.join();
  while (engine::running_engine_threads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  engine::set_gpu_mining_loop(nullptr);
  ::unsetenv("ORMEK_GPU_BATCH");
  engine::set_status_dir_for_tests("");
  EXPECT_TRUE(mined);
  EXPECT_EQ(engine::running_engine_threads(), 0u);
  EXPECT_TRUE(use_gpu->load());  // no fallback was asked for
  std::lock_guard lock(stats->mu);
  std::vector<std::string> lines(stats->s.log.rbegin(), stats->s.log.rend());  // oldest first
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\u2699 mining engine \u2192 GPU");
  EXPECT_EQ(lines[1].rfind("GPU: ", 0), 0u) << lines[1];
  std::lock_guard node_lock(node.mu);
  EXPECT_EQ(node.invalid, 0);
}

}  // namespace
