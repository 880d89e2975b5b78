// A devnet walk program's two phases on three real nodes: the first phase once every API
// answers, then node 0 stopped and started again, then the replay phase; every node stops
// with status 0 and no log shows a divergence. The directory is removed when all held.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <string>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet::test {

// `started` reads node 0's log once the APIs answer (the start-up lines a walk relies on);
// `walked_again` gets the exit status and output of a second first phase on the devnet the
// first one walked, before the restart.
inline void walk_across_a_restart(const std::string& prefix, const char* walk_exe,
                                  const std::function<void(const std::string& log0)>& started = {},
                                  const std::function<void(int status, const std::string& out)>& walked_again = {}) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = devnet_options(prefix, 3, rng);
  ASSERT_TRUE(usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, slurp(n.log));
    return s;
  };
  auto apis_up = [&] {
    return poll_until(std::chrono::seconds(60), [&] {
      for (const auto& n : ns)
        if (!http(n.api_port, "GET", "/v1/health")) return false;
      return true;
    });
  };
  ASSERT_TRUE(apis_up()) << logs();
  if (started) started(slurp(ns[0].log));

  auto run_phase = [&](const char* phase, const char* log_name) {
    const fs::path out = dir / fmt::format("walk-{}.log", log_name);
    const std::string cmd = fmt::format("'{}' --devnet '{}' --api-base {} --nodes 3 --phase {} > '{}' 2>&1", walk_exe,
                                        dir.string(), o.api_base, phase, out.string());
    const int status = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out));
  };
  auto walk = [&](const char* phase) {
    const auto [status, out] = run_phase(phase, phase);
    EXPECT_EQ(status, 0) << out << logs();
    EXPECT_NE(out.find("walk done: every check held"), std::string::npos) << out;
  };
  walk("first");
  if (::testing::Test::HasFailure()) return;
  if (walked_again) {
    const auto [status, out] = run_phase("first", "first-again");
    walked_again(status, out);
    if (::testing::Test::HasFailure()) return;
  }

  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(apis_up()) << logs();
  walk("replay");

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace ormek_devnet::test
