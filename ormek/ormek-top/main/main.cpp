// ormek-top: the process entry. As in ormek-node, what must precede the first allocation
// by a library or the first thread happens here, in this order; the road is entry.cpp.
#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdlib>
#include <string>
#include <vector>

#include "ormek_top/entry.hpp"
#include "ormek_top_host/launch_env.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

#ifdef ORMEK_TOP_TEST_HOOKS
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "vesk_core/settings.hpp"

namespace {

// Test builds only (never the shipped executable): ORMEK_TOP_TEST_TIME_SCALE=N runs the
// node supervisor's delays N times faster; ORMEK_TOP_TEST_FREE_BYTES=N makes the disk
// guards see N free bytes; ORMEK_TOP_TEST_CA_FILE=path trusts that authority (a test's own
// HTTPS release host or resolvers) for the release channel and the shared client.
// Children and relaunches inherit them.
void install_test_hooks() {
  auto& reg = vesk_core::settings::global_registry();
  for (const char* name : {"ORMEK_TOP_TEST_TIME_SCALE", "ORMEK_TOP_TEST_FREE_BYTES", "ORMEK_TOP_TEST_CA_FILE"})
    if (!reg.find(name)) reg.add({std::string(name), vesk_core::settings::text(), ""});
  if (const char* f = std::getenv("ORMEK_TOP_TEST_FREE_BYTES")) {
    const uint64_t free = std::strtoull(f, nullptr, 10);
    ormek_top::disk_guard::set_free_bytes_for_tests([free](const auto&) { return std::optional<uint64_t>(free); });
  }
  if (const char* ca = std::getenv("ORMEK_TOP_TEST_CA_FILE"); ca && *ca) {
    auto s = ormek_top::build::settings_of_build();
    s.ca_file = ca;
    ormek_top::build::set_release_settings_for_tests(std::move(s));
  }
  if (const char* t = std::getenv("ORMEK_TOP_TEST_TIME_SCALE")) {
    const int scale = std::max(1, std::atoi(t));
    ormek_top::own_node::set_supervisor_clock_for_tests({std::chrono::milliseconds(std::max(10, 200 / scale)), scale});
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // OpenSSL and GMP must take the zeroing allocator before they allocate anything.
  vesk_wipe_alloc::install_library_hooks();
  // Stop signals are blocked before any thread exists, so every thread inherits the mask
  // and only the signal thread ever sees them.
  vesk_platform::signals::block_stop_signals();
#ifdef ORMEK_TOP_TEST_HOOKS
  install_test_hooks();
#endif
  // The environment is read and changed here while this is still the only thread.
  ormek_top::launch_env::capture();
  vesk_platform::signals::start_signal_thread();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = ormek_top::main(args);
  // Threads left running on purpose (the share miner, its shielded keeper and scanner) may
  // still be using process-wide objects such as the shared HTTP client: the process ends
  // without running static destructors under them, once its output is flushed.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
