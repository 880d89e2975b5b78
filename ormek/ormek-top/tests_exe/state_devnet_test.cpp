// The dashboard state against a real devnet: three nodes, the operators' host stand-in over
// node 0, one App ticked as the dashboard ticks it. The tip is node 0's and verified; a
// lying tip hash, a broken header link, a 64 MiB body and a stalled host give their
// outcomes, and the state recovers when the fault is cleared.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <fmt/ranges.h>

#include "exe_support.hpp"
#include "operator_child.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/ledger_verify.hpp"

namespace {

using namespace std::chrono_literals;
namespace app = ormek_top::app;
namespace dt = ormek_devnet::test;

using ormek_top::testing::Operator;

uint64_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The dashboard's frame order, ticked until `done` or `limit`.
template <class Pred>
bool tick_until(app::App& a, std::chrono::seconds limit, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    a.tick_rune();
    a.tick_mining_history();
    a.poll_refresh();
    if (!a.refresh_in_flight && std::chrono::steady_clock::now() - a.last_refresh >= a.refresh_delay()) a.request_refresh();
    if (done()) return true;
    std::this_thread::sleep_for(66ms);
  }
  return false;
}

// A refresh taken after this call.
template <class Pred>
bool next_outcome(app::App& a, Pred pred) {
  const auto since = std::chrono::steady_clock::now();
  return tick_until(a, 40s, [&] { return a.last_refresh > since && !a.refresh_in_flight && pred(); });
}

}  // namespace

