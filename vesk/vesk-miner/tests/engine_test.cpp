// The mining engine: worker counts, nonce bases, the log ring, the balance reading, the
// status file, the thermal guard on a scripted `nvidia-smi`, and the CPU engine and the
// supervisor mining against a node stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fake_node.hpp"
#include "vesk_miner/engine.hpp"
#include "vesk_miner/pow.hpp"

namespace {

using namespace vesk_miner::engine;
namespace fs = std::filesystem;

const std::string kWallet(64, 'b');

struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> old;
};

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vesk-miner-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls `done` until it holds or 60 s pass (a bound for a stuck engine, not a timing).
template <class F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends a run's threads before the test's node goes away.
void wait_for_threads() { ASSERT_TRUE(eventually([] { return running_engine_threads() == 0; })); }

TEST(Engine, WorkerCount) {
  struct Case {
    const char* setting;
    uint64_t logical, want;
  } cases[] = {
      {"+3", 8, 3}, {"3", 8, 3}, {"0", 8, 8}, {"-2", 8, 8}, {"x", 8, 8}, {"", 8, 8}, {nullptr, 8, 8},
      {" 3", 8, 8}, {"32", 8, 32}, {"33", 8, 8}, {"18446744073709551615", 8, 8}, {nullptr, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_count(c.setting, c.logical), c.want) << (c.setting ? c.setting : "unset");
}

TEST(Engine, NonceBasesDifferPerWorkerAndHeight) {
  EXPECT_EQ(nonce_base(0, 0, 0), 0u);
  EXPECT_EQ(nonce_base(1, 0, 0), uint64_t(1) << 32);
  EXPECT_EQ(nonce_base(0, 1, 0), std::rotl(0xbf58476d1ce4e5b9ull, 21));
  EXPECT_EQ(nonce_base(0, 0, 1), 0x9e3779b97f4a7c15ull);
  EXPECT_NE(nonce_base(42, 0, 7), nonce_base(42, 1, 7));
  EXPECT_NE(nonce_base(42, 0, 7), nonce_base(42, 0, 8));
  EXPECT_EQ(difficulty_bits(0), 64u);
  EXPECT_EQ(difficulty_bits(UINT64_MAX), 0u);
  EXPECT_EQ(difficulty_bits(vesk_miner::pow::target_for_bits(20)), 20u);
}

TEST(Engine, LogRingKeepsTheNewest200) {
  std::deque<std::string> log;
  for (int i = 1; i <= 201; ++i) push_log(log, std::to_string(i));
  EXPECT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front(), "201");
  EXPECT_EQ(log.back(), "2");
}

TEST(Engine, LogLinesOverTheCapAreCutAtACharacter) {
  const std::string a508(508, 'a');
  const struct {
    std::string name, line, kept;
  } cases[] = {
      {"short", "\xE2\x9C\x93 h=1", "\xE2\x9C\x93 h=1"},
      {"at the cap", std::string(kMaxLogLineBytes, 'a'), std::string(kMaxLogLineBytes, 'a')},
      {"one over", std::string(kMaxLogLineBytes + 1, 'a'), std::string(509, 'a') + "\xE2\x80\xA6"},
      {"cut inside a character", a508 + "\xC3\xA9\xC3\xA9\xC3\xA9", a508 + "\xE2\x80\xA6"},
      {"a reason of a whole answer", "x rejected: " + std::string(1 << 20, 'r'),
       "x rejected: " + std::string(497, 'r') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    std::deque<std::string> log;
    push_log(log, c.line);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log.front(), c.kept) << c.name;
    EXPECT_LE(log.front().capacity(), 2 * kMaxLogLineBytes) << c.name;  // the cut keeps no room
  }
}

