#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "ormek_top_host/own_node.hpp"
#include "stand_in.hpp"

namespace on = ormek_top::own_node;
namespace st = ormek_top::own_node::status;
namespace fs = std::filesystem;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

namespace {

// A node's API: path -> (status, body); missing paths answer 404.
class FakeNode {
 public:
  // Reached from the server's handler and from set(), both under mu, so a test can swap an answer
  // between two polls.
  std::map<std::string, std::string> bodies;
  StandIn server{[this](const Seen& s) {
    std::lock_guard l(mu);
    auto it = bodies.find(s.target);
    // A path without a body answers 404, which is how a test leaves out one of the answers.
    if (it == bodies.end()) return Scripted{404, "text/plain", "no"};
    return Scripted{200, "application/json", it->second};
  }};
  std::mutex mu;
  void set(const std::string& path, std::string body) {
    std::lock_guard l(mu);
    bodies[path] = std::move(body);
  }
};

class Status : public ::testing::Test {
 protected:
  void SetUp() override { st::reset_for_tests(); }
  void TearDown() override { st::reset_for_tests(); }
};

std::string hex64(char c) { return std::string(64, c); }

}  // namespace

TEST_F(Status, IntegrityHeightRules) {
  FakeNode n;
  // The rows run in order on one status: the first sets settled to 10 and none of the others has a
  // usable finalized_height, so 10 stays. Height behaves differently: it falls back to
  // applied_height, and to 0 if neither is a whole number from 0 to 2^64 - 1.
  struct Case {
    const char* body;
    uint64_t height;
    uint64_t settled;
  } cases[] = {
      {R"({"height":12,"finalized_height":10})", 12, 10},
      {R"({"applied_height":30})", 30, 10},           // no finalized: settled kept
      {R"({"height":"5","applied_height":7})", 7, 10},  // a text is not a height
      {R"({"height":5.0})", 0, 10},
      {R"({"height":-1,"finalized_height":1e3})", 0, 10},
      {R"([1,2])", 0, 10},
      {R"({"height":18446744073709551615})", UINT64_MAX, 10},
      {R"({"height":18446744073709551616})", 0, 10},
  };
  for (const auto& c : cases) {
    n.set("/v1/integrity", c.body);
    EXPECT_TRUE(on::poll(n.server.base(), false)) << c.body;
    EXPECT_EQ(st::height(), c.height) << c.body;
    EXPECT_EQ(st::settled(), c.settled) << c.body;
  }
  EXPECT_EQ(st::polled_api(), n.server.base());
}

TEST_F(Status, NoIntegrityAnswerChangesNothing) {
  FakeNode n;
  // Values other than zero are set first, so a failed poll that reset them would show.
  st::set_height(9);
  st::set_phase(3);
  EXPECT_FALSE(on::poll(n.server.base(), true));
  EXPECT_EQ(st::height(), 9u);
  EXPECT_EQ(st::phase(), 3);
  EXPECT_EQ(st::polled_api(), "");
}

TEST_F(Status, PeersTipQueueAndPhase) {
  FakeNode n;
  n.set("/v1/integrity", R"({"height":399})");
  n.set("/v1/network/topology", R"({"peer_count":4})");
  n.set("/v1/finality/certificate", R"({"certificate":{"height":1000}})");
  // The queue answer counts only if it has in_flight; the later {"queued":1} clears what this one
  // stored.
  n.set("/v1/sync/queue", R"({"in_flight":[1],"x":2})");
  ASSERT_TRUE(on::poll(n.server.base(), false));
  EXPECT_EQ(st::peers(), 4u);
  EXPECT_EQ(st::net_tip(), 1000u);
  EXPECT_EQ(st::phase(), 1);  // 399 + 600 < 1000
  ASSERT_TRUE(st::queue().has_value());
  n.set("/v1/integrity", R"({"height":400})");
  // The peer count is read from the top level or from inside "data"; the first poll used the other
  // form.
  n.set("/v1/network/topology", R"({"data":{"peer_count":6}})");
  n.set("/v1/finality/certificate", R"({"certificate":{"height":500}})");  // lower: ignored
  n.set("/v1/sync/queue", R"({"queued":1})");
  ASSERT_TRUE(on::poll(n.server.base(), false));
  EXPECT_EQ(st::peers(), 6u);
  EXPECT_EQ(st::net_tip(), 1000u);
  // 400 + 600 is exactly 1000, no longer below the tip, so one block more than before moves the
  // phase from 1 to 2. The tip is still 1000 because a lower certificate does not bring it down.
  EXPECT_EQ(st::phase(), 2);
  EXPECT_FALSE(st::queue().has_value());
  EXPECT_EQ(on::caught_up_api(), std::nullopt);  // 400 + 64 < 1000
  // 936 + 64 reaches 1000 exactly, which is the lowest height that counts as caught up with this
  // tip.
  n.set("/v1/integrity", R"({"height":936})");
  ASSERT_TRUE(on::poll(n.server.base(), false));
  EXPECT_EQ(on::caught_up_api(), n.server.base());
}

