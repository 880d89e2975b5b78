// The views on a real terminal against a real devnet, driven as a new user drives them:
// three nodes (node 0 takes easy mining solves), the operators' host stand-in over node 0
// (its monitor file naming all three nodes, its resolver), ormek-top-views in tmux at
// 200 x 60 with the devnet's join.env sourced. The light monitor shows node 0's verified
// tip; Y starts a light session (queue rows, tagged log, the tip reached); M mines into
// node 0's chain; the stand-in's faults show on screen and clear again; q ends it all.
// The manual soak watches the views' memory over an hour.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
using ormek_top::testing::kFffd;
using ormek_top::testing::kWallet;
using ormek_top::testing::number_after;
using ormek_top::testing::row_with;
using ormek_top::testing::rss_kib;
using ormek_top::testing::Tmux;
using ormek_top::testing::ViewsNet;

std::string balance_of(uint16_t api, const std::string& wallet) {
  auto b = dt::http(api, "GET", "/v1/balance?wallet=" + wallet);
  if (!b) return "";
  auto v = dt::member(*b, "balance").value_or("");
  std::string digits;
  for (char c : v)
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  return digits;
}

}  // namespace

TEST(ViewsDevnet, ANewUserWatchesSyncsMinesAndSeesTheFaults) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-views");
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& op = net.op();

  // The stand-in's monitor file: the newest hashes of all three nodes, node 0's its own.
  {
    const auto body = dt::http(op.port, "GET", "/downloads/ormek-integrity.json");
    ASSERT_TRUE(body);
    const auto doc = boost::json::parse(*body);
    const auto& spine = doc.at("spine_hashes").as_object();
    EXPECT_EQ(spine.size(), 3u);
    for (const char* name : {"epsilon", "node1", "node2"}) EXPECT_TRUE(spine.contains(name)) << name;
    const auto& mine = spine.at("epsilon").as_array();
    ASSERT_FALSE(mine.empty());
    const auto hashes = dt::chain_hashes(net.node(0).data_dir);
    const auto& last = mine.back().as_array();
    const uint64_t h = last.at(0).to_number<uint64_t>();
    ASSERT_LT(h, hashes.size());
    EXPECT_EQ(std::string(last.at(1).as_string()), fmt::format("{:02x}", fmt::join(hashes[h], "")));
  }
  // Its resolver: a TXT answer carrying node 0's tip height; anything but a TXT question
  // is refused.
  {
    const uint64_t before = net.height0();
    const auto body = dt::http(op.port, "GET", "/dns-query?name=_ormek-tip.ormek.network&type=TXT");
    ASSERT_TRUE(body);
    const auto doc = boost::json::parse(*body);
    const std::string data(doc.at("Answer").as_array().at(0).at("data").as_string());
    const auto h = number_after(data, "h=");
    ASSERT_TRUE(h) << data;
    EXPECT_GE(*h, before);
    EXPECT_LE(*h, net.height0());
    EXPECT_FALSE(dt::http(op.port, "GET", "/dns-query?name=_ormek-tip.ormek.network&type=A"));
    EXPECT_FALSE(dt::http(op.port, "GET", "/dns-query?type=TXT"));
  }

  Tmux tmux(net.views("user"));
  ASSERT_TRUE(tmux.started());
  auto screen_has = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) != std::string::npos; });
  };
  auto screen_lacks = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) == std::string::npos; });
  };

  // The light monitor: node 0's tip, verified.
  ASSERT_TRUE(screen_has(60s, "\u25c7 LIGHT MONITOR")) << tmux.screen();
  ASSERT_TRUE(screen_has(60s, "\u25cf online")) << tmux.screen();
  ASSERT_TRUE(screen_has(60s, "fold \u2713")) << tmux.screen();
  {
    // Node 0 mints two blocks a second: its applied height before the capture and its
    // mining height (the light ledger's, ahead of the applied one) after it bracket what the
    // screen shows, less the refresh's lag.
    const uint64_t applied = net.height0();
    const std::string s = tmux.screen();
    const uint64_t logged = std::max(net.height0(), net.chain_height0());
    const auto shown = number_after(row_with(s, "\u25cf online"), "tip ");
    ASSERT_TRUE(shown) << s;
    EXPECT_LE(*shown, logged);
    EXPECT_GE(*shown + 40, applied) << s;
    // Drawn in colour: the badge in cyan.
    EXPECT_NE(tmux.styled().find("38;2;34;245;255"), std::string::npos);
  }

  // A lying tip hash: not verified, until the lie stops.
  ASSERT_TRUE(op.fault("lie"));
  EXPECT_TRUE(screen_has(30s, "fold \u2026 verifying")) << tmux.screen();
  EXPECT_TRUE(screen_lacks(5s, "fold \u2713")) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(screen_has(60s, "fold \u2713")) << tmux.screen();

  // A broken header link: reported on every walk until it is mended.
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("ledger \u2713") != std::string::npos; })) << tmux.screen();
  const auto broken_at = dt::http(op.port, "POST", "/_fault", "break");
  ASSERT_TRUE(broken_at);
  const uint64_t child = std::stoull(*broken_at);
  const std::string want = fmt::format("linkage break: #{}.parent != hash(#{})", child, child - 1);
  EXPECT_TRUE(screen_has(70s, want)) << tmux.screen();
  std::this_thread::sleep_for(35s);  // one more walk: still broken
  EXPECT_NE(tmux.screen().find(want), std::string::npos) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(screen_lacks(70s, want)) << tmux.screen();
  EXPECT_TRUE(screen_has(5s, "ledger \u2713")) << tmux.screen();

  // ESC and bidi controls in a producer: shown as U+FFFD, the screen intact.
  ASSERT_TRUE(op.fault("esc"));
  EXPECT_TRUE(dt::poll_until(30s, [&] { return row_with(tmux.screen(), "\u25cf online").find(kFffd) != std::string::npos; }))
      << tmux.screen();
  {
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("[q] quit"), std::string::npos) << s;
    EXPECT_NE(s.find("\u25c7 SYNC"), std::string::npos) << s;
  }
  ASSERT_TRUE(op.fault("clear"));

  // 64 MiB answers: refused by size (the memo on screen), offline, memory bounded.
  const pid_t views = tmux.pid();
  ASSERT_GT(views, 0);
  const uint64_t rss_before = rss_kib(views);
  ASSERT_TRUE(op.fault("big"));
  EXPECT_TRUE(screen_has(60s, "body over 4194304 bytes")) << tmux.screen();
  EXPECT_TRUE(screen_has(10s, "\u25cb offline")) << tmux.screen();
  EXPECT_LT(rss_kib(views), rss_before + 48 * 1024);
  ASSERT_TRUE(op.fault("clear"));
  ASSERT_TRUE(screen_has(60s, "\u25cf online")) << tmux.screen();

  // A stalled host: offline, the next try backing off, then the reconnection notice.
  ASSERT_TRUE(op.fault("stall"));
  ASSERT_TRUE(screen_has(60s, "\u25cb offline")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    const auto wait = number_after(row_with(tmux.screen(), "\u25cb offline"), "next try in ");
    return wait && *wait >= 2;
  })) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(screen_has(90s, "\u2713 reconnected after ")) << tmux.screen();

  // [Y]: a light session on join.env; its queue rows, its tagged log, then the tip.
  const uint64_t height_at_y = net.height0();
  ASSERT_TRUE(tmux.keys("Y"));
  ASSERT_TRUE(screen_has(30s, "light sync session started")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("4"));
  ASSERT_TRUE(screen_has(20s, "\u25c8 FETCH QUEUES")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    const auto fetched = number_after(row_with(tmux.screen(), "  blocks fetched  "), "blocks fetched  ");
    return fetched && *fetched > 0;
  })) << tmux.screen();
  EXPECT_NE(tmux.screen().find("\u25c6 PEERS HOLDING RANGES"), std::string::npos) << tmux.screen();
  // The tip reached: the session's verified height comes up to node 0's height at [Y].
  EXPECT_TRUE(dt::poll_until(120s, [&] {
    const auto verified = number_after(row_with(tmux.screen(), "verified "), "verified ");
    return verified && *verified >= height_at_y;
  })) << height_at_y << "\n" << tmux.screen();
  ASSERT_TRUE(tmux.keys("2"));
  // The sync log: the session's state panel over the dashboard log's tagged lines.
  ASSERT_TRUE(dt::poll_until(90s, [&] {
    const std::string s = tmux.screen();
    const auto log = s.find("SYNC LOG");
    return log != std::string::npos && s.find("\n  [", log) != std::string::npos;
  })) << tmux.screen();
  ASSERT_TRUE(tmux.keys("1"));
  ASSERT_TRUE(screen_has(180s, "\u26d3 TIP VERIFIED")) << tmux.screen();

  // [M]: the engine mines into node 0's chain; the wallet's balance there rises.
  const std::string balance_before = balance_of(net.node(0).api_port, kWallet);
  ASSERT_TRUE(tmux.keys("M"));
  ASSERT_TRUE(screen_has(20s, "MINING STARTED")) << tmux.screen();
  ASSERT_TRUE(screen_has(60s, "\u25cf LIVE")) << tmux.screen();
  ASSERT_TRUE(screen_has(60s, "(hub)")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    const auto shares = number_after(row_with(tmux.screen(), " shares "), " shares ");
    return shares && *shares > 0;
  })) << tmux.screen();
  // The balance on screen is node 0's reading of the wallet; it rises as solves pay.
  const auto shown_balance = [&]() -> std::optional<uint64_t> {
    const std::string row = row_with(tmux.screen(), "   balance ");
    const auto at = row.find("   balance ");
    const auto end = row.find(" ORMEK", at);
    if (at == std::string::npos || end == std::string::npos) return std::nullopt;
    std::string digits;
    for (char c : row.substr(at + 11, end - at - 11))
      if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    return std::stoull(digits);
  };
  std::optional<uint64_t> first_balance;
  ASSERT_TRUE(dt::poll_until(120s, [&] { return (first_balance = shown_balance()).has_value(); })) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(120s, [&] {
    const auto now = shown_balance();
    return now && *now > *first_balance;
  })) << tmux.screen();
  const std::string balance_after = balance_of(net.node(0).api_port, kWallet);
  EXPECT_TRUE(!balance_after.empty() && balance_after != "0" && balance_after != balance_before) << balance_after;
  ASSERT_TRUE(tmux.keys("M"));
  ASSERT_TRUE(screen_has(20s, "mining stopped")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("1"));


  // q: the console back, the exit clean and prompt.
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(20s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("user");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}

