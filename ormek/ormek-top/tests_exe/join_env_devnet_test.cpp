// Real processes, in a network namespace whose only interface is its loopback
// (scripts/netns-run): a three-node devnet, then the dashboard as the devnet's join.env
// makes it, each way a newcomer runs it: the terminal dashboard under tmux, `serve`,
// `mine-rig` and `full-sync`. Each runs under strace, which records every connect() of the
// process and its children: none may name an address outside 127.0.0.0/8 or ::1 (a name
// lookup shows as a connect to the system's resolver), and every page of the web surface
// answers without a 502.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "child_process.hpp"
#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "tmux_pane.hpp"

namespace ormek_devnet {
namespace {

using namespace std::chrono_literals;
using test::poll_until;
using test::slurp;

constexpr uint16_t kServePort = 9800;

// Only a loopback interface: an outside dial cannot succeed, and so must not be tried.
// (/proc/net/dev is this namespace's; /sys/class/net may be the mount of another.)
bool loopback_only_namespace() {
  std::set<std::string> names;
  std::istringstream in(slurp("/proc/net/dev"));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ');
    names.insert(line.substr(first, colon - first));
  }
  return names == std::set<std::string>{"lo"};
}

bool strace_works() { return std::system("strace -f -qq -e trace=connect -o /dev/null /bin/true 2>/dev/null") == 0; }

// The text between `open` and the next `close` after it in `line`, if `open` occurs.
std::optional<std::string> between(const std::string& line, std::string_view open, char close) {
  const size_t at = line.find(open);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + open.size(), to = line.find(close, from);
  if (to == std::string::npos) return std::nullopt;
  return line.substr(from, to - from);
}

// The connect() calls of a trace whose address is neither loopback nor a local socket.
std::vector<std::string> outside_dials(const fs::path& trace) {
  std::vector<std::string> out;
  std::istringstream in(slurp(trace));
  for (std::string line; std::getline(in, line);) {
    if (line.find("connect(") == std::string::npos) continue;
    if (auto v4 = between(line, "sin_addr=inet_addr(\"", '"')) {
      if (!v4->starts_with("127.")) out.push_back(line);
    } else if (auto v6 = between(line, "inet_pton(AF_INET6, \"", '"')) {
      if (*v6 != "::1" && !v6->starts_with("::ffff:127.")) out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> strace(const fs::path& trace, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=connect", "-o", trace.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

size_t connects_to(const fs::path& trace, uint16_t port) {
  const std::string needle = fmt::format("sin_port=htons({})", port);
  size_t n = 0;
  std::istringstream in(slurp(trace));
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// The status line of a GET on 127.0.0.1, or empty when no answer came.
std::string status_line(uint16_t port, const std::string& target) {
  const int fd = test::connect_loopback(port, 5);
  if (fd < 0) return {};
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return {};
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; raw.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, size_t(n));
  ::close(fd);
  return raw.substr(0, raw.find("\r\n"));
}

// SIGKILL to every process whose environment holds HOME=`home` (a node the dashboard left
// behind, say): nothing of this test outlives it.
void kill_by_home(const fs::path& home) {
  const std::string needle = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, needle) == 0) {
        ::kill(pid_t(std::stol(pid)), SIGKILL);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

TEST(JoinEnvDevnet, TheDashboardStaysOnTheDevnet) {
  if (!loopback_only_namespace()) GTEST_SKIP() << "needs a namespace with only loopback (scripts/netns-run)";
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "no tmux";
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-top-join-env", 3, rng);
  ASSERT_TRUE(test::usable(o));
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, slurp(n.log));
    return s;
  };
  ASSERT_TRUE(poll_until(90s, [&] {
    for (const auto& n : ns)
      if (!test::http(n.api_port, "GET", "/v1/health")) return false;
    return true;
  })) << logs();
  const fs::path join = o.dir / "join.env";
  const test::ChildEnv joined_env = test::read_join_env(join);
  auto user = [&](const std::string& name) {
    const fs::path home = o.dir / ("home-" + name);
    fs::create_directories(home);
    test::ChildEnv e = joined_env;
    e["HOME"] = home.string();
    e["XDG_RUNTIME_DIR"] = home.string();
    e["ORMEK_MIN_FREE_GB"] = "0";
    return e;
  };
  const std::string wallet_seed = std::string(62, '7') + "0a";
  std::vector<std::pair<std::string, fs::path>> traces;

  // 1. The web surface, with a mining seed as a dashboard user has: every page, the status
  //    feed files and the node reads its pages make at once.
  {
    const fs::path trace = o.dir / "serve.trace";
    const fs::path log = o.dir / "serve.log";
    test::ChildEnv e = user("serve");
    e["ORMEK_MINE_SEED"] = wallet_seed;
    const pid_t serve = test::spawn_logged(strace(trace, {ORMEK_TOP_EXE, "serve"}), e, log);
    ASSERT_GT(serve, 0);
    const bool up = poll_until(60s, [&] { return test::http(kServePort, "GET", "/").has_value(); });
    if (!up) test::kill_group(serve);
    ASSERT_TRUE(up) << slurp(log);
    const char* targets[] = {"/", "/enter-ormek.html", "/ormek-explorer.html", "/kelvo-engine.html", "/vesk-os.html",
                             "/ormek-nation-whitepaper.html", "/ormek-wallet-dude.html",
                             "/ormek-wallet-dude-embedded.html", "/ormek-tip.json", "/ormek-tip-live.json",
                             "/ormek-anchor-key.json", "/ormek-recent-blocks.json", "/v1/integrity",
                             "/v1/blocks/recent?limit=8", "/v1/finality/certificate", "/api/v1/mining/challenge"};
    for (const char* t : targets) {
      const std::string status = status_line(kServePort, t);
      EXPECT_TRUE(status.starts_with("HTTP/1.1 ")) << t << ": no answer";
      EXPECT_EQ(status.find(" 502"), std::string::npos) << t << ": " << status;
    }
    ::kill(serve, SIGTERM);
    if (!test::wait_for(serve, 20s)) test::kill_group(serve);
    kill_by_home(e["HOME"]);
    traces.emplace_back("serve", trace);
  }

  // 2. The rig, as the README runs it: the wallet on its command line, the node from
  //    join.env. It asks node 0 and nowhere else.
  {
    const fs::path trace = o.dir / "mine-rig.trace";
    const fs::path log = o.dir / "mine-rig.log";
    test::ChildEnv e = user("rig");
    e["ORMEK_MINE_CPU"] = "1";
    e["ORMEK_MINE_THREADS"] = "1";
    const pid_t rig = test::spawn_logged(strace(trace, {ORMEK_TOP_EXE, "mine-rig", std::string(64, 'b')}), e, log);
    ASSERT_GT(rig, 0);
    EXPECT_TRUE(poll_until(120s, [&] { return connects_to(trace, ns[0].api_port) >= 3; }))
        << "the rig never asked node 0\n"
        << slurp(log);
    ::kill(rig, SIGTERM);
    if (!test::wait_for(rig, 20s)) test::kill_group(rig);
    kill_by_home(e["HOME"]);
    traces.emplace_back("mine-rig", trace);
  }

  // 3. The follower's copy of the chain, bounded.
  {
    const fs::path trace = o.dir / "full-sync.trace";
    const test::ChildEnv e = user("sync");
    const auto r = test::run_logged(strace(trace, {ORMEK_TOP_EXE, "full-sync", "--timeout", "60"}), e,
                                    o.dir / "full-sync.log", 120s);
    kill_by_home(e.at("HOME"));
    EXPECT_GT(connects_to(trace, ns[0].api_port) + connects_to(trace, ns[1].api_port) +
                  connects_to(trace, ns[2].api_port) + connects_to(trace, ns[0].p2p_port) +
                  connects_to(trace, ns[1].p2p_port) + connects_to(trace, ns[2].p2p_port),
              0u)
        << "full-sync never reached the devnet\n"
        << r.out;
    traces.emplace_back("full-sync", trace);
  }

  // 4. The terminal dashboard with its own node, join.env sourced as try-it.md says, until
  //    it has asked node 0 thirty times (its refreshes, panels and first fleet check); then q.
  {
    const fs::path trace = o.dir / "tui.trace";
    ormek_top::testing::TmuxProgram p;
    p.dir = o.dir / "tui";
    test::ChildEnv e = user("tui");
    // A user with a wallet (the first-run prompt is another road).
    p.env = {{"HOME", e["HOME"]}, {"XDG_RUNTIME_DIR", e["HOME"]}, {"ORMEK_MIN_FREE_GB", "0"},
             {"ORMEK_MINE_SEED", wallet_seed},
             {"ORMEK_P2P_PORT", std::to_string(test::free_base(1, rng))},
             {"ORMEK_MONEY_API", fmt::format("127.0.0.1:{}", test::free_base(1, rng))}};
    p.source = join;
    p.argv = strace(trace, {ORMEK_TOP_EXE});
    p.cols = 200;
    p.rows = 60;
    ormek_top::testing::Tmux tui(p);
    ASSERT_TRUE(tui.started());
    EXPECT_TRUE(poll_until(120s, [&] { return connects_to(trace, ns[0].api_port) >= 30; }))
        << "the dashboard never asked node 0\n"
        << tui.screen();
    tui.keys("q");
    EXPECT_TRUE(poll_until(60s, [&] { return tui.rc().has_value(); })) << tui.screen();
    kill_by_home(e["HOME"]);
    traces.emplace_back("tui", trace);
  }

  for (const auto& [name, trace] : traces)
    EXPECT_TRUE(outside_dials(trace).empty()) << name << " dialled outside this machine:" << joined(outside_dials(trace));

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(o.dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
