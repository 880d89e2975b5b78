// ormek-top-host-try: the node host on its own, until the dashboard's entry drives it.
//   ormek-top-host-try            the headless node (run_headless)
//   ormek-top-host-try screen     the dashboard's hosted child: the status line each
//                                 second on standard output; q (or a stop signal) stops it
// Started with ORMEK_TOP_NODE_CHILD=1 it is that child (run_child), as the dashboard is.
// For the tests only: ORMEK_TOP_TRY_TIME_SCALE=N runs the supervisor's delays N times
// faster; ORMEK_TOP_TRY_FREE_BYTES=N makes the disk guard see N free bytes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/own_node.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

namespace on = ormek_top::own_node;
namespace sig = vesk_platform::signals;

namespace {

int run_screen() {
  std::atomic<bool> stop{false};
  sig::add_handler([&](int code) {
    if (code == sig::kClose) return false;
    stop.store(true);
    return true;
  });
  on::screen_start();
  std::string last;
  while (!stop.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n <= 0 || c == 'q') break;
    }
    const std::string line = on::status::line().value_or("your node: not running");
    if (line != last) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      last = line;
    }
  }
  if (auto log = on::screen_log()) std::printf("⏹ stopping your node — it writes its state first (log: %s)\n", log->c_str());
  std::fflush(stdout);
  on::screen_stop_at_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vesk_wipe_alloc::install_library_hooks();
  sig::block_stop_signals();
  sig::start_signal_thread();
  if (const char* f = std::getenv("ORMEK_TOP_TRY_FREE_BYTES")) {
    const uint64_t free = std::strtoull(f, nullptr, 10);
    ormek_top::disk_guard::set_free_bytes_for_tests([free](const auto&) { return std::optional<uint64_t>(free); });
  }
  if (const char* t = std::getenv("ORMEK_TOP_TRY_TIME_SCALE")) {
    const int scale = std::max(1, std::atoi(t));
    on::set_supervisor_clock_for_tests({std::chrono::milliseconds(std::max(10, 200 / scale)), scale});
  }
  if (on::is_child()) return on::run_child();
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "screen") return run_screen();
  return on::run_headless(args);
}