TEST_F(Status, RecentRowsGoToTheSettledList) {
  FakeNode n;
  n.set("/v1/integrity", R"({"height":1})");
  // Of the six rows two are usable, heights 7 and 5: the second 7 is a repeat, the hash of 8 has
  // 62 digits, that of 9 ends in a letter that is not hex, and 10 has no hash.
  n.set("/v1/deruvarav/recent", "{\"data\":{\"blocks\":[{\"height\":7,\"hash\":\"" + hex64('b') +
                                    "\"},{\"height\":5,\"hash\":\"" + hex64('a') + "\"},{\"height\":7,\"hash\":\"" +
                                    hex64('c') + "\"},{\"height\":8,\"hash\":\"" + std::string(62, 'd') +
                                    "\"},{\"height\":9,\"hash\":\"" + std::string(63, 'e') + "g\"},{\"height\":10}]}}");
  ASSERT_TRUE(on::poll(n.server.base(), false));
  EXPECT_EQ(st::settled_count(), 0u);  // not a full poll
  ASSERT_TRUE(on::poll(n.server.base(), true));
  EXPECT_EQ(st::settled_count(), 2u);
  EXPECT_EQ(st::settled_top(), 7u);
  ASSERT_TRUE(st::settled_hash_at(7).has_value());
  EXPECT_EQ((*st::settled_hash_at(7))[0], 0xbb);  // the first of the repeated height
  EXPECT_EQ((*st::settled_hash_at(5))[31], 0xaa);
  EXPECT_FALSE(st::settled_hash_at(6).has_value());
  // A bare array is read as well as one inside "data". Height 6 is below the top of 7 and is not
  // added, while 11 is, so the list holds 5, 7 and 11.
  n.set("/v1/deruvarav/recent", "[{\"height\":6,\"hash\":\"" + hex64('0') + "\"},{\"height\":11,\"hash\":\"" +
                                    hex64('1') + "\"}]");
  ASSERT_TRUE(on::poll(n.server.base(), true));
  EXPECT_EQ(st::settled_count(), 3u);
  EXPECT_EQ(st::settled_top(), 11u);
}

// The node writes each hash of its recent-blocks list as an array of the 32 bytes.
TEST_F(Status, RecentRowsWithHashesAsByteArrays) {
  // Gives n entries: 0, 8, 16 and so on, then the last one as passed in. The counted values stay
  // within a byte at the lengths used, so a row is bad only through its length or its last entry.
  auto bytes = [](size_t n, const std::string& last) {
    std::string a = "[";
    for (size_t i = 0; i + 1 < n; ++i) a += std::to_string(i * 8) + ",";
    return a + last + "]";
  };
  FakeNode n;
  n.set("/v1/integrity", R"({"height":1})");
  n.set("/v1/deruvarav/recent",
        "{\"ok\":true,\"data\":{\"blocks\":[{\"hash\":" + bytes(32, "255") + ",\"height\":12,\"is_blue\":true}," +
            "{\"hash\":" + bytes(31, "1") + ",\"height\":13},"      // 31 bytes
            "{\"hash\":" + bytes(33, "1") + ",\"height\":14},"      // 33 bytes
            "{\"hash\":" + bytes(32, "256") + ",\"height\":15},"    // not a byte
            "{\"hash\":" + bytes(32, "-1") + ",\"height\":16},"     // not a byte
            "{\"hash\":" + bytes(32, "\"7\"") + ",\"height\":17},"  // a text among the numbers
            "{\"hash\":" + bytes(32, "2.5") + ",\"height\":18}],\"k\":4}}");
  ASSERT_TRUE(on::poll(n.server.base(), true));
  EXPECT_EQ(st::settled_count(), 1u);
  EXPECT_EQ(st::settled_top(), 12u);
  const auto h = st::settled_hash_at(12);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)[0], 0);
  EXPECT_EQ((*h)[1], 8);
  EXPECT_EQ((*h)[30], 240);
  EXPECT_EQ((*h)[31], 255);
}

