// Real processes: the local web surface on three nodes. `ormek-top serve` runs
// on :9800 in its own home, over node 0, with node 0's reward wallet as the
// dashboard's wallet; the browser walk (web/tests/browser/web_devnet.mjs)
// drives its pages in headless Chromium. Then the server and every node stop
// with status 0 and no log shows a divergence.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>

#include "child_process.hpp"
#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

using test::poll_until;

// The ports the surface and the walk's other site use; the devnet's ranges
// avoid them.
constexpr uint16_t kServePort = 9800;
constexpr uint16_t kOtherSitePort = 8080;

TEST(WebDevnet, PagesDriveTheDashboardWalletAndRefuseOtherSites) {
  // Listening, not bindable: the last run's closed connections may linger in
  // TIME_WAIT.
  auto listening = [](uint16_t port) {
    const int fd = test::connect_loopback(port, 1);
    if (fd >= 0)
      ::close(fd);
    return fd >= 0;
  };
  ASSERT_FALSE(listening(kServePort))
      << "port 9800 is taken: another ormek-top serve is running";
  ASSERT_FALSE(listening(kOtherSitePort)) << "port 8080 is taken";
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  auto clashes = [](const Options &o) {
    for (const uint16_t p : {kServePort, kOtherSitePort})
      for (const uint16_t base : {o.p2p_base, o.api_base})
        if (p >= base && p < base + o.nodes)
          return true;
    return false;
  };
  Options o = test::devnet_options("ormek-top-web-devnet", 3, rng);
  for (int tries = 0; tries < 20 && test::usable(o) && clashes(o); ++tries) {
    o.p2p_base = test::free_base(o.nodes, rng);
    o.api_base = test::free_base(o.nodes, rng);
  }
  ASSERT_TRUE(test::usable(o) && !clashes(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto &ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto &n : ns)
      s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] {
    for (const auto &n : ns)
      if (!test::http(n.api_port, "GET", "/v1/health"))
        return false;
    return true;
  })) << logs();

  // The dashboard's wallet is node 0's reward wallet: it is funded by every
  // block.
  const std::string reward_seed =
      test::slurp(ns[0].data_dir / "producer-signing.seed").substr(0, 64);
  ASSERT_EQ(reward_seed.size(), 64u);
  const fs::path home = dir / "serve-home";
  fs::create_directories(home);
  const fs::path serve_log = dir / "serve.log";
  const pid_t serve = test::spawn_logged(
      {ORMEK_TOP_EXE, "serve"},
      {{"HOME", home.string()},
       {"XDG_RUNTIME_DIR", home.string()},
       {"ORMEK_NODE_URL", fmt::format("http://127.0.0.1:{}", ns[0].api_port)},
       {"ORMEK_MINE_SEED", reward_seed}},
      serve_log);
  ASSERT_GT(serve, 0);
  const bool up = poll_until(std::chrono::seconds(30), [&] {
    return test::http(kServePort, "GET", "/").has_value();
  });
  if (!up)
    test::kill_group(serve);
  ASSERT_TRUE(up) << test::slurp(serve_log);

  std::string ports;
  for (const auto &n : ns)
    ports += (ports.empty() ? "" : ",") + std::to_string(n.api_port);
  const fs::path out = dir / "walk.log";
  const std::string cmd = fmt::format(
      "ORMEK_API_PORTS={} ORMEK_WASM_DIST='{}' ORMEK_TEST_OUT='{}' "
      "ORMEK_WALLET_A_SEED_FILE='{}' ORMEK_PLAYWRIGHT='{}' ORMEK_CHROMIUM='{}' '{}' '{}' "
      "> '{}' 2>&1",
      ports, ORMEK_WASM_DIST, ORMEK_TEST_OUT,
      (ns[0].data_dir / "producer-signing.seed").string(), ORMEK_PLAYWRIGHT, ORMEK_CHROMIUM,
      ORMEK_NODE_JS, ORMEK_WEB_DEVNET_WALK, out.string());
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::slurp(out) << "---- serve\n"
      << test::slurp(serve_log) << logs();
  EXPECT_NE(test::slurp(out).find("walk done: every check held"),
            std::string::npos)
      << test::slurp(out);
  std::printf("%s", test::slurp(out).c_str());

  // The server stops on SIGTERM with status 0.
  ::kill(serve, SIGTERM);
  const auto served = test::wait_for(serve, std::chrono::seconds(20));
  if (!served)
    test::kill_group(serve);
  EXPECT_EQ(served, std::optional<int>(0)) << test::slurp(serve_log);

  net->signal_all(SIGTERM);
  for (int s : net->wait_all())
    EXPECT_EQ(s, 0) << logs();
  EXPECT_EQ(logs().find("STATE DIVERGENCE"), std::string::npos);
  std::error_code ec;
  if (!::testing::Test::HasFailure())
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace ormek_devnet
