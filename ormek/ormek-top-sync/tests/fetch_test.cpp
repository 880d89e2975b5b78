// The request record, request outcomes, dial advice and the live-tip reads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ormek_top_sync/block_sync/fetch.hpp"

namespace {

using namespace ormek_top_sync::block_sync;

// Tests the request encoding, the sorting of replies into bytes, timeouts and failures, the dial
// hints, and the reading of the live tip from mirrors. No network is used: each mirror is a TipGet
// callback that picks its reply by URL, and log output goes into a Lines collector. The blocking
// fetch asks its mirrors on threads of their own, so those tests use Turns to force an order
// between a mirror's answer and a log line. State such a thread may touch after the fetch returns
// is held by shared pointers.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Collects log lines under a mutex, since mirror threads may log at the same time. The callback
// from fn() keeps a pointer to this object, so the object must outlive every thread that still
// holds the callback.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string l) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(l));
    };
  }
};

TEST(BackfillReq, EncodesCompactJsonInKeyOrder) {
  // The text is compared byte for byte: key order and the absence of spaces are part of the
  // expected encoding.
  EXPECT_EQ(text(BackfillReq{20000, 30000, true, 5}.encode()),
            R"({"from":20000,"to":30000,"headers_only":true,"codec":5})");
  EXPECT_EQ(text(BackfillReq{0, 0, true, kCodecSnapshotHeader}.encode()),
            R"({"from":0,"to":0,"headers_only":true,"codec":3})");
  // The largest 64-bit value must come out with all its digits, which a detour through a double
  // would lose.
  EXPECT_EQ(text(BackfillReq{UINT64_MAX, UINT64_MAX, false, 2}.encode()),
            R"({"from":18446744073709551615,"to":18446744073709551615,"headers_only":false,"codec":2})");
}

TEST(ReplyBytes, AnswersPassTimeoutsAreSilentFailuresLogFirstAndEvery64th) {
  ReplyFailures failures;
  Lines log;
  EXPECT_EQ(reply_bytes(std::vector<uint8_t>{1, 2}, "chunk", failures, log.fn()), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(reply_bytes(TimedOut{}, "chunk", failures, log.fn()), std::nullopt);
  // A timeout gives no bytes, like a failure, but must leave the counter and the log alone.
  EXPECT_EQ(failures.count(), 0u);
  EXPECT_TRUE(log.lines.empty());
  // Of 130 failures, numbers 1, 64 and 128 are logged. Number 1 is odd and so a "chunk"; 64 and
  // 128 are even and so "probe", which shows that the two kinds share one count.
  for (int i = 1; i <= 130; ++i) {
    const char* kind = i % 2 ? "chunk" : "probe";  // one counter over both kinds
    EXPECT_EQ(reply_bytes(TransportFailure{"reset"}, kind, failures, log.fn()), std::nullopt);
  }
  EXPECT_EQ(failures.count(), 130u);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "[sync] chunk request failed: reset (1 so far)");
  EXPECT_EQ(log.lines[1], "[sync] probe request failed: reset (64 so far)");
  EXPECT_EQ(log.lines[2], "[sync] probe request failed: reset (128 so far)");
}

TEST(DialErrorHint, KnownCodesInOrderElseFirst110Characters) {
  const std::string firewall =
      "your antivirus/firewall blocks this program (Windows error 10013) — allow ormek-top in "
      "Avast/AVG/McAfee/Defender";
  const std::string timeout = "connection timed out — a firewall may be dropping outbound traffic to the peer";
  const std::string refused = "peer refused the connection — it may be offline";
  struct Case {
    std::string in, out;
  };
  // The first case matches both the firewall and the timeout hint, so it pins the order of the
  // checks: the firewall code must be tested first.
  const std::vector<Case> cases = {
      {"os error 10013 after connection timed out", firewall},
      {"WSAETIMEDOUT 10060", timeout},
      {"dial timed out", timeout},
      {"os error 10061", refused},
      {"Connection refused (os error 111)", refused},
      {"no route", "no route"},
      {std::string(300, 'x'), std::string(110, 'x')},
      // characters, not bytes: 120 two-byte characters keep 110 of them whole
      {[] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 110; ++i) s += "é"; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_error_hint(c.in), c.out) << c.in;
}

