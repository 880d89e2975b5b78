// Real processes: the node host (ormek-top-host-try, the dashboard's hosting on its own)
// joins a two-node devnet with the devnet's join.env. Headless, it follows the devnet to
// equal block hashes; a second host on the same HOME exits 75 without writing; killed
// with SIGKILL and started again, it resumes. As the dashboard's supervised child, a
// killed child is restarted, q stops it, a dashboard killed with SIGKILL takes its child
// down with a snapshot, and a disk below the floor gives 77. The same again with the
// dashboard itself (a test build) in tmux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"
#include "tmux_pane.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dt = ormek_devnet::test;
using namespace std::chrono_literals;

std::map<std::string, std::string> read_join_env(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    const auto eq = l.find('=');
    std::string v = l.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[l.substr(0, eq)] = v;
  }
  return out;
}

// A process in its own group, its output appended to `log`, its standard input a pipe
// the test keeps (`stdin_fd`).
struct Proc {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::optional<int> status;
  bool wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Proc() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0 && !status) {
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

std::unique_ptr<Proc> start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const fs::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("ORMEK_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  auto p = std::make_unique<Proc>();
  const int rc = ::posix_spawn(&p->pid, argv[0], &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  ::close(out);
  if (rc != 0) {
    ::close(in[1]);
    return nullptr;
  }
  p->stdin_fd = in[1];
  return p;
}

uint64_t height_of(uint16_t api) {
  auto h = dt::integrity(api);
  return h ? h->height : 0;
}

class HostingDevnet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(std::random_device{}());
    opts_ = dt::devnet_options("ormek-top-hosting", 2, rng);
    ASSERT_TRUE(dt::usable(opts_));
    auto net = ormek_devnet::Devnet::start(opts_);
    ASSERT_TRUE(net.ok()) << net.error();
    net_.emplace(std::move(*net));
    ASSERT_TRUE(net_->wait_for_apis(60s).ok());
    home_ = opts_.dir / "joiner-home";
    fs::create_directories(home_);
    env_ = read_join_env(opts_.dir / "join.env");
    ASSERT_FALSE(env_.empty());
    env_["HOME"] = home_.string();
    env_["ORMEK_TOP_DB"] = (home_ / "ormek-top-blocks.db").string();
    std::mt19937 r2(std::random_device{}());
    p2p_ = dt::free_base(1, r2);
    api_ = dt::free_base(2, r2);  // the second instance takes api_ + 1
    env_["ORMEK_P2P_PORT"] = std::to_string(p2p_);
    env_["ORMEK_MONEY_API"] = "127.0.0.1:" + std::to_string(api_);
    // A free port of its own: port 1 is not refused to root, and a relay there answered
    // other tests that take 127.0.0.1:1 for a port where nothing listens.
    env_["ORMEK_MINING_RELAY_PORT"] = std::to_string(dt::free_base(1, r2));
    data_ = fs::canonical(home_) / "ormek-top-node-ormek-g3";
  }
  void TearDown() override {
    if (net_) {
      net_->signal_all(SIGTERM);
      net_->wait_all();
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(opts_.dir, ec);
  }
  std::string logs() { return dt::slurp(home_ / "host.log"); }

  ormek_devnet::Options opts_;
  std::optional<ormek_devnet::Devnet> net_;
  fs::path home_, data_;
  std::map<std::string, std::string> env_;
  uint16_t p2p_ = 0, api_ = 0;
};

// The dashboard executable itself, headless, as a service manager would start it.
TEST_F(HostingDevnet, HeadlessFollowsRefusesASecondAndResumesAfterAKill) {
  env_["ORMEK_HEADLESS"] = "1";
  auto host = start({ORMEK_TOP_EXE}, env_, home_ / "host.log");
  ASSERT_TRUE(host);
  const auto& nodes = net_->nodes();
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= 40; })) << logs();
  EXPECT_NE(logs().find("running the node (follower settings filled in by ormek-top) — data " + data_.string()),
            std::string::npos)
      << logs();
  EXPECT_EQ(dt::slurp(data_ / "ormek-top-node.api"), "http://127.0.0.1:" + std::to_string(api_));

  // A second host on the same HOME: exit 75 before it writes anything.
  auto env2 = env_;
  env2["ORMEK_MONEY_API"] = "127.0.0.1:" + std::to_string(api_ + 1);
  auto second = start({ORMEK_TOP_EXE}, env2, home_ / "second.log");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_for(60s));
  EXPECT_EQ(second->status, 75) << dt::slurp(home_ / "second.log");
  EXPECT_NE(dt::slurp(home_ / "second.log").find("⏸ ormek-top node: another node already runs on " + data_.string() +
                                                  " — not starting a second one (nothing written)"),
            std::string::npos);
  EXPECT_EQ(dt::slurp(data_ / "ormek-top-node.api"), "http://127.0.0.1:" + std::to_string(api_));

  // Killed outright and started again: it takes up its chain where it was.
  const uint64_t before = height_of(api_);
  ::kill(-host->pid, SIGKILL);
  ASSERT_TRUE(host->wait_for(10s));
  host = start({ORMEK_TOP_EXE}, env_, home_ / "host.log");
  ASSERT_TRUE(host);
  uint64_t first = 0;
  ASSERT_TRUE(dt::poll_until(120s, [&] { return (first = height_of(api_)) > 0; })) << logs();
  EXPECT_GE(first + 5, before) << "restarted from scratch";
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= height_of(nodes[0].api_port); })) << logs();

  // A stop signal: the node writes its snapshot and the host ends with 0.
  ::kill(-host->pid, SIGTERM);
  ASSERT_TRUE(host->wait_for(60s)) << logs();
  EXPECT_EQ(host->status, 0) << logs();
  EXPECT_NE(logs().find("shutdown snapshot"), std::string::npos);
  const auto ours = dt::chain_hashes(data_ / "dezuro");  // the chain lives in the snapshot folder, D
  const auto theirs = dt::chain_hashes(nodes[0].data_dir);
  const size_t common = std::min(ours.size(), theirs.size());
  ASSERT_GE(common, 40u);
  for (size_t h = 0; h < common; ++h) ASSERT_EQ(ours[h], theirs[h]) << "height " << h;
}

}  // namespace

