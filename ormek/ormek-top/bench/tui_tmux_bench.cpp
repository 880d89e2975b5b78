// ormek-top-tui-bench: the interactive dashboard (`ormek-top --tui`) in tmux at 200 x 60 against
// a three-node devnet and the operators' host stand-in (status, feed, monitor file, a network
// map of 64 peers; the three DNS-over-HTTPS resolvers are one HTTPS host passing questions to
// the stand-in), measured from outside the process. A plain main, one run per mode:
//   frames        per tab, the CPU of one drawn and written frame: the process's CPU while the
//                 tab's own key is pressed 200 times, less its idle CPU over the same span
//                 measured on that tab with no keys, divided by the presses (goal < 2 ms);
//   latency       every answer stalled past its time-out, tab keys pressed one at a time and
//                 the screen polled until the new tab is highlighted: p50 and p99 over 216
//                 presses (goal p99 < 50 ms);
//   soak <secs>   the resident set every 10 s, one tab key a sample (goal: less than 1 MiB of
//                 growth after the first 5 minutes of an hour).
// With no mode, frames then latency. Exits 1 with "ERROR OCCURRED" when the run cannot start.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exe_support.hpp"
#include "tls_host.hpp"
#include "tmux_pane.hpp"
#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
using Clock = std::chrono::steady_clock;
using ormek_top::testing::active_tab;
using ormek_top::testing::Tmux;
using ormek_top::testing::ViewsNet;

constexpr const char* kTabNames[] = {"Node", "Sync Log", "Mining", "Queues", "AI", "Map"};

// utime + stime of the whole process (threads that ended included), in seconds.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The main thread's time on a CPU (schedstat, nanoseconds): the frame loop's own thread.
double main_thread_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return double(ns) / 1e9;
}

struct Cpu {
  double process = 0, main = 0;
  Clock::time_point at;
};
Cpu cpu_now(pid_t pid) { return {process_cpu_s(pid), main_thread_cpu_s(pid), Clock::now()}; }
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// The bench's world: the devnet, the stand-in with its 64-peer map, the resolvers, and the
// dashboard in tmux past its welcome card.
class Rig {
 public:
  Rig() : net_("ormek-top-tui-bench") {
    if (!net_.ok()) {
      error_ = net_.error();
      return;
    }
    if (!net_.op().fault("map64")) {
      error_ = "the stand-in refused the 64-peer map";
      return;
    }
    if (!doh_.listening()) {
      error_ = "the resolvers' HTTPS host did not start";
      return;
    }
    doh_.answer_with([port = net_.op().port](const std::string& target) { return dt::http(port, "GET", target); });
    auto user = net_.dashboard("bench");
    user.argv[0] = ORMEK_TOP_TEST_EXE;  // the build that trusts the resolvers' test certificate
    user.env["ORMEK_TOP_TEST_CA_FILE"] = doh_.ca_file();
    const std::string doh_host = "127.0.0.1:" + doh_.base().substr(doh_.base().rfind(':') + 1);
    for (const char* name : {"ORMEK_TOP_DOH_CLOUDFLARE", "ORMEK_TOP_DOH_GOOGLE", "ORMEK_TOP_DOH_QUAD9"})
      user.env[name] = doh_host;
    // Every HTTP answer the dashboard waits for comes through the stand-in, so its stall
    // reaches all of them: the map's node, the mining node, status and feed.
    user.env["ORMEK_TOP_NODE_API"] = net_.op().base();
    user.env["ORMEK_MINE_NODE"] = net_.op().base();
    tmux_.emplace(user);
    if (!tmux_->started()) {
      error_ = "tmux did not start";
      return;
    }
    if (!has(120s, "Tab cycles") || !tmux_->keys("x") || !has(120s, "\u25c6 LIVE")) {
      error_ = "the dashboard did not go live:\n" + tmux_->screen();
      return;
    }
    pid_ = tmux_->pid();
  }
  const std::string& error() const { return error_; }
  Tmux& tmux() { return *tmux_; }
  pid_t pid() const { return pid_; }
  const ormek_top::testing::Operator& op() const { return net_.op(); }
  bool has(std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux_->screen().find(text) != std::string::npos; });
  }
  bool on_tab(int tab, std::chrono::seconds limit = 10s) {
    return dt::poll_until(limit, [&] { return active_tab(tmux_->styled()) == tab; });
  }

 private:
  ViewsNet net_;
  ormek_top::testing::TlsReleaseHost doh_{0, ""};
  std::optional<Tmux> tmux_;
  pid_t pid_ = 0;
  std::string error_;
};