TEST(Engine, BalanceReading) {
  struct Case {
    std::string body;
    std::optional<u128> want;
  } cases[] = {
      {R"({"balance":12345})", 12345},
      {R"({"balance": 12345})", 12345},
      {R"({"ok":true,"data":{"balance":"12345"}})", 12345},
      {R"({"balance":  ""12345""})", 12345},
      {R"({"balance":12.9})", 12},
      {R"({"balance":-3})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"balance":340282366920938463463374607431768211455})", ~u128(0)},
      {R"({"balance":340282366920938463463374607431768211456})", std::nullopt},
      {R"({"balance":"balance":7})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_balance(c.body), c.want) << c.body;
}

TEST(StatusFile, LineOfAFreshRecordAndEscaping) {
  MinerStats s;
  EXPECT_EQ(miner_status_line(s, "w", 1700000000),
            R"({"ts":1700000000,"connected":false,"hashrate":0.000,"vdf_rate":0.000,"shares_ok":0,"shares_bad":0,)"
            R"("balance":0,"last_height":0,"mode":"","wallet":"w"})");
  s.connected = true;
  s.hashrate = 1234.56789;
  s.balance = ~u128(0);
  s.mode = "CPU×4";
  EXPECT_EQ(miner_status_line(s, "a\"b", 1),
            R"({"ts":1,"connected":true,"hashrate":1234.568,"vdf_rate":0.000,"shares_ok":0,"shares_bad":0,)"
            R"("balance":340282366920938463463374607431768211455,"last_height":0,"mode":"CPU×4","wallet":"a\"b"})");
}

TEST(StatusFile, WrittenOncePerSecondThroughASiblingNeverThroughALink) {
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  const fs::path file = dir.path / kStatusFile;
  MinerStats a, b;
  a.shares_ok = 1;
  b.shares_ok = 2;
  bool checked = false;
  // The writer's clock, read around both calls (std::time may lag it by a clock tick, so a
  // second read from it can look earlier than the one the writer stamped).
  auto unix_seconds = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    set_status_dir_for_tests(dir.path.string());
    const uint64_t before = unix_seconds();
    write_miner_status(a, "w");
    const std::string first = read_file(file);
    write_miner_status(b, "w");
    const std::string second = read_file(file);
    const uint64_t after = unix_seconds();
    ASSERT_NE(first.find("\"shares_ok\":1"), std::string::npos) << first;
    // Within one wall-clock second the second call writes nothing.
    if (before == after && first.substr(0, 18) == miner_status_line(a, "w", before).substr(0, 18)) {
      EXPECT_EQ(second, first);
      checked = true;
    }
  }
  EXPECT_TRUE(checked);
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the fixed name is replaced, and what it points at is untouched.
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::remove(file);
  fs::create_symlink(victim, file);
  set_status_dir_for_tests(dir.path.string());
  write_miner_status(b, "w");
  EXPECT_EQ(read_file(victim), "keep");
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(read_file(file).find("\"shares_ok\":2"), std::string::npos);
  // No sibling is left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename() != "victim";
  EXPECT_EQ(entries, 1u);
  set_status_dir_for_tests("");
}

// A scripted `nvidia-smi` on PATH: each run prints the next line of its temperature list.
class FakeNvidiaSmi {
 public:
  explicit FakeNvidiaSmi(const std::vector<std::string>& readings) : path_("PATH") {
    {
      std::ofstream t(dir_.path / "temps");
      for (const auto& r : readings) t << r << "\n";
    }
    const fs::path script = dir_.path / "nvidia-smi";
    {
      std::ofstream s(script);
      s << "#!/bin/sh\n"
           "d=\"$(dirname \"$0\")\"\n"
           "[ \"$1\" = \"--query-gpu=temperature.gpu\" ] || exit 3\n"
           "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 3\n"
           "n=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
           "n=$((n+1)); echo $n > \"$d/count\"\n"
           "line=$(sed -n \"${n}p\" \"$d/temps\")\n"
           "[ \"$line\" = fail ] && exit 1\n"
           "echo \"$line\"\necho 99\n";  // a second GPU's line never counts
    }
    fs::permissions(script, fs::perms::owner_all);
    const std::string old = path_.old.value_or("/usr/bin:/bin");
    ::setenv("PATH", (dir_.path.string() + ":" + old).c_str(), 1);
  }

 private:
  TempDir dir_;
  EnvGuard path_;
};

