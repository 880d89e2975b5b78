// The supervised child's restart against a plain node start, on one data directory: a
// one-node devnet produces; the node host's screen (ormek-top-host-try screen) runs its
// child as a follower; the child is killed and the time from its successor's start to
// /v1/integrity answering is measured; then `ormek-node start` runs with the child's own
// environment and is timed from its start to answering. Goal: the child within 2x.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ormek_devnet/devnet.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /v1/integrity HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16];
      ok = ::recv(fd, buf, 12, MSG_WAITALL) == 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

uint16_t free_port(std::mt19937& rng) {
  for (;;) {
    const auto p = static_cast<uint16_t>(std::uniform_int_distribution<int>(30000, 39000)(rng));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return p;
  }
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
            int* stdin_fd) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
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
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  ::close(out);
  if (stdin_fd) *stdin_fd = in[1];
  else ::close(in[1]);
  return pid;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

template <class F>
bool until(std::chrono::seconds limit, F f) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SupervisedRestartVsNodeStart(benchmark::State& state) {
  std::mt19937 rng(std::random_device{}());
  char tmpl[] = "/tmp/ormek-top-restart-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ormek_devnet::Options o;
  o.nodes = 1;
  o.dir = dir;
  o.node_exe = ORMEK_NODE_EXE;
  o.p2p_base = free_port(rng);
  o.api_base = free_port(rng);
  o.grandpa = false;
  auto net = ormek_devnet::Devnet::start(o);
  if (!net.ok() || !net->wait_for_apis(60s).ok()) return state.SkipWithError("devnet did not start");
  const fs::path home = dir / "joiner";
  fs::create_directories(home);
  const uint16_t api = free_port(rng);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORMEK_", 0) != 0 && std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  {
    std::ifstream in(dir / "join.env");
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '#') continue;
      const auto eq = l.find('=');
      std::string v = l.substr(eq + 1);
      env.push_back(l.substr(0, eq) + "=" + v.substr(1, v.size() - 2));
    }
  }
  env.push_back("HOME=" + home.string());
  env.push_back("ORMEK_TOP_DB=" + (home / "ormek-top-blocks.db").string());
  env.push_back("ORMEK_P2P_PORT=" + std::to_string(free_port(rng)));
  env.push_back("ORMEK_MONEY_API=127.0.0.1:" + std::to_string(api));
  env.push_back("ORMEK_MINING_RELAY_PORT=1");
  env.push_back("ORMEK_TOP_TRY_TIME_SCALE=100");  // a 50 ms back-off: the start itself is measured
  int screen_in = -1;
  const pid_t screen = spawn({ORMEK_TOP_HOST_EXE, "screen"}, env, home / "screen.log", &screen_in);
  std::vector<double> child_s, node_s;
  std::vector<std::string> child_env;
  pid_t child = 0;
  until(60s, [&] {
    auto c = children_of(screen);
    child = c.empty() ? 0 : c[0];
    return child != 0;
  });
  if (!until(120s, [&] { return answers(api); })) return state.SkipWithError("the child never answered");
  std::this_thread::sleep_for(5s);  // some chain to replay
  {
    std::ifstream in(fs::path("/proc") / std::to_string(child) / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t p = 0; p < all.size();) {
      const size_t z = all.find('\0', p);
      const std::string kv = all.substr(p, z - p);
      if (kv.rfind("ORMEK_TOP_NODE_CHILD=", 0) != 0 && kv.rfind("ORMEK_TOP_SCREEN_PID=", 0) != 0) child_env.push_back(kv);
      p = z == std::string::npos ? all.size() : z + 1;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ::kill(child, SIGKILL);
      pid_t next = 0;
      until(60s, [&] {
        for (pid_t c : children_of(screen))
          if (c != child) next = c;
        return next != 0;
      });
      const auto t0 = Clock::now();
      until(120s, [&] { return answers(api); });
      child_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      child = next;
    }
    [[maybe_unused]] auto w = ::write(screen_in, "q", 1);
    int st;
    ::waitpid(screen, &st, 0);
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      const pid_t node = spawn({ORMEK_NODE_EXE, "start"}, child_env, home / "node.log", nullptr);
      until(120s, [&] { return answers(api); });
      node_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ::kill(node, SIGKILL);
      ::waitpid(node, &st, 0);
    }
  }
  const double ours = median(child_s), peer = median(node_s);
  state.counters["child_restart_s"] = ours;
  state.counters["node_start_s"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  std::printf("supervised child restart to /v1/integrity: %.3f s · ormek-node start: %.3f s · ratio %.2f (goal < 2)\n",
              ours, peer, peer > 0 ? ours / peer : 0.0);
  net->signal_all(SIGTERM);
  net->wait_all();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SupervisedRestartVsNodeStart)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