// The key that selects tab `tab` (1-6) coming from the tab before it (Tab leaves the AI tab,
// where characters go to the input line), and one that draws a frame on it changing nothing:
// its own digit, or End (follow mode) on the AI tab.
std::string select_key(int tab) { return tab == 6 ? "Tab" : std::to_string(tab); }
std::string idle_key(int tab) { return tab == 5 ? "End" : std::to_string(tab); }

bool run_frames(Rig& rig) {
  constexpr int kBursts = 20, kPerBurst = 10;
  std::printf("frames: per tab, %d presses of a key that changes nothing, less the idle CPU of the span\n",
              kBursts * kPerBurst);
  std::printf("%-9s %12s %14s %16s %14s\n", "tab", "idle cpu %", "ms/frame", "main ms/frame", "goal < 2 ms");
  bool all_met = true;
  std::this_thread::sleep_for(20s);  // past the start's first refreshes and the store's opening
  for (int tab = 1; tab <= 6; ++tab) {
    if (!rig.tmux().keys(select_key(tab)) || !rig.on_tab(tab)) {
      std::printf("ERROR OCCURRED: tab %d did not show\n%s\n", tab, rig.tmux().screen().c_str());
      return false;
    }
    if (tab == 6 && !rig.has(60s, "64 connected")) std::printf("  (the map did not show its 64 peers)\n");
    std::this_thread::sleep_for(3s);
    const Cpu idle0 = cpu_now(rig.pid());
    std::this_thread::sleep_for(8s);
    const Cpu idle1 = cpu_now(rig.pid());
    const double idle_span = seconds(idle0.at, idle1.at);
    const double idle_rate = (idle1.process - idle0.process) / idle_span;
    const double idle_main_rate = (idle1.main - idle0.main) / idle_span;

    std::string burst;
    for (int k = 0; k < kPerBurst; ++k) burst += " " + idle_key(tab);
    const Cpu k0 = cpu_now(rig.pid());
    for (int b = 0; b < kBursts; ++b) {
      rig.tmux().keys(burst);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);  // the last burst drained
    const Cpu k1 = cpu_now(rig.pid());
    const double span = seconds(k0.at, k1.at);
    const double frames = kBursts * kPerBurst;
    const double per = std::max(0.0, (k1.process - k0.process) - idle_rate * span) / frames * 1e3;
    const double per_main = std::max(0.0, (k1.main - k0.main) - idle_main_rate * span) / frames * 1e3;
    all_met = all_met && per < 2.0;
    std::printf("%-9s %12.1f %14.3f %16.3f %14s\n", kTabNames[tab - 1], idle_rate * 100, per, per_main,
                per < 2.0 ? "met" : "NOT met");
    std::fflush(stdout);
  }
  std::printf("frames goal %s\n", all_met ? "met" : "NOT met");
  return true;
}