TEST_F(Status, SettledListIsBounded) {
  std::array<uint8_t, 32> h{};
  // Ten more than the cap are pushed, so the ten oldest heights fall out: 10 is gone and 11 is the
  // lowest left.
  for (uint64_t i = 1; i <= st::kSettledCap + 10; ++i) st::push_settled(i, h);
  EXPECT_EQ(st::settled_count(), st::kSettledCap);
  EXPECT_FALSE(st::settled_hash_at(10).has_value());
  EXPECT_TRUE(st::settled_hash_at(11).has_value());
}

TEST_F(Status, Lines) {
  EXPECT_EQ(st::line(), std::nullopt);
  st::set_phase(1);
  st::set_height(250);
  st::set_peers(3);
  EXPECT_EQ(st::line(), "your node: starting — h=250 · peers 3");
  // With a tip known the line changes from starting to syncing, and 250 of 1000 gives the 25.0%.
  st::raise_net_tip(1000);
  EXPECT_EQ(st::line(), "your node: syncing h=250 of ~1000 (25.0%) — every block checked and applied here · peers 3");
  st::set_phase(2);
  st::set_settled(240);
  // An id of 11 characters is left out of the line; the 16-character one further down is shown,
  // cut to its first 12.
  st::set_identity("0123456789a");
  EXPECT_EQ(st::line(), "your node: LIVE — h=250 · finalized h=240 · peers 3 · the same program the network runs");
  st::set_identity("0123456789abcdef");
  EXPECT_EQ(st::line(),
            "your node: LIVE — h=250 · finalized h=240 · peers 3 · the same program the network runs · block-making id "
            "0123456789ab…");
  st::set_phase(3);
  st::set_message("exited (exit code: 1)");
  EXPECT_EQ(st::line(), "your node: stopped — exited (exit code: 1)");
  // A retry time five seconds in the past must show as 0s and not wrap around in unsigned
  // arithmetic.
  st::set_retry_at(static_cast<uint64_t>(std::time(nullptr)) - 5);
  EXPECT_EQ(st::line(), "your node: stopped — exited (exit code: 1) · restarting in 0s");
  EXPECT_EQ(st::lag(), 750u);
}

TEST_F(Status, BootProgress) {
  char tmpl[] = "/tmp/ormek-top-boot-XXXXXX";
  const fs::path d = ::mkdtemp(tmpl);
  fs::create_directories(d / "dezuro");
  const fs::path f = d / "dezuro" / "boot-progress.json";
  auto write = [&](const std::string& body, int age_s) {
    std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
    // The file's modification time is set back by age_s, since the reader judges age by it and not
    // by the "ts" in the body.
    const time_t t = std::time(nullptr) - age_s;
    utimbuf u{t, t};
    ::utime(f.c_str(), &u);
  };
  // More done than total is cut to the total, so 120 of 100 reads as 100 of 100.
  write(R"({"phase":"replay","done":120,"total":100,"ts":1})", 0);
  on::read_boot_progress(d);
  EXPECT_EQ(st::boot(), std::make_pair(uint64_t{100}, uint64_t{100}));
  // At 16 seconds old the file counts as stale, and the progress shown before is cleared.
  write(R"({"done":5,"total":100})", 16);
  on::read_boot_progress(d);
  EXPECT_EQ(st::boot(), std::make_pair(uint64_t{0}, uint64_t{0}));
  for (const char* bad : {R"({"done":5,"total":0})", R"({"done":5})", R"({"done":-1,"total":3})", "not json", "[5,6]"}) {
    // Sets progress first, so the zeros expected below prove that a bad file clears it.
    st::set_boot(1, 1);
    write(bad, 0);
    on::read_boot_progress(d);
    EXPECT_EQ(st::boot(), std::make_pair(uint64_t{0}, uint64_t{0})) << bad;
  }
  fs::remove_all(d);
}

