// Real processes: the browser wallet's road on three nodes. The page walk
// (web/tests/devnet_walk.mjs) restores a wallet W from 12 fresh words in headless
// Chromium, deposits node 0's reward into a note of W's, and has the page find the note,
// prove a private send to X and a withdrawal to W in its Worker and post both; each step
// is checked on every node. The page's origin is the one allowed origin of every API.
// Then every node stops with status 0 and no log shows a divergence.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

TEST(ShieldWasmDevnet, BrowserRestoresFindsSendsAndWithdraws) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-shield-wasm-devnet", 3, rng);
  ASSERT_TRUE(test::usable(o));
  // The page's port: free now and in neither of the ranges the nodes are about to bind.
  auto in_range = [&](uint16_t p, uint16_t base) { return p >= base && p < base + o.nodes; };
  uint16_t page_port = 0;
  for (int tries = 0; tries < 20 && (page_port == 0 || in_range(page_port, o.p2p_base) ||
                                     in_range(page_port, o.api_base)); ++tries)
    page_port = test::free_base(1, rng);
  ASSERT_FALSE(page_port == 0 || in_range(page_port, o.p2p_base) || in_range(page_port, o.api_base));
  o.extra_env.emplace_back("ORMEK_API_ALLOWED_ORIGINS", fmt::format("http://127.0.0.1:{}", page_port));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    for (const auto& n : ns)
      if (!test::http(n.api_port, "GET", "/v1/health")) return false;
    return true;
  })) << logs();

  std::string ports;
  for (const auto& n : ns) ports += (ports.empty() ? "" : ",") + std::to_string(n.api_port);
  const fs::path out = dir / "walk.log";
  const std::string cmd = fmt::format(
      "ORMEK_DEVNET_DIR='{}' ORMEK_API_PORTS={} ORMEK_PAGE_PORT={} ORMEK_WASM_DIST='{}' ORMEK_TEST_OUT='{}' "
      "ORMEK_CHROMIUM='{}' '{}' '{}' > '{}' 2>&1",
      dir.string(), ports, page_port, ORMEK_WASM_DIST, ORMEK_TEST_OUT, ORMEK_CHROMIUM, ORMEK_NODE_JS,
      ORMEK_DEVNET_WALK, out.string());
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << test::slurp(out) << logs();
  EXPECT_NE(test::slurp(out).find("walk done: every check held"), std::string::npos) << test::slurp(out);
  std::printf("%s", test::slurp(out).c_str());

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
