#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "stand_in.hpp"

namespace on = ormek_top::own_node;
namespace st = ormek_top::own_node::status;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child program the tests start in place of this executable: a shell script whose
// behaviour TEST_MODE chooses; each start appends a line to $TEST_STAMPS.
constexpr const char* kScript = R"SH(#!/bin/sh
echo "start $(date +%s%N)" >> "$TEST_STAMPS"
echo "child=$ORMEK_TOP_NODE_CHILD screen=$ORMEK_TOP_SCREEN_PID seed=${ORMEK_MINE_SEED:-none} cwd=$(pwd) pgid=$(ps -o pgid= $$ | tr -d ' ') pid=$$"
case "$TEST_MODE" in
  exit3) exit 3 ;;
  lock) exit 75 ;;
  disk) exit 77 ;;
  damaged) echo "chain log: the bytes after the last record do not form a record"; exit 1 ;;
  stopline) read line; echo "got $line"; exit 0 ;;
  stubborn) trap '' TERM; echo ready; exec sleep 30 ;;
  *) exec sleep 30 ;;
esac
)SH";

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ormek-top-host-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    program_ = dir_ / "fake-node.sh";
    std::ofstream(program_) << kScript;
    fs::permissions(program_, fs::perms::owner_all);
    data_ = dir_ / "data";
    fs::create_directories(data_ / "dezuro");
    ::setenv("TEST_STAMPS", (dir_ / "stamps").c_str(), 1);
    ::setenv("ORMEK_MINE_SEED", std::string(64, '7').c_str(), 1);
    on::set_child_program_for_tests(program_);
    on::set_supervisor_clock_for_tests({10ms, 100});
    st::reset_for_tests();
    ormek_top::env_overlay::clear_for_tests();
  }
  void TearDown() override {
    on::set_child_program_for_tests({});
    on::set_supervisor_clock_for_tests({});
    ormek_top::disk_guard::set_free_bytes_for_tests(nullptr);
    for (const char* n : {"TEST_MODE", "TEST_STAMPS", "ORMEK_MINE_SEED", "ORMEK_DB_PATH", "ORMEK_TOP_FILLED",
                          "ORMEK_MIN_FREE_GB", "ORMEK_MONEY_API", "ORMEK_TOP_HOME"})
      ::unsetenv(n);
    st::reset_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  on::Plan plan(bool filled = false) { return {data_, "", data_ / "ormek-top-node.log", filled}; }
  std::string log() {
    std::ifstream in(data_ / "ormek-top-node.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t starts() {
    std::ifstream in(dir_ / "stamps");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.rfind("start", 0) == 0;
    return n;
  }
  std::vector<uint64_t> start_ns() {
    std::ifstream in(dir_ / "stamps");
    std::vector<uint64_t> v;
    for (std::string l; std::getline(in, l);) v.push_back(std::stoull(l.substr(6)));
    return v;
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  fs::path dir_, program_, data_;
};

}  // namespace

TEST(HostChild, OnlyTheTextOneMakesAChild) {
  for (auto [v, child] : {std::pair{"1", true}, {"true", false}, {" 1", false}, {"", false}}) {
    ::setenv("ORMEK_TOP_NODE_CHILD", v, 1);
    EXPECT_EQ(on::is_child(), child) << "'" << v << "'";
  }
  ::unsetenv("ORMEK_TOP_NODE_CHILD");
  EXPECT_FALSE(on::is_child());
}

TEST(HostChild, ScreenPidParsing) {
  for (auto [v, pid] : {std::pair<const char*, std::optional<uint32_t>>{" +42 ", 42u}, {"4294967295", 4294967295u},
                        {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}}) {
    ::setenv("ORMEK_TOP_SCREEN_PID", v, 1);
    EXPECT_EQ(on::screen_pid_from_env(), pid) << v;
  }
  ::unsetenv("ORMEK_TOP_SCREEN_PID");
  EXPECT_EQ(on::screen_pid_from_env(), std::nullopt);
}

TEST(HostChild, ExitStatusText) {
  EXPECT_EQ(on::exit_status_text(3), "exit code: 3");
  EXPECT_EQ(on::exit_status_text(static_cast<int>(0xC000013Au)), "exit code: 0xc000013a");
  EXPECT_EQ(on::backoff_secs(0), 5u);
  EXPECT_EQ(on::backoff_secs(1), 15u);
  EXPECT_EQ(on::backoff_secs(2), 60u);
  EXPECT_EQ(on::backoff_secs(3), 300u);
  EXPECT_EQ(on::backoff_secs(40), 300u);
}

TEST_F(Host, SecondNodeOnTheFolderExits75BeforeWritingAnything) {
  ::setenv("ORMEK_DB_PATH", data_.c_str(), 1);
  ::setenv("ORMEK_MONEY_API", "127.0.0.1:18999", 1);
  const int held = ::open((data_ / "ormek-top-node.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(on::run_here(), 75);
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.api"));
  ::close(held);
}

TEST_F(Host, DiskRefusalExits77) {
  ::setenv("ORMEK_DB_PATH", data_.c_str(), 1);
  ::setenv("ORMEK_TOP_FILLED", "", 1);  // filled by the dashboard: the default floor applies
  ::setenv("ORMEK_MONEY_API", "127.0.0.1:18999", 1);
  ormek_top::disk_guard::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(1 << 20); });
  EXPECT_EQ(on::run_here(), 77);
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.api"));
  // The lock was released: a later run takes it.
  const int fd = ::open((data_ / "ormek-top-node.lock").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(Host, ChildRunsInItsOwnGroupWithoutTheSeed) {
  ::setenv("TEST_MODE", "stopline", 1);
  auto c = on::spawn_child(plan());
  ASSERT_TRUE(c.ok()) << c.error();
  on::Child child = std::move(c).value();
  const pid_t pid = child.pid;
  ASSERT_TRUE(eventually([&] { return log().find("pgid=") != std::string::npos; }));
  on::stop_child(child, 5s);
  const std::string l = log();
  EXPECT_EQ(l.rfind("\n──── ormek-top 10.8.4 starts its node ────\n", 0), 0u) << l;
  EXPECT_NE(l.find("child=1 screen=" + std::to_string(::getpid()) + " seed=none cwd=" + data_.string()), std::string::npos) << l;
  EXPECT_NE(l.find("pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid)), std::string::npos) << l;
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
}

// The TERM that starts a stop may end the child before the stop line is written: the
// write to its closed pipe must not raise SIGPIPE here (the default action would end this
// process). The child has exited and is unreaped, its pipe closed, when the stop comes.
TEST_F(Host, StopAfterTheChildHasGoneRaisesNoSigpipe) {
  ::setenv("TEST_MODE", "exit3", 1);
  auto c = on::spawn_child(plan());
  ASSERT_TRUE(c.ok()) << c.error();
  on::Child child = std::move(c).value();
  const pid_t pid = child.pid;
  auto zombie = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  ASSERT_TRUE(eventually(zombie));
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
  ASSERT_EQ(old.sa_handler, SIG_DFL);  // the default action, as in a process that set none
  on::stop_child(child, 5s);
  EXPECT_EQ(child.pid, -1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(Host, ChildThatIgnoresTheBreakIsKilledAtTheTimeOut) {
  ::setenv("TEST_MODE", "stubborn", 1);
  auto c = on::spawn_child(plan());
  ASSERT_TRUE(c.ok());
  on::Child child = std::move(c).value();
  ASSERT_TRUE(eventually([&] { return log().find("ready") != std::string::npos; }));  // the trap is set
  const auto t0 = std::chrono::steady_clock::now();
  on::stop_child(child, 1s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(child.pid, -1);
}

TEST_F(Host, LogRotatesOnlyAbove64MiB) {
  ::setenv("TEST_MODE", "exit3", 1);
  const fs::path logp = data_ / "ormek-top-node.log";
  fs::resize_file(std::ofstream(logp).good() ? logp : logp, 0);
  fs::resize_file(logp, uint64_t{64} << 20);
  {
    auto c = on::spawn_child(plan());
    ASSERT_TRUE(c.ok());
    on::stop_child(c.value(), 5s);
  }
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.log.1"));
  {
    auto c = on::spawn_child(plan());
    ASSERT_TRUE(c.ok());
    on::stop_child(c.value(), 5s);
  }
  EXPECT_TRUE(fs::exists(data_ / "ormek-top-node.log.1"));
  EXPECT_LT(fs::file_size(logp), 4096u);
}

TEST_F(Host, SupervisorBacksOffAndCountsOrdinaryExits) {
  ::setenv("TEST_MODE", "exit3", 1);
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { on::supervise(plan(), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::restarts() >= 4 && st::phase() == 3; }));
  stop->store(true);
  t.join();
  const auto ns = start_ns();
  ASSERT_GE(ns.size(), 4u);
  // 5, 15 and 60 seconds at a hundredth of the time.
  EXPECT_GE(ns[1] - ns[0], 50'000'000u);
  EXPECT_GE(ns[2] - ns[1], 150'000'000u);
  EXPECT_GE(ns[3] - ns[2], 600'000'000u);
  EXPECT_LT(ns[1] - ns[0], 600'000'000u);
  EXPECT_GE(st::restarts(), 3u);
  EXPECT_EQ(st::phase(), 3);
  EXPECT_EQ(st::message().rfind("exited (exit code: 3): child=1", 0), 0u) << st::message();
  EXPECT_NE(st::retry_at(), 0u);
}

TEST_F(Host, SupervisorStopEndsABackOffWithinASlice) {
  ::setenv("TEST_MODE", "exit3", 1);
  on::set_supervisor_clock_for_tests({200ms, 1});  // real time: the first delay is 5 s
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { on::supervise(plan(), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::restarts() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  stop->store(true);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 450ms);
}

TEST_F(Host, SupervisorShowsAFullDiskWithoutCountingIt) {
  ::setenv("TEST_MODE", "disk", 1);
  ::setenv("ORMEK_MIN_FREE_GB", "0", 1);
  ormek_top::disk_guard::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(1u << 30); });
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { on::supervise(plan(), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::phase() == 3 && !st::message().empty(); }));
  stop->store(true);
  t.join();
  EXPECT_EQ(st::restarts(), 0u);
  EXPECT_EQ(st::message(),
            "disk nearly full: 1.00 GB free, needs 4.00 GB — free space or set ORMEK_TOP_DB=<big disk>/ormek-top-blocks.db");
  EXPECT_EQ(starts(), 1u);  // the next start is a (scaled) minute away
  EXPECT_NE(st::retry_at(), 0u);
}

TEST_F(Host, FailedStartsBackOff) {
  on::set_child_program_for_tests(dir_ / "no-such-program");
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { on::supervise(plan(), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::message().rfind("could not start: ", 0) == 0; }));
  const uint64_t first_retry = st::retry_at();
  EXPECT_NE(first_retry, 0u);
  EXPECT_EQ(st::phase(), 3);
  // The second failed start comes after the first delay (5 s, a hundredth here), not at once.
  std::this_thread::sleep_for(300ms);
  stop->store(true);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(st::restarts(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "stamps"));
}

TEST_F(Host, SupervisorFollowsAnotherWindowsNode) {
  ::setenv("TEST_MODE", "lock", 1);
  auto other = std::make_unique<ormek_top::testing::StandIn>([](const ormek_top::testing::Seen& s) {
    if (s.target == "/v1/integrity") return ormek_top::testing::Scripted{200, "application/json", R"({"height":77})"};
    return ormek_top::testing::Scripted{404, "text/plain", ""};
  });
  std::ofstream(data_ / "ormek-top-node.api") << other->base() << "\n";
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { on::supervise(plan(), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::height() == 77; }));
  EXPECT_EQ(st::polled_api(), other->base());
  EXPECT_EQ(st::log(), (data_ / "ormek-top-node.log").string() + " · this node runs from another ormek-top window");
  EXPECT_EQ(st::restarts(), 0u);
  const size_t before = starts();
  other.reset();  // the other window's node goes away: ours starts at once
  ASSERT_TRUE(eventually([&] { return starts() > before; }, 3s));
  EXPECT_EQ(st::log(), (data_ / "ormek-top-node.log").string());
  stop->store(true);
  t.join();
}

TEST_F(Host, DamagedBlockFileSetAsideOnce) {
  ::setenv("TEST_MODE", "damaged", 1);
  ormek_top::disk_guard::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(uint64_t{100} << 30); });
  fs::create_directories(data_ / "dezuro" / "mining-history");
  std::ofstream(data_ / "dezuro" / "mining-history" / "h") << "kept";
  std::ofstream(data_ / "dezuro" / "blocks.bin") << "bad";
  auto slot = std::make_shared<on::ChildSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { on::supervise(plan(true), slot, stop); });
  ASSERT_TRUE(eventually([&] { return st::restarts() >= 2 && st::phase() == 3; }));
  stop->store(true);
  t.join();
  int damaged = 0;
  fs::path kept;
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().filename().string().rfind("dezuro.damaged-", 0) == 0) {
      ++damaged;
      kept = e.path();
    }
  EXPECT_EQ(damaged, 1);
  EXPECT_TRUE(fs::exists(kept / "blocks.bin"));
  std::ifstream why(kept / "WHY.txt");
  std::string w((std::istreambuf_iterator<char>(why)), std::istreambuf_iterator<char>());
  EXPECT_EQ(w, "set aside by ormek-top 10.8.4 — the node refused this block file:\nchain log: the bytes after the last "
               "record do not form a record\n");
  EXPECT_TRUE(fs::exists(data_ / "dezuro" / "mining-history" / "h"));
  EXPECT_FALSE(fs::exists(data_ / "dezuro" / "blocks.bin"));
  EXPECT_EQ(st::phase(), 3);  // the second damaged exit follows the back-off
  EXPECT_EQ(st::message().rfind("exited (exit code: 1): chain log:", 0), 0u) << st::message();
}

