// The supervised child's restart against a plain node start, on one data directory: a
// one-node devnet produces; the node host's screen (ormek-top-host-try screen) runs its
// child as a follower; the child is killed and the time from its successor's start to
// /v1/integrity answering is measured; then `ormek-node start` runs with the child's own
// environment and is timed from its start to answering. Goal: the child within 2x.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ormek_devnet/devnet.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ormek_top::bench;

// Measures how long a follower takes to answer over HTTP, first when its supervisor restarts it
// after a kill, then when it is started directly. A one-node devnet supplies the chain, and both
// measurements use the same API port and the child's own environment, read back from /proc.
// Readiness is polled through a single probe that counts only a 200 reply. The supervised rounds
// must come first: the screen is then told to quit and reaped, which frees the port for the direct
// starts. The medians of both sets become the reported counters and their ratio.
bool answers(uint16_t port) { return http_get(port, "/v1/integrity").has_value(); }

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The kernel lists children per thread, so each task directory is read; a child forked by a
  // thread other than the main one would be missed otherwise. If the process is gone, the error
  // code leaves the range empty and the result is an empty vector.
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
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
  std::vector<std::string> env = clean_environment();
  for (auto& kv : join_env_entries(dir / "join.env")) env.push_back(std::move(kv));
  env.push_back("HOME=" + home.string());
  env.push_back("ORMEK_TOP_DB=" + (home / "ormek-top-blocks.db").string());
  env.push_back("ORMEK_P2P_PORT=" + std::to_string(free_port(rng)));
  env.push_back("ORMEK_MONEY_API=127.0.0.1:" + std::to_string(api));
  env.push_back("ORMEK_MINING_RELAY_PORT=" + std::to_string(free_port(rng)));  // not 1: root may bind it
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
    // Entries are separated by NUL bytes: for "A=1\0B=2\0", p=0 finds z=3 and yields "A=1", then p
    // becomes 4 and yields "B=2". Without a final NUL, substr clamps the length and p jumps to the
    // end.
    for (size_t p = 0; p < all.size();) {
      const size_t z = all.find('\0', p);
      const std::string kv = all.substr(p, z - p);
      // The two variables that tie the child to its screen are dropped, so the direct start runs
      // without them but keeps the same HOME, ports and database path.
      if (kv.rfind("ORMEK_TOP_NODE_CHILD=", 0) != 0 && kv.rfind("ORMEK_TOP_SCREEN_PID=", 0) != 0) child_env.push_back(kv);
      p = z == std::string::npos ? all.size() : z + 1;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ::kill(child, SIGKILL);
      pid_t next = 0;
      until(60s, [&] {
        // A killed child can stay listed until the screen reaps it, so its old pid is skipped.
        for (pid_t c : children_of(screen))
          if (c != child) next = c;
        return next != 0;
      });
      // The clock starts once the successor's pid is seen, which leaves the back-off out of the
      // figure; polling adds about 5 ms of error.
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
// One iteration only, since the body ends the screen that a second pass would need.
BENCHMARK(BM_SupervisedRestartVsNodeStart)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
