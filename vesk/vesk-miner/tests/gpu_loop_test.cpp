// The GPU mining loop against scripted ports (challenges, device finds, submit answers,
// a manual clock): nonce bases and continuation, the pass that ends without a find, the
// answer table, throttling, and the failures that hand over to the CPU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "fake_node.hpp"
#include "gpu_support.hpp"
#include "vesk_miner/gpu.hpp"
#include "vesk_miner/gpu_loop.hpp"

namespace {

using namespace vesk_miner::engine;
using vesk_core::Err;
using vesk_miner::client::Challenge;
using vesk_miner::client::SubmitResult;
using vesk_miner_gpu_test::read_text;
using vesk_miner_gpu_test::TempCwd;

constexpr uint64_t kPid = 4242;
const std::string kWallet(64, 'a');

struct Search {
  uint64_t target, base, count;
};

// Challenges and answers are consumed in order; when the challenges run out the run is
// told to stop. Every batch takes `batch_time` of the manual clock.
class ScriptedPorts : public GpuRunPorts {
 public:
  std::deque<vesk_core::Result<Challenge, std::string>> challenges;
  std::deque<vesk_core::Result<SubmitResult, std::string>> answers;
  std::map<uint64_t, uint64_t> finds;  // nonce -> word the device reports
  std::optional<std::string> search_error;
  std::chrono::milliseconds batch_time{100};
  std::vector<Search> searches;
  std::optional<std::string> warm_up_error;
  std::vector<std::string> calls;  // "warm-up N" and "fetch", in order
  std::vector<vesk_miner::client::Submission> submitted;
  std::vector<std::chrono::microseconds> sleeps;
  std::vector<std::string> reports;
  std::vector<double> fetch_hps;
  int balances = 0;
  std::vector<MinerStats> statuses;  // the record at every status write
  std::atomic<bool>* stop = nullptr;
  std::chrono::steady_clock::time_point clock{};

