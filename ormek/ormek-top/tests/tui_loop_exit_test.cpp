// The dashboard's own end of the process (a staged update): the threads it leaves running
// and the process-wide objects they hold must not be torn down under them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ormek_top_host/own_node.hpp"
#include "ormek_top_views/tui_loop_detail.hpp"

namespace {

namespace fs = std::filesystem;
namespace on = ormek_top::own_node;
using namespace std::chrono_literals;

template <class F>
bool eventually(F probe) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return probe();
}

// Hosts a node (a script that sleeps), switches to light mode, which keeps the stop thread
// of the node it stopped for the switch back to join, and once that node is gone ends the
// process through the loop's exit hook, as an update staged then does.
[[noreturn]] void end_in_light_mode_through_the_exit_hook() {
  char tmpl[] = "/tmp/ormek-top-exit-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path program = dir / "fake-node.sh";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  on::set_child_program_for_tests(program);
  on::set_supervisor_clock_for_tests({10ms, 100});
  ::setenv("ORMEK_TOP_DB", (dir / "ormek-top-blocks.db").c_str(), 1);
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '1').c_str(), 1);
  ::setenv("ORMEK_PEERID_FILE", (dir / "no-peerid").c_str(), 1);
  ::setenv("ORMEK_TOP_HOME", (dir / "top").c_str(), 1);
  ::unsetenv("ORMEK_TOP_NODE");
  auto hooks = ormek_top::tui_loop::detail::LoopHooks::production();
  on::screen_start();
  if (!eventually([] { return on::status::pid() != 0; })) std::_Exit(3);
  const auto node = static_cast<pid_t>(on::status::pid());
  if (on::toggle_light_mode().rfind("\u25c7 LIGHT MODE", 0) != 0) std::_Exit(4);
  if (!eventually([&] { return ::kill(node, 0) != 0 && errno == ESRCH; })) std::_Exit(5);
  std::error_code ec;
  fs::remove_all(dir, ec);
  hooks.exit_process(0);
  std::_Exit(6);
}

// The kept handle is still joinable: exit must not destroy it (nor anything else a running
// thread holds). Status 0, no abort.
TEST(TuiLoopExit, AStagedUpdateInLightModeEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no other test's threads
  EXPECT_EXIT(end_in_light_mode_through_the_exit_hook(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