bool run_latency(Rig& rig) {
  if (!rig.tmux().keys("1") || !rig.on_tab(1)) {
    std::printf("ERROR OCCURRED: the Node tab did not show\n");
    return false;
  }
  if (!rig.op().fault("stall") || !rig.has(120s, "\u2715 OFFLINE")) {
    std::printf("ERROR OCCURRED: the stalled host did not show as offline\n%s\n", rig.tmux().screen().c_str());
    return false;
  }
  // Every press changes the tab; Tab leaves the AI tab (a digit there would be typed).
  const std::pair<const char*, int> cycle[] = {{"2", 2}, {"3", 3}, {"4", 4}, {"6", 6},
                                               {"Tab", 1}, {"5", 5}, {"Tab", 6}, {"1", 1}};
  constexpr int kRounds = 27;
  std::vector<double> ms;
  int missed = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (const auto& [key, tab] : cycle) {
      const auto t0 = Clock::now();
      rig.tmux().keys(key);
      bool shown = false;
      while (Clock::now() - t0 < 10s && !(shown = active_tab(rig.tmux().styled()) == tab)) {
      }
      if (!shown) {
        ++missed;
        rig.on_tab(tab, 30s);
        continue;
      }
      ms.push_back(seconds(t0, Clock::now()) * 1e3);
    }
  }
  (void)rig.op().fault("clear");
  (void)rig.op().fault("map64");
  const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  std::printf("latency: every answer stalled (9 s, past every time-out), %zu presses shown, %d not within 10 s\n",
              ms.size(), missed);
  std::printf("key-to-screen p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 50 ms: %s)\n", p50, p99,
              percentile(ms, 1.0), p99 < 50 && missed == 0 ? "met" : "NOT met");
  std::printf("(each figure includes one tmux send-keys and the capture-pane calls that saw the change)\n");
  return true;
}

uint64_t rss_kib(pid_t pid) { return ormek_top::testing::rss_kib(pid); }

bool run_soak(Rig& rig, int secs) {
  std::printf("soak: %d s, resident set every 10 s, one tab key a sample\n", secs);
  const auto start = Clock::now();
  std::vector<std::pair<double, uint64_t>> samples;
  const std::pair<const char*, int> cycle[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"6", 6}};
  for (int i = 0;; ++i) {
    const double t = seconds(start, Clock::now());
    const uint64_t kib = rss_kib(rig.pid());
    if (kib == 0) {
      std::printf("ERROR OCCURRED: the dashboard ended at %.0f s\n%s\n", t, rig.tmux().screen().c_str());
      return false;
    }
    samples.emplace_back(t, kib);
    std::printf("  %6.0f s  %8llu KiB\n", t, static_cast<unsigned long long>(kib));
    std::fflush(stdout);
    if (t >= secs) break;
    rig.tmux().keys(cycle[i % 5].first);
    std::this_thread::sleep_until(start + std::chrono::seconds(10 * (i + 1)));
  }
  // Growth from the 5-minute mark (or from the first minute in a run of 10 minutes or less).
  const double mark = secs > 600 ? 300 : 60;
  uint64_t at_mark = 0, low = UINT64_MAX, high = 0;
  for (const auto& [t, kib] : samples)
    if (t >= mark) {
      if (at_mark == 0) at_mark = kib;
      low = std::min(low, kib);
      high = std::max(high, kib);
    }
  if (at_mark == 0) at_mark = low = high = samples.back().second;
  const long long growth = static_cast<long long>(samples.back().second) - static_cast<long long>(at_mark);
  std::printf("RSS at %.0f s %llu KiB, at the end %llu KiB: growth %lld KiB (range after the mark %llu-%llu KiB; "
              "goal < 1024: %s)\n",
              mark, static_cast<unsigned long long>(at_mark), static_cast<unsigned long long>(samples.back().second),
              growth, static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
              growth < 1024 ? "met" : "NOT met");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  int soak_s = 0;
  if (mode == "soak") {
    soak_s = argc > 2 ? std::atoi(argv[2]) : 0;
    if (soak_s < 10 || soak_s > 7 * 24 * 3600) {
      std::fprintf(stderr, "usage: ormek-top-tui-bench soak <seconds, 10 to 604800>\n");
      return 2;
    }
  } else if (mode != "all" && mode != "frames" && mode != "latency") {
    std::fprintf(stderr, "usage: ormek-top-tui-bench [frames|latency|all] | soak <seconds>\n");
    return 2;
  }
  if (!ormek_top::testing::has_tmux()) {
    std::printf("ERROR OCCURRED: tmux not installed\n");
    return 1;
  }
  Rig rig;
  if (!rig.error().empty()) {
    std::printf("ERROR OCCURRED: %s\n", rig.error().c_str());
    return 1;
  }
  bool ok = true;
  if (mode == "soak") ok = run_soak(rig, soak_s);
  if (mode == "all" || mode == "frames") ok = run_frames(rig) && ok;
  if (ok && (mode == "all" || mode == "latency")) ok = run_latency(rig);
  return ok ? 0 : 1;
}
