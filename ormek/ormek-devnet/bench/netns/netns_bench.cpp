// How far a devnet on one machine goes: `ormek-devnet --netns N` (root) for each N, link
// delay and committee size, each run measured as a user would see it through the APIs and
// the kernel's counters:
//   - sync: seconds from the program's start until every node is within 8 blocks of the
//     producer;
//   - over the next ORMEK_NETB_SECONDS (60), once a second: the spread of applied heights
//     (producer's less the lowest; median / p95 / max), the share of samples with every node
//     within 8 blocks, finality lag (applied − finalized per node; median / p95), and any
//     two nodes reporting different roots at an equal height;
//   - bytes in and out per node per second (the node's link counters, /proc/<pid>/net/dev
//     of its namespace), CPU (share of one core) and RSS per node (/proc/<pid>);
//   - catch-up: a third of the nodes (never the producer) cut off for ORMEK_NETB_CUT_SECONDS
//     (30) with the partition verb, then the seconds after the heal until each is within 8
//     blocks of the producer again.
// Then the goals, for each N and delay run both with every node voting and with a
// committee of 3: bytes per node at most 2x the 3-member figure, finality lag median at
// most 12, every node within 8 blocks in at least 95 % of samples, catch-up at most 5 s,
// no root differing at an equal height.
// Environment: ORMEK_NETB_NODES ("8,16,32,64"), ORMEK_NETB_DELAYS ("0,50", ms each way on
// each node's link), ORMEK_NETB_JITTER (10, ms, with a delay), ORMEK_NETB_COMMITTEES ("0,3";
// 0: every node votes), ORMEK_NETB_SECONDS, ORMEK_NETB_CUT_SECONDS.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/netns.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ormek_devnet;

std::vector<uint64_t> env_list(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::istringstream in(v && *v ? v : fallback);
  std::vector<uint64_t> out;
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}
uint64_t env_u64(const char* name, uint64_t fallback) {
  auto l = env_list(name, "");
  return l.empty() ? fallback : l[0];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
double pct(std::vector<T> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return double(v[k]);
}

struct NodeRead {
  std::optional<uint64_t> applied, finalized;
  std::string roots;
};

NodeRead read_node(uint16_t api) {
  NodeRead r;
  auto body = test::http(api, "GET", "/v1/integrity");
  if (!body) return r;
  auto num = [&](const char* name) -> std::optional<uint64_t> {
    auto m = test::member(*body, name);
    if (!m || m->empty() || m->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(*m);
  };
  r.applied = num("applied_height");
  r.finalized = num("finalized_height");
  if (auto roots = test::member(*body, "roots")) r.roots = *roots;
  return r;
}

// Every node read at once (a serial walk over 64 APIs would smear one sample over seconds).
std::vector<NodeRead> read_all(uint16_t api_base, size_t n) {
  std::vector<std::future<NodeRead>> f;
  for (size_t i = 0; i < n; ++i) f.push_back(std::async(std::launch::async, read_node, uint16_t(api_base + i)));
  std::vector<NodeRead> out;
  for (auto& x : f) out.push_back(x.get());
  return out;
}

// How far the lowest node is behind the producer, when every node answered.
std::optional<uint64_t> spread(const std::vector<NodeRead>& r, const std::vector<size_t>& of) {
  if (!r[0].applied) return std::nullopt;
  uint64_t worst = 0;
  for (size_t i : of) {
    if (!r[i].applied) return std::nullopt;
    worst = std::max(worst, *r[0].applied > *r[i].applied ? *r[0].applied - *r[i].applied : 0);
  }
  return worst;
}

struct Counters {
  uint64_t rx = 0, tx = 0, cpu_ticks = 0, rss_kb = 0;
};

Counters counters(pid_t pid) {
  Counters c;
  std::istringstream dev(test::slurp(fmt::format("/proc/{}/net/dev", pid)));
  for (std::string line; std::getline(dev, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != netns::kNodeLink) continue;
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) f >> x;
    c.rx = v[0];
    c.tx = v[8];
  }
  const std::string stat = test::slurp(fmt::format("/proc/{}/stat", pid));
  if (const size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 15 && f >> field; ++k)
      if (k == 14 || k == 15) c.cpu_ticks += std::stoull(field);
  }
  std::istringstream st(test::slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) c.rss_kb = std::stoull(line.substr(6));
  return c;
}

struct Result {
  size_t nodes = 0;
  uint32_t delay = 0, jitter = 0;
  size_t committee = 0;
  std::optional<double> sync_s, catchup_s;
  double spread_med = -1, spread_p95 = -1, spread_max = -1, within8 = 0, lag_med = -1, lag_p95 = -1;
  double in_kbs = 0, out_kbs = 0, cpu = 0, rss_mb = 0, rss_max_mb = 0;
  size_t root_conflicts = 0, samples = 0;
  double blocks_per_s = 0;  // the producer's, over the window
  int stop_status = -1;
  bool left_namespaces = false;
  std::string error;
};