TEST(ThermalGuard, ScriptedReadingsThrottleCoolAndFallBack) {
  EnvGuard e1("ORMEK_GPU_TEMP_THROTTLE"), e2("ORMEK_GPU_TEMP_DISABLE"), e3("ORMEK_GPU_TEMP_UNTHROTTLE"),
      e4("ORMEK_GPU_THERMAL_SLEEP_MS");
  for (const char* n : {"ORMEK_GPU_TEMP_THROTTLE", "ORMEK_GPU_TEMP_DISABLE", "ORMEK_GPU_TEMP_UNTHROTTLE",
                        "ORMEK_GPU_THERMAL_SLEEP_MS"})
    ::unsetenv(n);
  FakeNvidiaSmi smi({"84", "86", "83", "81", "79", "90", " 86.4 ", "fail", "warm"});
  SharedStats stats;
  stats.s.mode = "GPU";
  std::atomic<bool> gpu_failed{false};
  std::atomic<uint64_t> throttle{0};
  ThermalGuard g = ThermalGuard::from_env();
  struct Step {
    double reading;
    std::string line;  // the new newest log line, or empty for none
    uint64_t throttle_us;
    bool gpu_failed;
  } steps[] = {
      {84, "", 0, false},
      {86, "GPU 86C — throttling to shed heat", 50'000, false},
      {83, "", 50'000, false},
      {81, "", 50'000, false},
      {79, "GPU 79C — cooled, full speed", 0, false},
      {90, "GPU 90C — thermal fallback to CPU (press [G] to retry)", 0, true},
      {86.4, "GPU 86C — throttling to shed heat", 50'000, false},
  };
  for (const auto& s : steps) {
    const size_t lines = stats.s.log.size();
    gpu_failed = false;
    const auto t = read_gpu_temperature();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(*t, s.reading);
    g.apply(*t, stats, gpu_failed, throttle);
    if (s.line.empty()) {
      EXPECT_EQ(stats.s.log.size(), lines) << s.reading;
    } else {
      ASSERT_EQ(stats.s.log.size(), lines + 1) << s.reading;
      EXPECT_EQ(stats.s.log.front(), s.line);
    }
    EXPECT_EQ(throttle.load(), s.throttle_us) << s.reading;
    EXPECT_EQ(gpu_failed.load(), s.gpu_failed) << s.reading;
  }
  // A failed run and unreadable output are skipped.
  EXPECT_FALSE(read_gpu_temperature().has_value());
  EXPECT_FALSE(read_gpu_temperature().has_value());
  // On the CPU a hot reading only clears a throttle still set, and never falls back.
  stats.s.mode = "CPU×4";
  gpu_failed = false;
  g.apply(95, stats, gpu_failed, throttle);
  EXPECT_EQ(stats.s.log.front(), "GPU 95C — cooled, full speed");
  EXPECT_EQ(throttle.load(), 0u);
  EXPECT_FALSE(gpu_failed.load());
}

TEST(ThermalGuard, ZeroSleepNeverSlowsAndLogsEveryHotReading) {
  EnvGuard e("ORMEK_GPU_THERMAL_SLEEP_MS");
  ::setenv("ORMEK_GPU_THERMAL_SLEEP_MS", "0", 1);
  ThermalGuard g = ThermalGuard::from_env();
  EXPECT_EQ(g.sleep_ms, 0u);
  SharedStats stats;
  stats.s.mode = "GPU";
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> throttle{0};
  for (int i = 0; i < 3; ++i) g.apply(87, stats, failed, throttle);
  EXPECT_EQ(throttle.load(), 0u);
  EXPECT_EQ(stats.s.log.size(), 3u);
  ::setenv("ORMEK_GPU_THERMAL_SLEEP_MS", "+20", 1);
  EXPECT_EQ(ThermalGuard::from_env().sleep_ms, 20u);
  ::setenv("ORMEK_GPU_THERMAL_SLEEP_MS", "x", 1);
  EXPECT_EQ(ThermalGuard::from_env().sleep_ms, 50u);
}

TEST(ThermalGuard, TheWatcherReadsUntilStopped) {
  FakeNvidiaSmi smi({"95", "95", "95", "95", "95", "95", "95", "95", "95", "95"});
  Stats stats = make_stats();
  stats->s.mode = "GPU";
  Flag failed = make_flag(), stop = make_flag();
  Throttle throttle = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread t([&] { thermal_watch(stats, failed, stop, throttle, std::chrono::milliseconds(100)); });
  EXPECT_TRUE(eventually([&] { return failed->load(); }));
  stop->store(true);
  t.join();
}

// A challenge every worker solves quickly: 1 in 2^6 words is a block.
vesk_miner::client::Challenge easy_challenge(uint64_t height) {
  vesk_miner::client::Challenge c;
  c.height = height;
  c.vdf_input.fill(uint8_t(height));
  c.blake4_target = vesk_miner::pow::target_for_bits(6);
  c.vdf_t = 8;
  c.net_hps = 5;
  return c;
}

TEST(CpuEngine, MinesBlocksOnANodeWithDistinctNoncesAndMergesStats) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "+3", 1);
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  miner_test::FakeNode node;
  node.set_challenge(easy_challenge(3));
  Stats stats = make_stats();
  Flag engine_stop = make_flag();
  std::thread merge([&] { spawn_cpu_workers(node.url(), kWallet, stats, engine_stop); });
  // In solo mode each worker submits once per height, then waits for the next one.
  ASSERT_TRUE(eventually([&] { return node.blocks() >= 3; }));
  node.set_challenge(easy_challenge(4));
  ASSERT_TRUE(eventually([&] { return node.blocks() >= 6; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mu);
    return stats->s.shares_ok >= 6 && stats->s.balance == 12345 && stats->s.last_height == 4;
  }));
  engine_stop->store(true);
  merge.join();
  wait_for_threads();
  {
    std::lock_guard lock(stats->mu);
    EXPECT_EQ(stats->s.mode, "CPU×3");
    EXPECT_TRUE(stats->s.connected);
    EXPECT_FALSE(stats->s.last_error.has_value());
    EXPECT_EQ(stats->s.last_vdf_t, 8u);
    ASSERT_FALSE(stats->s.log.empty());
    EXPECT_EQ(stats->s.log.front().rfind("✓ h=", 0), 0u) << stats->s.log.front();
    EXPECT_NE(stats->s.log.front().find("ms  ACCEPTED"), std::string::npos) << stats->s.log.front();
  }
  EXPECT_EQ(node.refused(), 0u);
  const auto subs = node.submissions();
  std::set<std::pair<uint64_t, uint64_t>> distinct;
  for (const auto& s : subs) {
    distinct.insert({s.height, s.block.nonce});
    EXPECT_EQ(s.wallet, kWallet);
    // Each nonce lies just past one worker's base for its height.
    bool near_a_base = false;
    for (uint64_t i = 0; i < 3; ++i) near_a_base |= s.block.nonce - nonce_base(uint64_t(::getpid()), i, s.height) < 100'000;
    EXPECT_TRUE(near_a_base) << s.block.nonce;
  }
  EXPECT_EQ(distinct.size(), subs.size());
  // The status file holds a worker's record (mode empty) and the wallet.
  const std::string status = read_file(dir.path / kStatusFile);
  EXPECT_NE(status.find("\"mode\":\"\",\"wallet\":\"" + kWallet + "\"}"), std::string::npos) << status;
  // Every challenge request carried the kind and a rig.
  for (const auto& q : node.seen())
    if (q.path == "/api/v1/mining/challenge") {
      EXPECT_NE(q.query.find("&kind=cpu"), std::string::npos);
    }
  set_status_dir_for_tests("");
}

TEST(CpuEngine, SharesAreBankedAndAFailingNodeIsReported) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "1", 1);
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  miner_test::FakeNode node;
  auto c = easy_challenge(9);
  c.blake4_target = 0;  // never a block: every find is a share
  c.share_target = vesk_miner::pow::target_for_bits(5);
  c.share_vdf_t = 4;
  node.set_challenge(c);
  Stats stats = make_stats();
  Flag engine_stop = make_flag();
  std::thread merge([&] { spawn_cpu_workers(node.url(), kWallet, stats, engine_stop); });
  ASSERT_TRUE(eventually([&] { return node.shares() >= 3; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mu);
    return !stats->s.log.empty() && stats->s.log.front().find("SHARE banked") != std::string::npos;
  }));
  node.set_challenge_body(std::nullopt, 503);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mu);
    return !stats->s.connected && stats->s.last_error == "challenge: HTTP status 503";
  }));
  engine_stop->store(true);
  merge.join();
  wait_for_threads();
  for (const auto& s : node.submissions()) EXPECT_EQ(s.block.vdf.t, 4u);
  set_status_dir_for_tests("");
}