TEST(LiveTipBody, OnlyPositive64BitIntegersAreHeights) {
  struct Case {
    std::string body;
    std::optional<uint64_t> height;
    bool json_error;
  };
  // Two outcomes are kept apart: a body that parses but holds no usable height gives no height and
  // no error, while a body that does not parse sets json_error. 1.0 and 1e3 are refused although
  // they are whole numbers, and 2^64 is one past the largest height, so it is refused and not
  // wrapped to 0.
  const std::vector<Case> cases = {
      {R"({"height":1234})", 1234, false},
      {R"({"height":18446744073709551615})", UINT64_MAX, false},
      {R"({"other":1,"height":7})", 7, false},
      {R"({"height":0})", std::nullopt, false},
      {R"({"height":-5})", std::nullopt, false},
      {R"({"height":1.5})", std::nullopt, false},
      {R"({"height":1.0})", std::nullopt, false},
      {R"({"height":1e3})", std::nullopt, false},
      {R"({"height":"12"})", std::nullopt, false},
      {R"({"height":null})", std::nullopt, false},
      {R"({"height":18446744073709551616})", std::nullopt, false},
      {R"({})", std::nullopt, false},
      {R"([{"height":5}])", std::nullopt, false},
      {R"(<html>502 Bad Gateway</html>)", std::nullopt, true},
      {R"({"height":5)", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const LiveTipRead r = read_live_tip_body(c.body);
    EXPECT_EQ(r.height, c.height) << c.body;
    EXPECT_EQ(r.json_error.has_value(), c.json_error) << c.body;
  }
}

TEST(LiveTipBody, BodiesOver64KiBAreNotRead) {
  std::string at_cap = R"({"height":9,"pad":")";
  // The 2 leaves room for the closing quote and brace, so the body lands exactly on the cap.
  at_cap += std::string(kLiveTipMaxBody - at_cap.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), kLiveTipMaxBody);
  EXPECT_EQ(read_live_tip_body(at_cap).height, 9u);
  std::string over = at_cap;
  // Inserted before the closing quote and brace, so the body stays valid JSON and only its size
  // can be the reason for the refusal.
  over.insert(over.size() - 2, "a");
  EXPECT_EQ(read_live_tip_body(over).height, std::nullopt);
  EXPECT_TRUE(read_live_tip_body(over).json_error.has_value());
  // Deep nesting is refused by the parser, not recursed into.
  EXPECT_TRUE(read_live_tip_body(std::string(60000, '[')).json_error.has_value());
}

TEST(LiveTipInner, AsksMirrorsInTurnWithCacheBusterAndLogs) {
  std::vector<std::string> asked;
  // The first three mirrors each miss in a different way (no connection, no JSON, height 0), so
  // the fourth is reached only if every kind of miss moves on to the next.
  const TipGet get = [&](const std::string& url) -> HttpReply {
    asked.push_back(url);
    if (url.starts_with("https://a/")) return {std::nullopt, "connect failed"};
    if (url.starts_with("https://b/")) return {std::string("not json"), {}};
    if (url.starts_with("https://c/")) return {std::string(R"({"height":0})"), {}};
    return {std::string(R"({"height":77})"), {}};
  };
  Lines log;
  const auto h = fetch_live_tip_inner(get, {"https://a/t", "https://b/t", "https://c/t", "https://d/t"}, 42, log.fn());
  EXPECT_EQ(h, 77u);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a/t?cb=42", "https://b/t?cb=42", "https://c/t?cb=42",
                                             "https://d/t?cb=42"}));
  // Three mirrors missed but only two lines appear: a parsed body without a usable height is
  // passed over silently.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "[tip] https://a/t get err: connect failed");
  EXPECT_TRUE(log.lines[1].starts_with("[tip] https://b/t json err: ")) << log.lines[1];
  EXPECT_EQ(fetch_live_tip_inner(get, {"https://a/t", "https://c/t"}, 1, log.fn()), std::nullopt);
}