namespace {

// The children of `pid` (from /proc).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

pid_t wait_child(pid_t screen, pid_t not_this, std::chrono::seconds limit) {
  pid_t got = 0;
  dt::poll_until(limit, [&] {
    for (pid_t c : children_of(screen))
      if (c != not_this) got = c;
    return got != 0;
  });
  return got;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(HostingDevnet, SupervisedChildRestartsWithBackOffAndStopsOnQ) {
  env_["ORMEK_TOP_TRY_TIME_SCALE"] = "10";
  auto screen = start({ORMEK_TOP_HOST_EXE, "screen"}, env_, home_ / "host.log");
  ASSERT_TRUE(screen);
  pid_t child = wait_child(screen->pid, 0, 60s);
  ASSERT_NE(child, 0) << logs();
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= 20; })) << logs();
  // Killed: started again after 5 s, then after 15 s (a tenth of that here).
  std::vector<std::chrono::milliseconds> gaps;
  for (int round = 0; round < 2; ++round) {
    ::kill(child, SIGKILL);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t next = wait_child(screen->pid, child, 60s);
    ASSERT_NE(next, 0) << logs();
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    child = next;
    ASSERT_TRUE(dt::poll_until(60s, [&] { return height_of(api_) > 0; })) << logs();
  }
  EXPECT_GE(gaps[0], 500ms);
  EXPECT_GE(gaps[1], 1500ms);
  EXPECT_GT(gaps[1], gaps[0]);
  EXPECT_NE(logs().find("your node: stopped — exited (exit code: 137)"), std::string::npos) << logs();
  // q: the screen stops its node (break, "stop" line) within 30 s; the node saves its state.
  ASSERT_EQ(::write(screen->stdin_fd, "q", 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(screen->wait_for(40s)) << logs();
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(screen->status, 0);
  EXPECT_FALSE(alive(child));
  EXPECT_NE(dt::slurp(data_ / "ormek-top-node.log").find("shutdown snapshot"), std::string::npos);
}

TEST_F(HostingDevnet, ChildStopsWithASnapshotWhenItsScreenIsKilled) {
  auto screen = start({ORMEK_TOP_HOST_EXE, "screen"}, env_, home_ / "host.log");
  ASSERT_TRUE(screen);
  const pid_t child = wait_child(screen->pid, 0, 60s);
  ASSERT_NE(child, 0);
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= 20; })) << logs();
  ::kill(screen->pid, SIGKILL);  // the screen alone: the child is in a group of its own
  ASSERT_TRUE(screen->wait_for(10s));
  ASSERT_TRUE(dt::poll_until(45s, [&] { return !alive(child); })) << dt::slurp(data_ / "ormek-top-node.log");
  const std::string l = dt::slurp(data_ / "ormek-top-node.log");
  // The pipe's end and the screen's end race: either is the reason given.
  const bool pipe_reason =
      l.find("⏹ ormek-top node: the screen closed (its end of our pipe closed) — stopping (state snapshot first)") !=
      std::string::npos;
  const bool process_reason =
      l.find("⏹ ormek-top node: the screen closed (the screen process ended) — stopping (state snapshot first)") !=
      std::string::npos;
  EXPECT_TRUE(pipe_reason || process_reason) << l;
  EXPECT_NE(l.find("shutdown snapshot"), std::string::npos) << l;
}