size_t challenge_requests(miner_test::FakeNode& node) {
  size_t n = 0;
  for (const auto& q : node.seen()) n += q.path == "/api/v1/mining/challenge";
  return n;
}

// After these refusals a worker stops submitting at that height though it keeps asking
// for work: "stale" (solo mode: it waits for the next height) and "share cap" (share mode:
// only block words count there, and this node's block target is never met).
TEST(CpuEngine, RefusalsThatEndWorkAtAHeight) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "1", 1);
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  struct Case {
    std::string reason;
    bool share_mode;
  } cases[] = {{"stale: the tip moved", false}, {"mineable tip: gone", false}, {"share cap: 64 a height", true},
               {"share window full: later", true}};
  for (const auto& k : cases) {
    miner_test::FakeNode node;
    auto c = easy_challenge(11);
    if (k.share_mode) {
      c.blake4_target = 0;
      c.share_target = vesk_miner::pow::target_for_bits(5);
      c.share_vdf_t = 4;
    }
    node.set_challenge(c);
    node.set_submit_body(R"({"accepted":false,"reason":")" + k.reason + R"("})");
    Stats stats = make_stats();
    Flag engine_stop = make_flag();
    std::thread merge([&] { spawn_cpu_workers(node.url(), kWallet, stats, engine_stop); });
    ASSERT_TRUE(eventually([&] {
      for (const auto& q : node.seen())
        if (q.path == "/api/v1/mining/submit") return true;
      return false;
    }));
    const size_t fetched = challenge_requests(node);
    ASSERT_TRUE(eventually([&] { return challenge_requests(node) >= fetched + 4; }));
    size_t submits = 0;
    for (const auto& q : node.seen()) submits += q.path == "/api/v1/mining/submit";
    EXPECT_EQ(submits, 1u) << k.reason;
    // The engine's record takes the worker's figures every 300 ms and not after a stop, and
    // a capped worker asks for work again at once: wait for the refusal to be merged.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(stats->mu);
      return stats->s.shares_bad > 0;
    })) << k.reason;
    engine_stop->store(true);
    merge.join();
    wait_for_threads();
    std::lock_guard lock(stats->mu);
    EXPECT_EQ(stats->s.shares_bad, 1u);
    EXPECT_NE(std::find(stats->s.log.begin(), stats->s.log.end(), "✗ h=11       rejected: " + k.reason),
              stats->s.log.end()) << k.reason;
  }
  set_status_dir_for_tests("");
}