// Mirrors answering in a scripted order: each thread waits for its turn.
struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  // The test is "at least", so a thread that arrives after its turn has passed goes straight on.
  void wait_for(int t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turn >= t; });
  }
  void next() {
    // The turn changes under the lock; otherwise a waiter could check the old value, miss the
    // notify and sleep on.
    std::lock_guard lock(mu);
    ++turn;
    cv.notify_all();
  }
};

// The live-tip files come from ORMEK_LIVE_TIP_URL when it is set (a devnet names its own);
// a blank value asks none, unset the operators' two.
TEST(LiveTipEndpoints, TheSettingNamesThemOrTurnsThemOff) {
  const std::vector<std::string> builtin = {"https://tip.ormek.network/ormek-tip-live.json",
                                            "https://tip2.ormek.network/ormek-tip-live.json"};
  // The list is split at commas, each part is trimmed and blank parts are dropped: three parts
  // with a blank one in the middle give two endpoints. Unset and empty differ, since unset gives
  // the built-in pair and empty gives none.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, builtin},
      {"http://127.0.0.1:18710/ormek-tip-live.json", {"http://127.0.0.1:18710/ormek-tip-live.json"}},
      {" http://a/t , ,http://b/t ", {"http://a/t", "http://b/t"}},
      {"", {}},
      {" , ", {}},
      {std::string("\xff"), builtin},  // not text: as if unset
  };
  for (const auto& [value, want] : cases) {
    if (value) ::setenv("ORMEK_LIVE_TIP_URL", value->c_str(), 1);
    else ::unsetenv("ORMEK_LIVE_TIP_URL");
    EXPECT_EQ(live_tip_endpoints(), want) << value.value_or("<unset>");
  }
  ::unsetenv("ORMEK_LIVE_TIP_URL");
  // No endpoint: nothing is asked, no height.
  EXPECT_EQ(fetch_live_tip_blocking([](const std::string&) -> HttpReply { ADD_FAILURE(); return {}; }, {}, 5,
                                    [](std::string) {}),
            std::nullopt);
}

TEST(LiveTipBlocking, FirstHeightWinsAFailedMirrorIsWaitedPast) {
  // Shared and captured by value, because a mirror's thread may still use it after the test body
  // has returned.
  auto turns = std::make_shared<Turns>();
  const TipGet get = [turns](const std::string& url) -> HttpReply {
    if (url.starts_with("https://a/")) return {std::nullopt, "refused"};  // fails first
    turns->wait_for(1);  // answers once the failure is logged
    return {std::string(R"({"height":900})"), {}};
  };
  auto log = std::make_shared<Lines>();  // outlives the test: a mirror's thread may still be logging
  const LogFn fn = [log, turns](std::string l) {
    // The line is stored before the turn moves on, so the second mirror can answer only once the
    // failure is in the log. Without this order the height could win first and the line count
    // below would vary.
    log->fn()(std::move(l));
    turns->next();
  };
  EXPECT_EQ(fetch_live_tip_blocking(get, {"https://a/t", "https://b/t"}, 5, fn), 900u);
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], "[tipfetch] request failed for https://a/t?cb=5: refused");
}

TEST(LiveTipBlocking, BothFailingOrSilentMirrorsGiveNothing) {
  Lines log;
  const TipGet bad = [](const std::string&) -> HttpReply { return {std::string("{"), {}}; };
  EXPECT_EQ(fetch_live_tip_blocking(bad, {"https://a/t", "https://b/t"}, 5, log.fn()), std::nullopt);
  EXPECT_EQ(log.lines.size(), 2u);
  // A mirror that never answers: the wait runs out (released afterwards).
  auto release = std::make_shared<Turns>();
  // The callback holds its own reference, so the mirror's thread can go on waiting after the fetch
  // has given up.
  const TipGet silent = [release](const std::string&) -> HttpReply {
    release->wait_for(1);
    return {std::string(R"({"height":3})"), {}};
  };
  EXPECT_EQ(fetch_live_tip_blocking(silent, {"https://a/t"}, 5, log.fn(), std::chrono::milliseconds(20)),
            std::nullopt);
  // Lets the waiting mirror thread finish; it would otherwise block for good.
  release->next();
}

}  // namespace