  vesk_core::Result<Challenge, std::string> fetch_challenge(double hps) override {
    fetch_hps.push_back(hps);
    calls.push_back("fetch");
    if (challenges.empty()) {
      stop->store(true);
      return Err(std::string("script over"));
    }
    auto c = std::move(challenges.front());
    challenges.pop_front();
    return c;
  }
  vesk_core::Result<SubmitResult, std::string> submit(const vesk_miner::client::Submission& s) override {
    submitted.push_back(s);
    if (answers.empty()) return SubmitResult{true, std::nullopt, true};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  vesk_core::Result<std::optional<uint64_t>, std::string> search(vesk_core::ByteSpan, uint64_t target, uint64_t base,
                                                                 uint64_t count) override {
    searches.push_back({target, base, count});
    clock += batch_time;
    if (search_error) return Err(*search_error);
    for (auto [nonce, word] : finds)
      if (nonce - base < count && word <= target) return std::optional<uint64_t>(nonce);
    return std::optional<uint64_t>();
  }
  vesk_core::Result<void, std::string> warm_up(uint64_t count) override {
    calls.push_back("warm-up " + std::to_string(count));
    if (warm_up_error) return Err(*warm_up_error);
    return {};
  }
  vesk_miner::DualLaneBlock prove(vesk_core::ByteSpan header, uint64_t nonce, uint64_t t,
                                  const std::atomic<bool>&) override {
    vesk_miner::DualLaneBlock b;
    b.header.assign(header.begin(), header.end());
    b.nonce = nonce;
    b.vdf.t = t;
    return b;
  }
  std::optional<u128> balance() override {
    ++balances;
    return u128(777);
  }
  void report(const std::string& m) override { reports.push_back(m); }
  void write_status(const MinerStats& s) override { statuses.push_back(s); }
  void sleep(std::chrono::microseconds d) override {
    sleeps.push_back(d);
    clock += d;
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
};

Challenge share_challenge(uint64_t height) {
  Challenge c;
  c.height = height;
  c.vdf_input[0] = uint8_t(height);
  c.blake4_target = 1000;  // no real word is this low: every find is a share
  c.vdf_t = 64;
  c.share_target = UINT64_MAX - 1;
  c.share_vdf_t = 8;
  return c;
}
Challenge solo_challenge(uint64_t height) {
  Challenge c = share_challenge(height);
  c.blake4_target = UINT64_MAX;
  c.share_target = 0;
  return c;
}

struct GpuRun {
  ScriptedPorts ports;
  SharedStats stats;
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<uint64_t> throttle_us{0};
  GpuLoopSettings settings{4096, 0};
  GpuRun() { ports.stop = &stop; }
  void go() { run_gpu_passes(ports, kWallet, stats, stop, failed, throttle_us, settings, kPid); }
};

TEST(GpuLoopSettings, BatchAndThrottleReadings) {
  const std::pair<std::optional<std::string>, uint64_t> batches[] = {
      {std::nullopt, 16777216}, {"4095", 16777216}, {"4096", 4096},   {"+65536", 65536}, {"x", 16777216},
      {"", 16777216},           {"-5000", 16777216}, {"++5000", 16777216}, {" 5000", 16777216},
      {"99999999999", 99999999999}};
  for (const auto& [v, want] : batches) EXPECT_EQ(gpu_batch_from(v), want) << v.value_or("<unset>");
  const std::pair<std::optional<std::string>, uint64_t> throttles[] = {
      {std::nullopt, 0}, {"0", 0}, {"+20", 20}, {"250", 250}, {"x", 0}, {"-3", 0}};
  for (const auto& [v, want] : throttles) EXPECT_EQ(gpu_throttle_ms_from(v), want) << v.value_or("<unset>");
}

// Share mode: the height starts at the process's base; the second solution at that height
// is searched from the nonce after the first.
TEST(GpuLoop, ShareModeContinuesAfterTheFind) {
  GpuRun r;
  const uint64_t base = nonce_base(kPid, 0, 7);
  r.ports.finds = {{base + 5000, 1}, {base + 9000, 1}};
  r.ports.challenges = {share_challenge(7), share_challenge(7)};
  r.go();
  ASSERT_EQ(r.ports.submitted.size(), 2u);
  EXPECT_EQ(r.ports.submitted[0].block.nonce, base + 5000);
  EXPECT_EQ(r.ports.submitted[1].block.nonce, base + 9000);
  ASSERT_GE(r.ports.searches.size(), 3u);
  EXPECT_EQ(r.ports.searches[0].base, base);
  EXPECT_EQ(r.ports.searches[1].base, base + 4096);
  EXPECT_EQ(r.ports.searches[2].base, base + 5001);  // second pass: after the first find
  EXPECT_EQ(r.ports.searches[0].target, UINT64_MAX - 1);
  EXPECT_EQ(r.ports.submitted[0].block.vdf.t, 8u);  // a share's delay
  EXPECT_EQ(r.ports.submitted[0].height, 7u);
  EXPECT_EQ(r.ports.submitted[0].wallet, kWallet);
  std::lock_guard lock(r.stats.mu);
  EXPECT_EQ(r.stats.s.shares_ok, 2u);
  EXPECT_EQ(r.stats.s.last_vdf_t, 8u);
  EXPECT_EQ(r.ports.balances, 0);  // shares 1 and 2 are not multiples of 8
  EXPECT_EQ(r.ports.statuses.size(), 2u);
  EXPECT_EQ(r.stats.s.solve_ms.size(), 2u);
  EXPECT_EQ(r.stats.s.log.front().rfind("\u2713 h=7        ", 0), 0u) << r.stats.s.log.front();
  EXPECT_NE(r.stats.s.log.front().find("ms  GPU SHARE banked"), std::string::npos);
}

// Solo mode starts at the per-height base too (n workers or rigs do not hash the same
// nonces); an accepted block pauses the height until it changes.
TEST(GpuLoop, SoloModePausesAfterAnAcceptedBlock) {
  GpuRun r;
  const uint64_t base7 = nonce_base(kPid, 0, 7), base8 = nonce_base(kPid, 0, 8);
  r.ports.finds = {{base7 + 3, 0}, {base8 + 1, 0}};
  r.ports.answers = {SubmitResult{true, std::nullopt, false}, SubmitResult{true, std::nullopt, false}};
  r.ports.challenges = {solo_challenge(7), solo_challenge(7), solo_challenge(8)};
  r.go();
  ASSERT_EQ(r.ports.submitted.size(), 2u);
  EXPECT_EQ(r.ports.submitted[0].block.nonce, base7 + 3);
  EXPECT_EQ(r.ports.submitted[0].block.vdf.t, 64u);  // a block's delay
  EXPECT_EQ(r.ports.submitted[1].block.nonce, base8 + 1);
  ASSERT_EQ(r.ports.searches.size(), 2u);  // the second challenge at 7 was not searched
  EXPECT_EQ(r.ports.searches[0].target, UINT64_MAX);
  EXPECT_NE(std::find(r.ports.sleeps.begin(), r.ports.sleeps.end(), std::chrono::milliseconds(250)),
            r.ports.sleeps.end());
  EXPECT_EQ(r.ports.balances, 2);
  std::lock_guard lock(r.stats.mu);
  EXPECT_NE(r.stats.s.log.front().find("ms  GPU ACCEPTED"), std::string::npos) << r.stats.s.log.front();
}

// Without a find a pass ends after 1 s of batches; the challenge is fetched again and the
// scan continues where it stopped.
TEST(GpuLoop, PassEndsAfterOneSecondWithoutAFind) {
  GpuRun r;
  r.ports.batch_time = std::chrono::milliseconds(300);
  r.ports.challenges = {share_challenge(9), share_challenge(9)};
  r.go();
  const uint64_t base = nonce_base(kPid, 0, 9);
  ASSERT_EQ(r.ports.searches.size(), 8u);  // 4 batches reach 1.2 s, twice
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.ports.searches[i].base, base + 4096 * i) << i;
  EXPECT_EQ(r.ports.fetch_hps.size(), 3u);
  EXPECT_GT(r.ports.fetch_hps[2], 0);  // the rate window closed after 2 s
  EXPECT_TRUE(r.ports.submitted.empty());
  std::lock_guard lock(r.stats.mu);
  EXPECT_NEAR(r.stats.s.hashrate, 4096 / 0.3, 1);
  EXPECT_EQ(r.stats.s.last_height, 9u);
}

TEST(GpuLoop, AnswerTable) {
  struct Case {
    const char* name;
    vesk_core::Result<SubmitResult, std::string> answer;
    uint64_t ok, bad;
    bool connected;
    std::string log_start;
    uint64_t second_target;  // the target of the next pass at the same height
  };
  const uint64_t share = UINT64_MAX - 1, block = 1000;
  Case cases[] = {
      {"share", SubmitResult{true, std::nullopt, true}, 1, 0, true, "\u2713 h=3        ", share},
      {"block", SubmitResult{true, std::nullopt, false}, 1, 0, true, "\u2713 h=3        ", share},
      {"stale", SubmitResult{false, std::string("stale_height"), false}, 0, 1, true,
       "\u2717 h=3        rejected: stale_height", share},
      {"share cap", SubmitResult{false, std::string("share cap reached"), false}, 0, 1, true,
       "\u2717 h=3        rejected: share cap reached", block},
      {"no reason", SubmitResult{false, std::nullopt, false}, 0, 1, true, "\u2717 h=3        rejected: ", share},
      {"no answer", Err(std::string("HTTP status 502")), 0, 1, false, "! submit error: HTTP status 502", share},
  };
  for (Case& c : cases) {
    GpuRun r;
    const uint64_t base = nonce_base(kPid, 0, 3);
    r.ports.finds = {{base + 10, 1}};
    r.ports.answers = {std::move(c.answer)};
    r.ports.challenges = {share_challenge(3), share_challenge(3)};
    {
      std::lock_guard lock(r.stats.mu);
      r.stats.s.last_error = "challenge: earlier";
    }
    r.go();
    ASSERT_GE(r.ports.searches.size(), 2u) << c.name;
    EXPECT_EQ(r.ports.searches[1].target, c.second_target) << c.name;
    ASSERT_GE(r.ports.statuses.size(), 1u) << c.name;
    const MinerStats& s = r.ports.statuses[0];  // as the first submission left it
    EXPECT_EQ(s.shares_ok, c.ok) << c.name;
    EXPECT_EQ(s.shares_bad, c.bad) << c.name;
    EXPECT_EQ(s.connected, c.connected) << c.name;
    EXPECT_FALSE(s.last_error.has_value()) << c.name;  // cleared by the submission
    ASSERT_FALSE(s.log.empty()) << c.name;
    EXPECT_EQ(s.log.front().rfind(c.log_start, 0), 0u) << c.name << ": " << s.log.front();
  }
}

TEST(GpuLoop, BlockInShareModeLogsThePayoutSplit) {
  GpuRun r;
  r.ports.finds = {{nonce_base(kPid, 0, 3) + 1, 1}};
  r.ports.answers = {SubmitResult{true, std::nullopt, false}};
  r.ports.challenges = {share_challenge(3)};
  r.go();
  std::lock_guard lock(r.stats.mu);
  ASSERT_FALSE(r.stats.s.log.empty());
  EXPECT_NE(r.stats.s.log.front().find("ms  GPU BLOCK \u2014 payout split over shares"), std::string::npos);
}

TEST(GpuLoop, ThrottleSleepsAfterEveryBatch) {
  GpuRun r;
  r.throttle_us = 50'000;
  r.settings.throttle_ms = 7;
  r.ports.finds = {{nonce_base(kPid, 0, 4) + 4096 + 2, 1}};
  r.ports.challenges = {share_challenge(4)};
  r.go();
  ASSERT_EQ(r.ports.searches.size(), 2u);
  using std::chrono::microseconds;
  const std::vector<microseconds> want = {microseconds(7000), microseconds(50'000), microseconds(50'000)};
  std::vector<microseconds> got(r.ports.sleeps.begin(), r.ports.sleeps.begin() + 3);
  EXPECT_EQ(got, want);  // the setting only after the empty batch; throttle_us after both
}

TEST(GpuLoop, ChallengeFailureRetriesAfterTwoSeconds) {
  GpuRun r;
  r.ports.challenges.push_back(Err(std::string("connection refused")));
  r.go();  // the second fetch ends the script
  EXPECT_EQ(r.ports.sleeps.front(), std::chrono::seconds(2));
  std::lock_guard lock(r.stats.mu);
  EXPECT_FALSE(r.stats.s.connected);
  EXPECT_EQ(r.stats.s.last_error.value_or(""), "challenge: script over");
}

TEST(GpuLoop, SearchFailureFallsBackToTheCpu) {
  TempCwd cwd("gpu-loop-fail");
  GpuRun r;
  r.ports.search_error = "kernel wait: CL_OUT_OF_RESOURCES";
  r.ports.challenges = {share_challenge(5), share_challenge(5)};
  r.go();
  EXPECT_TRUE(r.failed.load());
  EXPECT_EQ(r.ports.searches.size(), 1u);
  const std::string msg = "GPU search failed: kernel wait: CL_OUT_OF_RESOURCES";
  EXPECT_EQ(r.ports.reports, std::vector<std::string>{msg});
  EXPECT_EQ(read_text(kGpuNoteFile), msg);
  std::lock_guard lock(r.stats.mu);
  EXPECT_EQ(r.stats.s.last_error.value_or(""), msg);
  EXPECT_EQ(r.stats.s.log.front(), "\u2717 " + msg + " \u2014 falling back to CPU");
}

TEST(GpuLoop, StopIsSeenBeforeTheNextBatch) {
  GpuRun r;
  r.ports.challenges = {share_challenge(5)};
  r.stop = true;
  r.go();
  EXPECT_TRUE(r.ports.searches.empty());
  EXPECT_TRUE(r.ports.calls.empty());  // not even the warm-up
}

// The device runs a batch of the passes' size before the first challenge is fetched, so
// the first find is made on a challenge fetched with the kernel already built; a warm-up
// that fails hands over to the CPU without fetching anything.
TEST(GpuLoop, WarmUpComesBeforeTheFirstChallenge) {
  GpuRun r;
  r.ports.challenges = {share_challenge(5)};
  r.go();
  const std::vector<std::string> want = {"warm-up 4096", "fetch", "fetch"};
  EXPECT_EQ(r.ports.calls, want);

  TempCwd cwd("gpu-loop-warm-up");
  GpuRun f;
  f.ports.warm_up_error = "kernel wait: CL_OUT_OF_RESOURCES";
  f.ports.challenges = {share_challenge(5)};
  f.go();
  EXPECT_TRUE(f.failed.load());
  EXPECT_EQ(f.ports.calls, std::vector<std::string>{"warm-up 4096"});
  const std::string msg = "GPU search failed: kernel wait: CL_OUT_OF_RESOURCES";
  EXPECT_EQ(f.ports.reports, std::vector<std::string>{msg});
  EXPECT_EQ(read_text(kGpuNoteFile), msg);
  std::lock_guard lock(f.stats.mu);
  ASSERT_FALSE(f.stats.s.log.empty());
  EXPECT_EQ(f.stats.s.log.front(), "\u2717 " + msg + " \u2014 falling back to CPU");
}

// Without a usable device the real loop records the init log, leaves the note file and
// asks once for the CPU; the report to an unreachable node is lost silently.
TEST(GpuLoop, InitFailureRaisesTheFallback) {
  TempCwd cwd("gpu-loop-init");
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL-missing-for-test.so.0");
  Stats stats = make_stats();
  Flag stop = make_flag(), failed = make_flag();
  gpu_mining_loop("http://127.0.0.1:1", kWallet, stats, stop, failed, std::make_shared<std::atomic<uint64_t>>(0));
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL.so.1");
  EXPECT_TRUE(failed->load());
  const std::string note = read_text(kGpuNoteFile);
  EXPECT_EQ(note.rfind("GPU init failed: [ormek-gpu init]\nget_platforms FAILED: DLOPEN_RUNTIME_LOAD_FAILED\n", 0),
            0u)
      << note;
  EXPECT_EQ(note.substr(note.size() - 22), "no OpenCL device found");
  std::lock_guard lock(stats->mu);
  EXPECT_EQ(stats->s.last_error.value_or(""), note);
  ASSERT_EQ(stats->s.log.size(), 1u);
  EXPECT_EQ(stats->s.log.front(), "\u2717 " + note);
}

}  // namespace

namespace {

// The installed GPU engine without an OpenCL runtime: it records why, the supervisor
// switches to the CPU, and the CPU engine mines at the node.
TEST(GpuLoop, SupervisorFallsBackWhenTheDeviceCannotOpen) {
  TempCwd cwd("gpu-fallback");
  set_status_dir_for_tests(cwd.path().string());
  ::setenv("ORMEK_MINE_THREADS", "1", 1);
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL-missing-for-test.so.0");
  miner_test::FakeNode node;
  Challenge c = share_challenge(6);
  c.share_target = UINT64_MAX >> 8;
  node.set_challenge(c);
  install_gpu_engine();
  Stats stats = make_stats();
  Flag stop = make_flag(), use_gpu = make_flag(true), failed = make_flag();
  std::thread sup([&] { supervisor(node.url(), kWallet, stats, stop, use_gpu, failed); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool mined = false;
  while (!mined && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(stats->mu);
      mined = stats->s.mode == "CPU\u00d71" && stats->s.shares_ok >= 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop->store(true);
  sup.join();
  while (running_engine_threads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  set_gpu_mining_loop(nullptr);
  vesk_miner::gpu::testing::set_opencl_library("libOpenCL.so.1");
  ::unsetenv("ORMEK_MINE_THREADS");
  set_status_dir_for_tests("");
  ASSERT_TRUE(mined);
  EXPECT_FALSE(use_gpu->load());
  EXPECT_EQ(read_text(kGpuNoteFile).rfind("GPU init failed: [ormek-gpu init]\n", 0), 0u);
  std::lock_guard lock(stats->mu);
  std::vector<std::string> lines(stats->s.log.rbegin(), stats->s.log.rend());  // oldest first
  auto at = [&](const std::string& prefix) {
    return size_t(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
                  lines.begin());
  };
  const size_t gpu = at("\u2699 mining engine \u2192 GPU"), init = at("\u2717 GPU init failed: [ormek-gpu init]"),
               back = at("\u21a9 GPU unavailable \u2014 switched to CPU"), cpu = at("\u2699 mining engine \u2192 CPU");
  ASSERT_LT(cpu, lines.size());
  EXPECT_LT(gpu, init);
  EXPECT_LT(init, back);
  EXPECT_LT(back, cpu);
  bool reported = false;
  for (const auto& q : node.seen())
    reported |= q.path == "/api/v1/diag" && q.body.rfind("[ormek-miner v0.2.1] GPU init failed: [ormek-gpu init] | ", 0) == 0;
  EXPECT_TRUE(reported);
}

}  // namespace