TEST(StateDevnet, TipVerifiedAndFaults) {
  std::mt19937 rng(std::random_device{}());
  auto opts = dt::devnet_options("ormek-top-state", 3, rng);
  ASSERT_TRUE(dt::usable(opts));
  auto net = ormek_devnet::Devnet::start(opts);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net.value().wait_for_apis(60s).ok());
  const auto& plan = net.value().nodes();
  const uint16_t api0 = plan[0].api_port;
  ASSERT_TRUE(dt::poll_until(90s, [&] { auto i = dt::integrity(api0); return i && i->height >= 3; }));

  Operator op(api0, plan[0].data_dir.string());
  ASSERT_NE(op.port, 0);
  // The ledger is the stand-in's; set before the App starts any thread that reads it.
  ::setenv("ORMEK_LEDGER_URL", op.base().c_str(), 1);

  ormek_top::Config cfg;
  cfg.api = op.base() + "/api/v1/status";
  cfg.feed = op.base() + "/ormek-status.json";
  cfg.interval = 1;
  auto hooks = app::Hooks::production();
  hooks.spawn_panels = [](const std::string&, const auto&) {};
  hooks.spawn_release_check = [] { return ormek_top::lines::Receiver(); };
  hooks.webhook = [](std::string_view, std::string_view) {};
  // No live balance threads: they would read (and, with none, make) a wallet in this
  // process's home.
  hooks.live_balance = {};
  app::App a(cfg, hooks);

  // The tip is node 0's and verified.
  ASSERT_TRUE(tick_until(a, 60s, [&] { return a.tip_verify && a.tip_verify->ok; }));
  const auto node0 = dt::integrity(api0);
  ASSERT_TRUE(node0);
  EXPECT_TRUE(a.online);
  EXPECT_GT(a.verified_tip_height, 0u);
  EXPECT_LE(a.verified_tip_height, node0->height);
  EXPECT_GE(a.verified_tip_height + 10, node0->height);
  // The shown tip is the feed's or, once the light ledger has a reading, the ledger's.
  EXPECT_GT(a.tip_height, 0u);
  EXPECT_LE(a.tip_height, node0->height);
  // The feed's rows are node 0's blocks, newest first, with their own hashes.
  ASSERT_FALSE(a.feed_blocks.empty());
  {
    const auto hashes = dt::chain_hashes(plan[0].data_dir);
    const auto& top = a.feed_blocks.front();
    ASSERT_LT(top.height, hashes.size());
    EXPECT_EQ(top.hash, fmt::format("{:02x}", fmt::join(hashes[top.height], "")));
  }

  // A lying tip hash is not verified.
  ASSERT_TRUE(op.fault("lie"));
  ASSERT_TRUE(next_outcome(a, [&] { return a.tip_verify && !a.tip_verify->ok; }));
  EXPECT_EQ(a.tip_verify->error, std::string(ormek_top::feed::kTipMismatch));
  ASSERT_TRUE(op.fault("clear"));
  ASSERT_TRUE(next_outcome(a, [&] { return a.tip_verify && a.tip_verify->ok; }));

  // The stand-in's ledger serves node 0's own headers: the tip's header hashes to the
  // block node 0 logged at that height.
  const auto fetch = ormek_top::ledger_verify::production_fetch();
  const auto logged = dt::chain_hashes(plan[0].data_dir);
  ASSERT_GE(logged.size(), 3u);
  const auto served = ormek_top::ledger_verify::fetch_header(logged.size() - 1, fetch);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->hash(), logged.back());
  EXPECT_FALSE(op.fault("no-such-fault"));

  // A broken header link is reported until it is mended, the same break on every walk.
  std::optional<ormek_top::ledger_verify::Cursor> cursor;
  auto first = ormek_top::ledger_verify::refresh(cursor, fetch);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error) << *first->error;
  EXPECT_GT(first->header_tip, 0u);
  ASSERT_TRUE(dt::poll_until(30s, [&] { auto i = dt::integrity(api0); return i && i->height > first->header_tip + 1; }));
  const auto broken_at = dt::http(op.port, "POST", "/_fault", "break");
  ASSERT_TRUE(broken_at);
  const uint64_t child = std::stoull(*broken_at);
  ASSERT_GT(child, first->header_tip + 1);
  const std::string want = "linkage break: #" + std::to_string(child) + ".parent != hash(#" + std::to_string(child - 1) + ")";
  for (int i = 0; i < 2; ++i) {
    auto broken = ormek_top::ledger_verify::refresh(cursor, fetch);
    ASSERT_TRUE(broken && broken->error);
    EXPECT_EQ(*broken->error, want);
  }
  ASSERT_TRUE(op.fault("clear"));
  auto mended = ormek_top::ledger_verify::refresh(cursor, fetch);
  ASSERT_TRUE(mended);
  EXPECT_FALSE(mended->error) << *mended->error;
  EXPECT_GE(mended->header_tip, child);

  // 64 MiB answers: refused by size, the state offline, memory bounded.
  const uint64_t rss_before = rss_kib();
  ASSERT_TRUE(op.fault("big"));
  ASSERT_TRUE(next_outcome(a, [&] { return !a.online; }));
  EXPECT_NE(ormek_top::feed::last_feed_err().find("body over 4194304 bytes"), std::string::npos)
      << ormek_top::feed::last_feed_err();
  EXPECT_LT(rss_kib(), rss_before + 48 * 1024);
  ASSERT_TRUE(op.fault("clear"));
  ASSERT_TRUE(next_outcome(a, [&] { return a.online; }));

  // A stalled host: offline with a growing delay, then the reconnection notice.
  ASSERT_TRUE(op.fault("stall"));
  ASSERT_TRUE(next_outcome(a, [&] { return !a.online; }));
  ASSERT_TRUE(next_outcome(a, [&] { return a.fail_count >= 2; }));
  EXPECT_FALSE(a.online);
  EXPECT_GT(a.refresh_delay(), std::chrono::seconds(cfg.interval));
  ASSERT_TRUE(op.fault("clear"));
  ASSERT_TRUE(tick_until(a, 60s, [&] { return a.online; }));
  EXPECT_EQ(a.status_msg.rfind("\u2713 reconnected after ", 0), 0u) << a.status_msg;
}