// A node may refuse with a reason as long as its whole answer: the worker's log and the
// merged one keep it cut, so 200 lines of each stay small.
TEST(CpuEngine, ALongRefusalReasonIsCutInTheLog) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "1", 1);
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  miner_test::FakeNode node;
  node.set_challenge(easy_challenge(11));
  const std::string reason = "stale: " + std::string(600'000, 'z');
  node.set_submit_body(R"({"accepted":false,"reason":")" + reason + R"("})");
  Stats stats = make_stats();
  Flag engine_stop = make_flag();
  std::thread merge([&] { spawn_cpu_workers(node.url(), kWallet, stats, engine_stop); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mu);
    return stats->s.shares_bad == 1 && !stats->s.log.empty() && stats->s.log.front().find("rejected") != std::string::npos;
  }));
  engine_stop->store(true);
  merge.join();
  wait_for_threads();
  std::lock_guard lock(stats->mu);
  EXPECT_EQ(stats->s.log.front().rfind("\xE2\x9C\x97 h=11       rejected: stale: zzz", 0), 0u);
  for (const auto& line : stats->s.log) EXPECT_LE(line.size(), kMaxLogLineBytes) << line.substr(0, 80);
  set_status_dir_for_tests("");
}

// The node names the VDF's squarings, and nothing bounds them: a worker proving a find
// under t = 2^64 - 1 must still end when its engine is stopped, and send nothing.
TEST(CpuEngine, AProofOfAnyLengthEndsWhenTheEngineStops) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "1", 1);
  TempDir dir;
  set_status_dir_for_tests(dir.path.string());
  miner_test::FakeNode node;
  auto c = easy_challenge(12);
  c.vdf_t = UINT64_MAX;
  node.set_challenge(c);
  Stats stats = make_stats();
  Flag engine_stop = make_flag();
  std::thread merge([&] { spawn_cpu_workers(node.url(), kWallet, stats, engine_stop); });
  ASSERT_TRUE(eventually([&] { return !node.seen().empty(); }));  // the worker has its challenge
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // and a find (1 in 64) under way
  engine_stop->store(true);
  merge.join();
  wait_for_threads();
  EXPECT_TRUE(node.submissions().empty());
  set_status_dir_for_tests("");
}