// Manual: the views' memory stays flat over a long run (ORMEK_TOP_SOAK_SECS, one hour by
// default): after a two-minute warm-up, no sample exceeds the first by more than 16 MiB.
// Run it in a release tree: under AddressSanitizer the quarantine alone (16 MiB here) fills
// with freed blocks after the warm-up while the program's own heap stays flat.
TEST(ViewsSoak, MemoryFlatOverALongRun) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  const char* secs_text = std::getenv("ORMEK_TOP_SOAK_SECS");
  const auto run_for = std::chrono::seconds(secs_text ? std::strtoull(secs_text, nullptr, 10) : 3600);
  ViewsNet net("ormek-top-views-soak");
  ASSERT_TRUE(net.ok()) << net.error();
  Tmux tmux(net.views("soak"));
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(dt::poll_until(60s, [&] { return tmux.screen().find("\u25cf online") != std::string::npos; })) << tmux.screen();
  const pid_t views = tmux.pid();
  ASSERT_GT(views, 0);
  const auto warm = std::min<std::chrono::seconds>(120s, run_for / 4);
  std::this_thread::sleep_for(warm);
  const uint64_t first = rss_kib(views);
  ASSERT_GT(first, 0u);
  uint64_t peak = first;
  const char* keys[] = {"2", "3", "4", "1"};
  size_t turn = 0;
  for (auto end = std::chrono::steady_clock::now() + run_for - warm; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(60s, run_for / 8));
    ASSERT_TRUE(tmux.keys(keys[turn++ % 4]));  // every view in turn
    peak = std::max(peak, rss_kib(views));
    ASSERT_FALSE(tmux.rc().has_value()) << tmux.screen();
  }
  EXPECT_LT(peak, first + 16 * 1024) << "first " << first << " KiB, peak " << peak << " KiB";
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(20s, [&] { return tmux.rc().has_value(); })) << net.sanitizer_reports("soak");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}
