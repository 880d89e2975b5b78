// The network panels on a real terminal, as a new user sees them: ormek-top-views in tmux
// at 200 x 60 against three nodes and the operators' host stand-in over node 0 (its monitor
// file naming all three), views 5 (integrity and gauge cards) and 6 (the Map tab). The
// integrity card waits until [Y]'s light sync has stored the heights, then agrees with all
// three nodes; the gauge reads within 100 s; the stand-in's faults show on screen: a lying
// monitor node (FALSE, the last mismatch), hostile node names (U+FFFD, one log line), a
// 64 MiB topology (the last map, "last read failed", memory bounded) and stalled answers
// (the cards keep their state, STALE once the last answer is 61 s old, the views switch).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
using ormek_top::testing::kFffd;
using ormek_top::testing::number_after;
using ormek_top::testing::rss_kib;
using ormek_top::testing::Tmux;
using ormek_top::testing::ViewsNet;

// Node 0's certified height ("certificate"."height", inside "data" or not), 0 when none.
uint64_t certified_height(uint16_t api) {
  const auto body = dt::http(api, "GET", "/v1/finality/certificate");
  if (!body) return 0;
  boost::json::error_code ec;
  auto doc = boost::json::parse(*body, ec);
  if (ec || !doc.is_object()) return 0;
  const boost::json::object* d = &doc.as_object();
  if (const auto* data = d->if_contains("data"); data && data->is_object()) d = &data->as_object();
  const auto* cert = d->if_contains("certificate");
  if (!cert || !cert->is_object()) return 0;
  const auto* h = cert->as_object().if_contains("height");
  if (!h || !h->is_number()) return 0;
  return h->to_number<uint64_t>(ec);
}

// The integrity card's badge and the age of its last answer, as one frame drew them.
struct Badge {
  std::string word;             // "WAITING", "TRUE", "TRUE NOW", "STALE", "FALSE", or empty
  std::optional<uint64_t> age;  // "{}s ago" after the comparison counts
};

// The digits at `at` as a number (none when there are none).
std::optional<uint64_t> digits_at(const std::string& s, size_t at) {
  size_t end = at;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  if (end == at) return std::nullopt;
  return std::stoull(s.substr(at, end - at));
}

Badge badge_of(const std::string& screen) {
  Badge b;
  // The badge " {} " right after the card's left border, then the line's two blanks.
  for (const char* word : {"TRUE NOW", "WAITING", "TRUE", "STALE", "FALSE"}) {
    const std::string want = std::string(" ") + word + "   ";
    for (size_t at = screen.find(want); at != std::string::npos && b.word.empty(); at = screen.find(want, at + 1)) {
      size_t i = at;
      while (i > 0 && screen[i - 1] == ' ') --i;
      if (i >= 3 && screen.compare(i - 3, 3, "\u2502") == 0) b.word = word;
    }
    if (!b.word.empty()) break;
  }
  const std::string counts = " nodes agree \u00b7 checked ";
  if (const auto at = screen.find(counts); at != std::string::npos) {
    const std::string mid = " \u00b7 mismatch ", sep = " \u00b7 ";
    const auto m = screen.find(mid, at);
    const auto row_end = screen.find('\n', at);
    if (m != std::string::npos && m < row_end) {
      const auto gap = screen.find(sep, m + mid.size());
      if (gap != std::string::npos && gap < row_end) {
        const size_t from = gap + sep.size();
        size_t end = from;
        while (end < screen.size() && std::isdigit(static_cast<unsigned char>(screen[end]))) ++end;
        if (end > from && screen.compare(end, 5, "s ago") == 0) b.age = digits_at(screen, from);
      }
    }
  }
  return b;
}

// The gauge card holds a reading: K_fix with two decimals and a regime.
bool gauge_reads(const std::string& screen) {
  for (size_t at = screen.find("K_fix "); at != std::string::npos; at = screen.find("K_fix ", at + 1)) {
    size_t i = at + 6;
    const size_t int_start = i;
    while (i < screen.size() && std::isdigit(static_cast<unsigned char>(screen[i]))) ++i;
    if (i == int_start || i + 3 > screen.size() || screen[i] != '.' ||
        !std::isdigit(static_cast<unsigned char>(screen[i + 1])) || !std::isdigit(static_cast<unsigned char>(screen[i + 2])))
      continue;
    for (const char* regime : {"STABLE", "BLIND", "ELEVATED", "CRITICAL", "UNKNOWN"})
      if (screen.compare(i + 3, 2 + std::strlen(regime), std::string("  ") + regime) == 0) return true;
  }
  return false;
}

// The number of connected nodes in the Map tab's header.
std::optional<uint64_t> connected_of(const std::string& screen) {
  const std::string tail = " connected  \u00b7  read ";
  const auto at = screen.find(tail);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(screen[i - 1]))) --i;
  return digits_at(screen, i);
}

}  // namespace