// The CPU workers are detached: a status written while the process exits must read a
// whole directory. A child's only worker submits a share; while the node stand-in holds
// the answer, the child runs its exit handlers and static destructors (__cxa_finalize,
// which exit runs, then returns); the worker then writes its status, which the child
// waits for before it ends.
extern "C" void __cxa_finalize(void*);
TEST(CpuEngine, AStatusWrittenWhileTheProcessExitsReadsAWholeDirectory) {
  // A fresh process: no thread or set-once state of an earlier test in the same binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;  // a path longer than a short string's buffer
  const std::string status = (dir.path / kStatusFile).string();
  auto child = [&] {
    int held[2];
    if (::pipe(held) != 0) std::_Exit(3);
    ::setenv("ORMEK_MINE_THREADS", "1", 1);
    ::setenv("ORMEK_RIG_ID", "exit-test", 1);  // later challenges name this rig, not the cached automatic one
    set_status_dir_for_tests(dir.path.string());
    auto* node = new miner_test::FakeNode;  // its threads answer after the static destructors
    auto c = easy_challenge(5);
    c.blake4_target = 0;  // every find is a share, the first answered without a balance read
    c.share_target = vesk_miner::pow::target_for_bits(5);
    c.share_vdf_t = 4;
    node->set_challenge(c);
    node->set_before_submit_answer([fd = held[1]] {
      (void)!::write(fd, "x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    std::thread([url = node->url(), wallet = kWallet] {
      spawn_cpu_workers(url, wallet, make_stats(), make_flag());
    }).detach();
    char b = 0;
    (void)!::read(held[0], &b, 1);  // the worker waits for its share's answer
    __cxa_finalize(nullptr);
    for (int i = 0; i < 300 && ::access(status.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(::access(status.c_str(), F_OK) == 0 ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A GPU engine stand-in installed through the seam: records its start, mines nothing.
std::atomic<int> g_fake_gpu_starts{0};
void fake_gpu_loop(const std::string&, const std::string& wallet, Stats stats, Flag engine_stop, Flag gpu_failed,
                   Throttle throttle_us) {
  if (wallet != kWallet || !throttle_us) return;
  g_fake_gpu_starts.fetch_add(1);
  {
    std::lock_guard lock(stats->mu);
    push_log(stats->s.log, "GPU: stand-in");
  }
  while (!engine_stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)gpu_failed;
}

TEST(Supervisor, WithoutAGpuEngineFallsBackToTheCpu) {
  EnvGuard threads("ORMEK_MINE_THREADS");
  ::setenv("ORMEK_MINE_THREADS", "2", 1);
  miner_test::FakeNode node;
  node.set_challenge(easy_challenge(5));
  Stats stats = make_stats();
  Flag stop = make_flag(), use_gpu = make_flag(true), gpu_failed = make_flag();
  set_gpu_mining_loop(nullptr);
  std::thread sup([&] { supervisor(node.url(), kWallet, stats, stop, use_gpu, gpu_failed); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mu);
    return stats->s.mode == "CPU×2" && stats->s.shares_ok >= 1;
  }));
  EXPECT_FALSE(use_gpu->load());
  // The seam's engine runs when the GPU is asked for again.
  set_gpu_mining_loop(&fake_gpu_loop);
  use_gpu->store(true);
  ASSERT_TRUE(eventually([&] { return g_fake_gpu_starts.load() == 1; }));
  stop->store(true);
  sup.join();
  wait_for_threads();
  set_gpu_mining_loop(nullptr);
  std::lock_guard lock(stats->mu);
  std::vector<std::string> lines(stats->s.log.rbegin(), stats->s.log.rend());  // oldest first
  auto at = [&](const std::string& text) {
    return size_t(std::find(lines.begin(), lines.end(), text) - lines.begin());
  };
  const size_t gpu = at("⚙ mining engine → GPU"), failed = at("✗ GPU init failed: no GPU engine in this build"),
               back = at("↩ GPU unavailable — switched to CPU"), cpu = at("⚙ mining engine → CPU");
  ASSERT_LT(cpu, lines.size());
  EXPECT_LT(gpu, failed);
  EXPECT_LT(failed, back);
  EXPECT_LT(back, cpu);
  // The failure was reported to the node.
  bool reported = false;
  for (const auto& q : node.seen())
    reported |= q.path == "/api/v1/diag" && q.body == "[ormek-miner v0.2.1] GPU init failed: no GPU engine in this build";
  EXPECT_TRUE(reported);
}

}  // namespace