TEST_F(Status, LastLogLine) {
  char tmpl[] = "/tmp/ormek-top-log-XXXXXX";
  const fs::path d = ::mkdtemp(tmpl);
  const fs::path log = d / "node.log";
  std::ofstream(log, std::ios::binary) << "first\n  the last words  \n\n   \n";
  EXPECT_EQ(on::last_log_line_full(log), "the last words");
  // The last line has 3000 characters: the full form keeps 2000 of them and the short form 160.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(20000, 'x') << "\n" << std::string(3000, 'y');
  EXPECT_EQ(on::last_log_line_full(log), std::string(2000, 'y'));
  EXPECT_EQ(on::last_log_line(log), std::string(160, 'y'));
  // Reading stops at the first line that is not UTF-8.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << "good\n\xff\xfe\nlater\n";
  EXPECT_EQ(on::last_log_line_full(log), "good");
  EXPECT_EQ(on::last_log_line_full(d / "missing.log"), "");
  fs::remove_all(d);
}

TEST_F(Status, AnswersAppliedWithoutTheNetwork) {
  const std::string api = "http://127.0.0.1:9";
  // No integrity answer, or one that is not JSON: nothing changes.
  st::set_phase(3);
  // Covers both a missing integrity answer and a broken one. The valid peer count passed along
  // must not be applied in either case.
  for (const std::optional<std::string>& integrity : {std::optional<std::string>{}, std::optional<std::string>{"{"}}) {
    EXPECT_FALSE(on::apply_poll_answers(api, integrity, R"({"peer_count":4})", std::nullopt, std::nullopt,
                                        std::nullopt));
    EXPECT_EQ(st::phase(), 3);
    EXPECT_EQ(st::peers(), 0u);
    EXPECT_EQ(st::polled_api(), "");
  }
  const std::string recent = R"({"data":{"blocks":[{"height":8,"hash":")" + hex64('b') +
                             R"("},{"height":7,"hash":")" + hex64('a') + R"("},{"height":9,"hash":"xyz"}]}})";
  // 700 + 600 passes the tip of 1000, so the phase is 2. The row with the hash "xyz" is dropped,
  // which leaves heights 7 and 8.
  EXPECT_TRUE(on::apply_poll_answers(api, R"({"height":700})", R"({"data":{"peer_count":4}})",
                                     R"({"certificate":{"height":1000}})", R"({"in_flight":1})", recent));
  EXPECT_EQ(st::polled_api(), api);
  EXPECT_EQ(st::height(), 700u);
  EXPECT_EQ(st::peers(), 4u);
  EXPECT_EQ(st::net_tip(), 1000u);
  EXPECT_EQ(st::phase(), 2);
  EXPECT_EQ(st::queue(), std::optional<std::string>(R"({"in_flight":1})"));
  EXPECT_EQ(st::settled_count(), 2u);
  EXPECT_EQ(st::settled_top(), 8u);
  // A later poll without the queue answer clears it; without recent the list stays.
  EXPECT_TRUE(on::apply_poll_answers(api, R"({"height":300})", std::nullopt, std::nullopt, "{}", std::nullopt));
  EXPECT_EQ(st::queue(), std::nullopt);
  // The tip of 1000 is kept from the earlier answers, and 300 + 600 falls short of it, so the
  // phase goes back to 1.
  EXPECT_EQ(st::phase(), 1);
  EXPECT_EQ(st::settled_count(), 2u);
}