TEST_F(HostingDevnet, LowDiskGives77) {
  env_["ORMEK_TOP_TRY_FREE_BYTES"] = std::to_string(uint64_t{1} << 30);
  auto headless = start({ORMEK_TOP_HOST_EXE}, env_, home_ / "host.log");
  ASSERT_TRUE(headless);
  ASSERT_TRUE(headless->wait_for(60s));
  EXPECT_EQ(headless->status, 77);
  EXPECT_NE(logs().find("⏸ ormek-top node: not starting the node: 1.00 GB free on the disk that holds " + data_.string() +
                        " (it needs 4.00 GB;"),
            std::string::npos)
      << logs();
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.api"));
  auto screen = start({ORMEK_TOP_HOST_EXE, "screen"}, env_, home_ / "screen.log");
  ASSERT_TRUE(screen);
  ASSERT_TRUE(dt::poll_until(60s, [&] {
    return dt::slurp(home_ / "screen.log").find("your node: stopped — disk nearly full: 1.00 GB free, needs 4.00 GB") !=
           std::string::npos;
  })) << dt::slurp(home_ / "screen.log");
  ASSERT_EQ(::write(screen->stdin_fd, "q", 1), 1);
  ASSERT_TRUE(screen->wait_for(40s));
  EXPECT_EQ(screen->status, 0);
}

// The dashboard itself (a test build: its supervisor's delays run ten times faster, its
// disk guards can be shown a given free space) in a real terminal, tmux on a socket of
// its own. The script records the dashboard's pid and, when it ends, its exit status.
namespace {

using ormek_top::testing::has_tmux;

// The dashboard with a mining wallet set, so the first-run wallet question does not come up.
std::map<std::string, std::string> with_wallet(std::map<std::string, std::string> env) {
  env["ORMEK_MINE_WALLET"] = std::string(64, 'a');
  return env;
}

struct Tmux : ormek_top::testing::Tmux {
  Tmux(const fs::path& dir, const std::map<std::string, std::string>& env)
      : ormek_top::testing::Tmux({dir, with_wallet(env), {ORMEK_TOP_TEST_EXE}, 160, 30, std::nullopt}) {}
};

// The node log since its last start.
std::string last_run(const std::string& log) {
  const auto at = log.rfind("starts its node ────");
  return at == std::string::npos ? log : log.substr(at);
}

}  // namespace