TEST(PanelsTmuxDevnet, ANewUserWatchesTheCardsAndTheMapThroughTheFaults) {
  if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
  ViewsNet net("ormek-top-panels-tmux");
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& op = net.op();
  const auto program = net.views("user");
  const auto started = std::chrono::steady_clock::now();
  Tmux tmux(program);
  ASSERT_TRUE(tmux.started());
  auto screen_has = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) != std::string::npos; });
  };
  auto screen_lacks = [&](std::chrono::seconds limit, const std::string& text) {
    return dt::poll_until(limit, [&] { return tmux.screen().find(text) == std::string::npos; });
  };
  auto badge_is = [&](std::chrono::seconds limit, const std::string& word) {
    return dt::poll_until(limit, [&] { return badge_of(tmux.screen()).word == word; });
  };

  // View 5 before any local chain: waiting, nothing compared yet.
  ASSERT_TRUE(screen_has(60s, "\u25cf online")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("5"));
  ASSERT_TRUE(screen_has(20s, "\u25c8 DATA INTEGRITY")) << tmux.screen();
  EXPECT_TRUE(badge_is(20s, "WAITING")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("your node holds no recent blocks yet"), std::string::npos) << tmux.screen();
  EXPECT_NE(tmux.screen().find("VOSTRAMEDE K-GAUGE"), std::string::npos) << tmux.screen();
  // The gauge's first measurement (two samples 6 s apart) within 100 s of the start.
  EXPECT_TRUE(dt::poll_until(std::chrono::duration_cast<std::chrono::seconds>(started + 100s - std::chrono::steady_clock::now()),
                             [&] { return gauge_reads(tmux.screen()); }))
      << tmux.screen();

  // [Y]: the light sync stores the heights; then all three nodes agree with them.
  ASSERT_TRUE(dt::poll_until(60s, [&] {
    (void)tmux.keys("Y");
    return dt::poll_until(3s, [&] { return tmux.screen().find("light sync session started") != std::string::npos; });
  })) << tmux.screen();
  ASSERT_TRUE(screen_has(240s, "3/3 nodes agree")) << tmux.screen();
  EXPECT_TRUE(badge_is(20s, "TRUE")) << tmux.screen();
  {
    const std::string s = tmux.screen();
    // The cap: node 0's certified height as read at most one pass ago ("—" while it has none).
    const auto certified = number_after(s, "certified \u2264 ");
    const uint64_t node_certified = certified_height(net.node(0).api_port);
    if (certified)
      EXPECT_LE(*certified, node_certified) << s;
    else
      EXPECT_NE(s.find("certified \u2264 \u2014"), std::string::npos) << s;
    EXPECT_NE(s.find("src archive"), std::string::npos) << s;
    for (const char* node : {"epsilon \u2713 ", "node1 \u2713 ", "node2 \u2713 "}) EXPECT_NE(s.find(node), std::string::npos) << s;
    EXPECT_NE(s.find("5th root"), std::string::npos) << s;
    EXPECT_NE(s.find("network: 3 of 3 agree at "), std::string::npos) << s;
    EXPECT_TRUE(gauge_reads(s)) << s;
  }

  // View 6: node 0 answers through the stand-in; its two peers (and the light session's
  // own node once it has dialled in) on this machine hold its state; one block-maker.
  ASSERT_TRUE(tmux.keys("6"));
  ASSERT_TRUE(screen_has(30s, "answered by network node (devnet-0)")) << tmux.screen();
  EXPECT_TRUE(screen_has(30s, "Not decentralized yet: 1 block-maker made all ")) << tmux.screen();
  EXPECT_TRUE(dt::poll_until(30s, [&] {
    const std::string s = tmux.screen();
    return s.find("devnet-1           same machine  same state  h ") != std::string::npos &&
           s.find("devnet-2           same machine  same state  h ") != std::string::npos;
  })) << tmux.screen();
  {
    const std::string s = tmux.screen();
    const auto connected = connected_of(s);
    ASSERT_TRUE(connected) << s;
    const std::string n = std::to_string(*connected);
    EXPECT_NE(s.find(", and " + n + " of the " + n + " connected nodes run on the answering node's machine."),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("NODES & DATA INTEGRITY"), std::string::npos) << s;
  }

  // One monitor node lies: FALSE with the mismatch named; honest again: TRUE NOW.
  ASSERT_TRUE(tmux.keys("5"));
  ASSERT_TRUE(op.fault("lie-monitor"));
  EXPECT_TRUE(badge_is(90s, "FALSE")) << tmux.screen();
  EXPECT_TRUE(screen_has(10s, "last mismatch node1 @ ")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("node1 \u2717 "), std::string::npos) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(badge_is(90s, "TRUE NOW")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("last mismatch node1 @ "), std::string::npos) << tmux.screen();

  // Hostile node names: every ESC, bidi override and line break one U+FFFD on screen.
  const std::string f = kFffd;
  ASSERT_TRUE(op.fault("esc"));
  EXPECT_TRUE(screen_has(60s, "evil" + f + "[2J" + f + f + "node \u2713 ")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("\u25c8 DATA INTEGRITY"), std::string::npos) << tmux.screen();
  ASSERT_TRUE(tmux.keys("6"));
  EXPECT_TRUE(screen_has(60s, "(evil" + f + "[2J" + f + f + "self)")) << tmux.screen();
  EXPECT_TRUE(screen_has(10s, "evil" + f + "[31m" + f + f + "peer")) << tmux.screen();
  {
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("dashed ring = one machine"), std::string::npos) << s;
    EXPECT_NE(s.find("[q] quit"), std::string::npos) << s;
  }
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(screen_lacks(60s, "evil" + f + "[2J" + f + f + "self")) << tmux.screen();

  // A 64 MiB topology: refused by size, the last map kept under the failure, memory bounded.
  const pid_t views = tmux.pid();
  ASSERT_GT(views, 0);
  const uint64_t rss_before = rss_kib(views);
  ASSERT_TRUE(op.fault("big"));
  EXPECT_TRUE(screen_has(60s, "last read failed: /v1/network/topology did not answer")) << tmux.screen();
  {
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("answered by network node (devnet-0)"), std::string::npos) << s;
    EXPECT_NE(s.find("Not decentralized yet: 1 block-maker made all "), std::string::npos) << s;
  }
  EXPECT_LT(rss_kib(views), rss_before + 48 * 1024);
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(screen_lacks(60s, "last read failed")) << tmux.screen();

  // Stalled answers: the cards keep their state; STALE exactly when the last answer is
  // 61 s old; the views still switch.
  ASSERT_TRUE(tmux.keys("5"));
  ASSERT_TRUE(badge_is(30s, "TRUE NOW")) << tmux.screen();
  ASSERT_TRUE(op.fault("stall"));
  uint64_t oldest_fresh = 0;
  std::string last_screen;
  EXPECT_TRUE(dt::poll_until(180s, [&] {
    last_screen = tmux.screen();
    const Badge b = badge_of(last_screen);
    if (!b.age) return false;
    if (b.word == "STALE") {
      EXPECT_GE(*b.age, 61u) << last_screen;
      return true;
    }
    EXPECT_EQ(b.word, "TRUE NOW") << last_screen;
    EXPECT_LE(*b.age, 60u) << last_screen;
    oldest_fresh = std::max(oldest_fresh, *b.age);
    return false;
  })) << last_screen;
  EXPECT_GE(oldest_fresh, 50u);  // the verdict held until the threshold
  {
    const std::string s = tmux.screen();
    for (const char* node : {"epsilon \u2713 ", "node1 \u2713 ", "node2 \u2713 "}) EXPECT_NE(s.find(node), std::string::npos) << s;
    EXPECT_NE(s.find("last mismatch node1 @ "), std::string::npos) << s;
    EXPECT_TRUE(gauge_reads(s)) << s;
  }
  ASSERT_TRUE(tmux.keys("6"));
  EXPECT_TRUE(screen_has(10s, "NODES & DATA INTEGRITY")) << tmux.screen();
  EXPECT_TRUE(screen_has(60s, "last read failed: /v1/network/topology did not answer")) << tmux.screen();
  ASSERT_TRUE(tmux.keys("5"));
  EXPECT_TRUE(screen_has(10s, "\u25c8 DATA INTEGRITY")) << tmux.screen();
  ASSERT_TRUE(op.fault("clear"));
  EXPECT_TRUE(badge_is(120s, "TRUE NOW")) << tmux.screen();

  // The "[integrity]" log line names the hostile node filtered, on one line.
  const auto log_path = program.env.at("HOME") + "/.ormek-top.log";
  std::string log;
  EXPECT_TRUE(dt::poll_until(90s, [&] {
    std::ifstream in(log_path, std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return log.find("evil" + f + "[2J" + f + f + "node\u2713@") != std::string::npos;
  })) << log;
  {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("node\u2713@") == std::string::npos) continue;
      EXPECT_NE(line.find("[integrity] "), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("\x1b[2J"), std::string::npos);
  }

  // q: a clean exit.
  ASSERT_TRUE(tmux.keys("q"));
  ASSERT_TRUE(dt::poll_until(20s, [&] { return tmux.rc().has_value(); })) << tmux.screen() << net.sanitizer_reports("user");
  EXPECT_EQ(tmux.rc(), 0) << tmux.with_history();
}