std::string opt(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : "—"; }

Result run_one(size_t n, uint32_t delay, uint32_t jitter, size_t committee, std::mt19937& rng) {
  Result r;
  r.nodes = n;
  r.delay = delay;
  r.jitter = jitter;
  r.committee = committee;
  std::string tmpl = "/tmp/ormek-netb-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    r.error = "mkdtemp";
    return r;
  }
  const fs::path dir = tmpl;
  const uint16_t p2p = test::free_base(n, rng), api = test::free_base(n, rng);
  std::vector<std::string> argv = {ORMEK_DEVNET_EXE, "--netns", std::to_string(n), "--dir", dir.string(),
                                   "--p2p-base", std::to_string(p2p), "--api-base", std::to_string(api),
                                   "--node-exe", ORMEK_NODE_EXE};
  if (delay != 0) argv.insert(argv.end(), {"--delay", std::to_string(delay)});
  if (jitter != 0) argv.insert(argv.end(), {"--jitter", std::to_string(jitter)});
  if (committee != 0) argv.insert(argv.end(), {"--committee", std::to_string(committee)});
  const fs::path out = dir / "devnet.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  vesk_platform::SpawnOptions so;
  so.output_fd = fd;
  const auto t0 = Clock::now();
  auto devnet = vesk_platform::spawn_program(argv, so);
  ::close(fd);
  if (!devnet.ok()) {
    r.error = devnet.error();
    return r;
  }
  std::vector<size_t> everyone;
  for (size_t i = 0; i < n; ++i) everyone.push_back(i);
  auto stop = [&] {
    ::kill(*devnet, SIGINT);
    r.stop_status = vesk_platform::wait_program(*devnet);
    r.left_namespaces = !netns::existing_namespaces().empty();
  };

  // Sync: every node within 8 blocks of the producer, once the producer is past the first
  // blocks (at the start every node is at 0, and so trivially within 8).
  while (seconds_since(t0) < 300) {
    if (vesk_platform::poll_program(*devnet)) {
      r.error = "the devnet ended: " + test::slurp(out);
      return r;
    }
    const auto reads = read_all(api, n);
    auto s = spread(reads, everyone);
    if (s && *s <= 8 && reads[0].applied.value_or(0) >= 32) {
      r.sync_s = seconds_since(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sampling the APIs
  }
  // The node processes, in node order (the devnet's lock lists its own pid first).
  std::vector<pid_t> pids;
  {
    std::istringstream lock(test::slurp(dir / "devnet.lock"));
    pid_t p = 0;
    lock >> p;
    while (lock >> p) pids.push_back(p);
  }
  if (pids.size() != n) {
    r.error = fmt::format("{} node pids in devnet.lock", pids.size());
    stop();
    return r;
  }

  // The window.
  std::vector<Counters> first, last;
  for (pid_t p : pids) first.push_back(counters(p));
  const auto w0 = Clock::now();
  std::vector<uint64_t> spreads, lags;
  size_t within = 0;
  std::map<uint64_t, std::string> roots_at;
  std::optional<uint64_t> first_height, last_height;
  const double window = double(env_u64("ORMEK_NETB_SECONDS", 60));
  for (int k = 0; seconds_since(w0) < window; ++k) {
    const auto next = w0 + std::chrono::seconds(k + 1);
    const auto reads = read_all(api, n);
    if (auto s = spread(reads, everyone)) {
      spreads.push_back(*s);
      within += *s <= 8;
    }  // a sample where a node did not answer counts as one not within 8 blocks
    ++r.samples;
    if (reads[0].applied) {
      if (!first_height) first_height = reads[0].applied;
      last_height = reads[0].applied;
    }
    for (const auto& x : reads) {
      if (x.applied && x.finalized) lags.push_back(*x.applied - std::min(*x.applied, *x.finalized));
      if (x.applied && !x.roots.empty()) {
        auto [it, fresh] = roots_at.emplace(*x.applied, x.roots);
        if (!fresh && it->second != x.roots) ++r.root_conflicts;
      }
    }
    std::this_thread::sleep_until(next);
  }
  const double took = seconds_since(w0);
  if (first_height && last_height) r.blocks_per_s = double(*last_height - *first_height) / took;
  for (pid_t p : pids) last.push_back(counters(p));
  r.spread_med = pct(spreads, 50);
  r.spread_p95 = pct(spreads, 95);
  r.spread_max = pct(spreads, 100);
  r.within8 = r.samples ? 100.0 * double(within) / double(r.samples) : 0;
  r.lag_med = pct(lags, 50);
  r.lag_p95 = pct(lags, 95);
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < n; ++i) {
    r.in_kbs += double(last[i].rx - first[i].rx) / took / 1000.0 / double(n);
    r.out_kbs += double(last[i].tx - first[i].tx) / took / 1000.0 / double(n);
    r.cpu += 100.0 * double(last[i].cpu_ticks - first[i].cpu_ticks) / ticks / took / double(n);
    r.rss_mb += double(last[i].rss_kb) / 1024.0 / double(n);
    r.rss_max_mb = std::max(r.rss_max_mb, double(last[i].rss_kb) / 1024.0);
  }

  // Catch-up of a third of the nodes, cut off together.
  std::vector<size_t> cut;
  for (size_t i = n - std::max<size_t>(1, n / 3); i < n; ++i)
    if (i != 0) cut.push_back(i);
  std::string list;
  for (size_t i : cut) list += (list.empty() ? "" : ",") + std::to_string(i);
  const uint64_t cut_s = env_u64("ORMEK_NETB_CUT_SECONDS", 30);
  vesk_platform::SpawnOptions quiet;
  quiet.null_stdio = true;
  auto verb = vesk_platform::spawn_program(
      {ORMEK_DEVNET_EXE, "--dir", dir.string(), "partition", "--nodes", list, "--seconds", std::to_string(cut_s)}, quiet);
  if (verb.ok() && vesk_platform::wait_program(*verb) == 0) {
    const auto healed = Clock::now();
    while (seconds_since(healed) < 120) {
      auto s = spread(read_all(api, n), cut);
      if (s && *s <= 8) {
        r.catchup_s = seconds_since(healed);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // sampling the APIs
    }
  } else {
    r.error = "the partition verb failed";
  }
  stop();
  if (r.stop_status == 0 && !r.left_namespaces && r.error.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    r.error += fmt::format(" (kept {})", dir.string());
  }
  return r;
}

void print_row(const Result& r) {
  const auto num = [](double v) { return v < 0 ? std::string("—") : fmt::format("{:.0f}", v); };
  fmt::print("| {} | {} | {} | {:.1f} | {} | {:.0f} / {:.0f} / {:.0f} | {:.0f} % | {} / {} | {:.0f} / {:.0f} | {:.0f} % "
             "/ {:.0f} (max {:.0f}) MB | {} | {} |{}\n",
             r.nodes, r.delay ? fmt::format("{} ± {} ms", r.delay, r.jitter) : "none",
             r.committee ? std::to_string(r.committee) : "all", r.blocks_per_s, opt(r.sync_s), r.spread_med, r.spread_p95, r.spread_max,
             r.within8, num(r.lag_med), num(r.lag_p95), r.in_kbs, r.out_kbs, r.cpu, r.rss_mb, r.rss_max_mb, opt(r.catchup_s),
             r.root_conflicts, r.error.empty() ? "" : " " + r.error);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (auto t = netns::find_tools(true); !t.ok()) {
    fmt::print(stderr, "netns bench: {}\n", t.error());
    return 1;
  }
  std::mt19937 rng(std::random_device{}());
  const auto nodes = env_list("ORMEK_NETB_NODES", "8,16,32,64");
  const auto delays = env_list("ORMEK_NETB_DELAYS", "0,50");
  const auto committees = env_list("ORMEK_NETB_COMMITTEES", "0,3");
  const uint32_t jitter = uint32_t(env_u64("ORMEK_NETB_JITTER", 10));
  fmt::print("| N | links (each way, each node) | committee | blocks/s | sync s | spread med / p95 / max | within 8 | "
             "finality lag med / p95 | kB/s in / out per node | CPU / RSS per node | catch-up s | root conflicts |\n"
             "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<Result> all;
  for (uint64_t n : nodes)
    for (uint64_t d : delays)
      for (uint64_t c : committees) {
        if (c > n) continue;
        all.push_back(run_one(n, uint32_t(d), d ? std::min<uint32_t>(jitter, uint32_t(d)) : 0, c, rng));
        print_row(all.back());
      }
  // The goals, every node voting against a committee of 3 on the same network.
  for (const auto& v : all) {
    if (v.committee != 0) continue;
    const Result* three = nullptr;
    for (const auto& t : all)
      if (t.committee == 3 && t.nodes == v.nodes && t.delay == v.delay) three = &t;
    const double bytes = v.in_kbs + v.out_kbs, bytes3 = three ? three->in_kbs + three->out_kbs : 0;
    fmt::print("N={} links {}: bytes/node {:.2f}x the 3-member run ({}) · lag median {:.0f} ({}) · within 8 in "
               "{:.0f} % ({}) · catch-up {} s ({}) · root conflicts {} ({})\n",
               v.nodes, v.delay ? fmt::format("{}±{} ms", v.delay, v.jitter) : "none", three ? bytes / bytes3 : 0.0,
               three && bytes <= 2 * bytes3 ? "met" : "MISSED", v.lag_med,
               v.lag_med >= 0 && v.lag_med <= 12 ? "met" : "MISSED", v.within8, v.within8 >= 95 ? "met" : "MISSED",
               opt(v.catchup_s), v.catchup_s && *v.catchup_s <= 5 ? "met" : "MISSED", v.root_conflicts,
               v.root_conflicts == 0 ? "met" : "MISSED");
  }
  return 0;
}