TEST_F(Host, EnvironmentSettingsAreNeverSetAside) {
  EXPECT_FALSE(on::damaged_block_file("x do not form a record", false));
  EXPECT_TRUE(on::damaged_block_file("x do not form a record", true));
  EXPECT_FALSE(on::damaged_block_file("do not form records", true));
}

TEST_F(Host, MoveChainAside) {
  fs::remove_all(data_ / "dezuro");
  auto none = on::move_chain_aside(data_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), data_ / "dezuro");
  fs::create_directories(data_ / "dezuro.old-1");
  fs::create_directories(data_ / "dezuro.damaged-1");
  fs::create_directories(data_ / "dezuro" / "mining-history");
  std::ofstream(data_ / "dezuro" / "chain") << "c";
  auto moved = on::move_chain_aside(data_);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(fs::exists(moved.value() / "chain"));
  EXPECT_FALSE(fs::exists(data_ / "dezuro.old-1"));
  EXPECT_TRUE(fs::exists(data_ / "dezuro.damaged-1"));
  EXPECT_TRUE(fs::is_directory(data_ / "dezuro" / "mining-history"));
  EXPECT_FALSE(fs::exists(data_ / "dezuro" / "chain"));
}

TEST_F(Host, DamagedAsideRefusedWithoutRoom) {
  ormek_top::disk_guard::set_free_bytes_for_tests([](const fs::path&) { return std::optional<uint64_t>(3'000'000'000); });
  { std::ofstream(data_ / "dezuro" / "big"); }
  fs::resize_file(data_ / "dezuro" / "big", 2'500'000'000);  // sparse
  auto r = on::set_damaged_chain_aside(data_, "said");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "3.0 GB free, and syncing again needs about 3.6 GB beside the kept copy");
  EXPECT_TRUE(fs::exists(data_ / "dezuro" / "big"));
  fs::remove_all(data_ / "dezuro");
  EXPECT_EQ(on::set_damaged_chain_aside(data_, "said").error(), "there is no chain data folder to set aside");
}

TEST(ParentWatch, Reasons) {
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread w([&] {
      [[maybe_unused]] auto a = ::write(p[1], "xxst", 4);
      std::this_thread::sleep_for(20ms);
      [[maybe_unused]] auto b = ::write(p[1], "op\n", 3);
    });
    EXPECT_EQ(on::watch_parent_input(p[0], std::nullopt), "the screen asked it to stop");
    w.join();
    ::close(p[0]);
    ::close(p[1]);
  }
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    EXPECT_EQ(on::watch_parent_input(p[0], std::nullopt), "its end of our pipe closed");
    ::close(p[0]);
  }
  {
    // The pipe closes while the screen still runs: the watch follows the screen's process.
    const pid_t screen = ::fork();
    if (screen == 0) {
      ::usleep(600'000);
      ::_exit(0);
    }
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    std::thread reaper([&] {
      int s;
      ::waitpid(screen, &s, 0);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(on::watch_parent_input(p[0], static_cast<uint32_t>(screen)), "the screen process ended");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    reaper.join();
    ::close(p[0]);
  }
  EXPECT_FALSE(on::screen_alive(0));
  EXPECT_TRUE(on::screen_alive(static_cast<uint32_t>(::getpid())));
}

TEST_F(Host, LightAndFullModeSwitch) {
  ::setenv("ORMEK_TOP_DB", (dir_ / "ormek-top-blocks.db").c_str(), 1);
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '1').c_str(), 1);
  ::setenv("ORMEK_PEERID_FILE", (dir_ / "no-peerid").c_str(), 1);
  ::setenv("TEST_MODE", "sleep", 1);
  ::setenv("ORMEK_TOP_HOME", (dir_ / "top").c_str(), 1);  // the remembered mode, not the user's
  ::setenv("ORMEK_TOP_NODE", "1", 1);
  EXPECT_EQ(on::toggle_light_mode(),
            "your node is set by ORMEK_TOP_NODE in this program's environment — remove it to switch with [F]");
  EXPECT_FALSE(on::hosting());
  ::unsetenv("ORMEK_TOP_NODE");
  on::screen_start();
  ASSERT_TRUE(on::hosting());
  ASSERT_TRUE(eventually([&] { return starts() >= 1; }));
  EXPECT_EQ(on::toggle_light_mode(),
            "◇ LIGHT MODE — your node stops (its data is kept). ormek-top mines and watches the network with its quick "
            "tip check, holding no chain. [F] again = full node");
  EXPECT_FALSE(on::hosting());
  EXPECT_EQ(st::phase(), 0);
  EXPECT_FALSE(on::enabled());  // the mode file says light
  const std::string back = on::toggle_light_mode();
  EXPECT_TRUE(back.rfind("◆ FULL NODE — your node starts", 0) == 0) << back;
  EXPECT_TRUE(on::enabled());
  ASSERT_TRUE(eventually([&] { return on::hosting() && starts() >= 2; }));
  on::screen_stop_at_exit();
  EXPECT_FALSE(on::hosting());
  for (const char* n : {"ORMEK_TOP_DB", "ORMEK_PRODUCER_SIGNING_SEED_HEX", "ORMEK_PEERID_FILE"}) ::unsetenv(n);
}