TEST_F(HostingDevnet, DashboardInTmuxRestartsItsKilledNodeWithBackOffAndQStopsIt) {
  if (!has_tmux()) GTEST_SKIP() << "tmux not installed";
  env_["ORMEK_TOP_TEST_TIME_SCALE"] = "10";
  env_["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
  Tmux tmux(home_ / "tmux", env_);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("Tab cycles") != std::string::npos; })) << tmux.screen();
  const pid_t screen = tmux.pid();
  ASSERT_GT(screen, 0);
  pid_t child = wait_child(screen, 0, 60s);
  ASSERT_NE(child, 0) << tmux.screen();
  const fs::path node_log = data_ / "ormek-top-node.log";
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= 20; })) << dt::slurp(node_log);
  // The Node tab's top card is the hosted node's own, synced with the devnet.
  EXPECT_TRUE(dt::poll_until(60s, [&] {
    const std::string s = tmux.screen();
    return s.find("\u00b7 your node") != std::string::npos && s.find("SYNCED") != std::string::npos;
  })) << tmux.screen();
  // Killed: started again after 5 s, then after 15 s (a tenth of that here).
  std::vector<std::chrono::milliseconds> gaps;
  for (int round = 0; round < 2; ++round) {
    ::kill(child, SIGKILL);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t next = wait_child(screen, child, 60s);
    ASSERT_NE(next, 0) << dt::slurp(node_log);
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    child = next;
    ASSERT_TRUE(dt::poll_until(60s, [&] { return height_of(api_) > 0; })) << dt::slurp(node_log);
  }
  EXPECT_GE(gaps[0], 500ms);
  EXPECT_LT(gaps[0], 1500ms);
  EXPECT_GE(gaps[1], 1500ms);
  // q: the dashboard stops its node (break, "stop" line) within 30 s; the node saves its state.
  ASSERT_TRUE(tmux.keys("q"));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(dt::poll_until(40s, [&] { return tmux.rc().has_value(); })) << tmux.screen();
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
  EXPECT_FALSE(alive(child));
  EXPECT_NE(last_run(dt::slurp(node_log)).find("shutdown snapshot"), std::string::npos) << dt::slurp(node_log);
}

TEST_F(HostingDevnet, DashboardInTmuxKilledTakesItsNodeDownWithASnapshot) {
  if (!has_tmux()) GTEST_SKIP() << "tmux not installed";
  env_["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
  Tmux tmux(home_ / "tmux", env_);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("Tab cycles") != std::string::npos; })) << tmux.screen();
  const pid_t screen = tmux.pid();
  const pid_t child = wait_child(screen, 0, 60s);
  ASSERT_NE(child, 0);
  const fs::path node_log = data_ / "ormek-top-node.log";
  ASSERT_TRUE(dt::poll_until(120s, [&] { return height_of(api_) >= 20; })) << dt::slurp(node_log);
  ::kill(screen, SIGKILL);  // the dashboard alone: the child is in a group of its own
  ASSERT_TRUE(dt::poll_until(10s, [&] { return tmux.rc().has_value(); }));
  EXPECT_EQ(tmux.rc(), 128 + SIGKILL);
  ASSERT_TRUE(dt::poll_until(45s, [&] { return !alive(child); })) << dt::slurp(node_log);
  const std::string l = dt::slurp(node_log);
  EXPECT_NE(l.find("⏹ ormek-top node: the screen closed ("), std::string::npos) << l;
  EXPECT_NE(l.find(") — stopping (state snapshot first)"), std::string::npos) << l;
  EXPECT_NE(l.find("shutdown snapshot"), std::string::npos) << l;
}

TEST_F(HostingDevnet, DashboardAndHeadlessOnALowDiskGive77) {
  env_["ORMEK_TOP_TEST_FREE_BYTES"] = std::to_string(uint64_t{1} << 30);
  env_["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
  const std::string refusal = "⏸ ormek-top node: not starting the node: 1.00 GB free on the disk that holds " +
                              data_.string() + " (it needs 4.00 GB;";
  auto headless_env = env_;
  headless_env["ORMEK_HEADLESS"] = "1";
  auto headless = start({ORMEK_TOP_TEST_EXE}, headless_env, home_ / "host.log");
  ASSERT_TRUE(headless);
  ASSERT_TRUE(headless->wait_for(60s));
  EXPECT_EQ(headless->status, 77) << logs();
  EXPECT_NE(logs().find(refusal), std::string::npos) << logs();
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.api"));
  if (!has_tmux()) GTEST_SKIP() << "tmux not installed";
  // The dashboard's child ends with 77 the same way; the dashboard stays up and q quits.
  Tmux tmux(home_ / "tmux", env_);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("Tab cycles") != std::string::npos; })) << tmux.screen();
  const fs::path node_log = data_ / "ormek-top-node.log";
  ASSERT_TRUE(dt::poll_until(60s, [&] { return dt::slurp(node_log).find(refusal) != std::string::npos; }))
      << dt::slurp(node_log);
  EXPECT_FALSE(fs::exists(data_ / "ormek-top-node.api"));
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(40s, [&] { return tmux.rc().has_value(); })) << tmux.screen();
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}
