// The scanner thread's fetcher and the scan cycle against the node's own shielded routes
// (the API's fake node, run as a process with a seeded v7 pool): the real tags frame and
// leaves pages of 45 notes, three of them the wallet's, and the node's scripted faults
// (tags 404, a spoiled tags frame, a pool swapped between pages, a held answer).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ormek_shield/wallet_v7.hpp"
#include "fake_node.hpp"
#include "ormek_top_base/http.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_http_client/client.hpp"
#include "pay/whole_balance_pay.hpp"

namespace {

namespace scan = ormek_top::shield_scan;

const std::string kSeedHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// The fake node with the seeded v7 pool and any further options.
class FakeNode : public ormek_top::testing::FakeNode {
 public:
  explicit FakeNode(const std::vector<std::string>& extra = {}) : ormek_top::testing::FakeNode(with_pool(extra)) {}

 private:
  static std::vector<std::string> with_pool(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"0", "600000", "--v7-pool=" + kSeedHex};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

auto scan_client(std::chrono::milliseconds timeout) {
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = timeout;
  o.max_body = scan::kMaxBodyBytes;
  return vesk_http_client::Client::create(o);
}

std::array<uint8_t, 32> seed_bytes() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < 32; ++i) seed[i] = uint8_t(0x40 + i);
  return seed;
}

TEST(ShieldFakeNode, CycleFindsTheSeededNotesThroughTheRealRoutes) {
  FakeNode node;
  ASSERT_FALSE(node.base().empty());
  auto client = scan_client(std::chrono::seconds(120));
  ASSERT_TRUE(client.ok()) << client.error();
  std::vector<std::string> asked;
  const auto http = scan::http_getter(*client);
  const scan::Fetcher fetch = [&](const std::string& url) {
    asked.push_back(url.substr(node.base().size()));
    return http(url);
  };
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < 32; ++i) seed[i] = uint8_t(0x40 + i);
  scan::ShieldedScanner s(node.base() + "/", seed);
  auto sum = s.cycle(fetch);
  ASSERT_TRUE(sum) << ::testing::PrintToString(asked);
  EXPECT_EQ(uint64_t(sum->balance), 31u);
  EXPECT_EQ(uint64_t(sum->balance_v7), 31u);
  EXPECT_EQ(sum->notes, 3u);
  EXPECT_EQ(sum->v7_epoch, std::optional<uint32_t>(0));
  EXPECT_TRUE(sum->view_tags) << ::testing::PrintToString(asked);
  // Candidates at 5, 20 and 40 of 45: one request for the three blocks.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/v1/shielded/leaves?epoch=0&from=0&count=45"), asked.end())
      << ::testing::PrintToString(asked);
  ASSERT_EQ(s.spendable_v7().size(), 1u);
  EXPECT_EQ(s.spendable_v7()[0].second.size(), 3u);
  // Nothing new: the next cycle only checks the last leaf and the tags past it.
  asked.clear();
  auto again = s.cycle(fetch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes, 3u);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& a) { return a.find("count=45") != std::string::npos; }),
            0);
}

// The payment path's coins come from the same scanner: the seeded wallet's three notes,
// and nothing for another wallet asking next (it gets a scan of its own, not the first one's).
TEST(ShieldFakeNode, PaymentCoinsAreTheWalletsOwn) {
  FakeNode node;
  ASSERT_FALSE(node.base().empty());
  namespace wp = ormek_top::w_pay;
  wp::reset_for_tests();
  ormek_top::HttpSession http(std::chrono::seconds(120), "ormek-top-test");
  wp::Seed seed{};
  for (size_t i = 0; i < 32; ++i) seed[i] = uint8_t(0x40 + i);
  auto coins = wp::coins(http, seed, node.base() + "/");
  ASSERT_TRUE(coins);
  ASSERT_EQ(coins->size(), 1u);
  uint64_t sum = 0;
  for (const auto& n : (*coins)[0].second) sum += n.value;
  EXPECT_EQ((*coins)[0].second.size(), 3u);
  EXPECT_EQ(sum, 31u);
  wp::Seed other = seed;
  other[0] ^= 1;
  auto none = wp::coins(http, other, node.base());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  wp::reset_for_tests();
}

// The node's scripted faults, each as a few cycles of one scanner against one fake-node
// process, on the scanner's virtual clock (the tags retry is measured on it).
TEST(ShieldFakeNode, ScriptedFaultsThroughTheZstdFetcher) {
  struct Step {
    int advance_s;             // virtual seconds before the cycle
    bool ok;                   // the cycle gives a summary (then 31 units in 3 notes)
    scan::TagsMode mode;       // after the cycle
    uint64_t cursor;           // after the cycle
    const char* asked;         // a request the cycle made, exactly (nullptr: none named)
    const char* not_asked;     // a part no request of the cycle holds (nullptr: none)
  };
  struct Case {
    const char* fault;
    int timeout_s;  // the fetcher's client
    std::vector<Step> steps;
  };
  using M = scan::TagsMode;
  const Case cases[] = {
      // Tags 404: whole-rest pages, no tags asked for 599 s, asked again at 600 s.
      {"tags404:1", 120,
       {{0, true, M::FailedAt, 45, "/v1/shielded/leaves?epoch=0&from=0", nullptr},
        {599, true, M::FailedAt, 45, "/v1/shielded/leaves?epoch=0&from=45", "/tags?"},
        {1, true, M::Working, 45, "/v1/shielded/tags?epoch=0&from=45&count=8192", nullptr}}},
      // A frame one byte longer than its count: the cycle fails, tags state and cursor as
      // they were; the next frame is whole.
      {"bad-ort1:1", 120,
       {{0, false, M::Untried, 0, "/v1/shielded/tags?epoch=0&from=0&count=8192", "/leaves?"},
        {0, true, M::Working, 45, "/v1/shielded/leaves?epoch=0&from=0&count=45", nullptr}}},
      // The pool is swapped after the cycle's two leaves answers (range page, last leaf):
      // the next cycle finds leaf 44 changed and forgets everything, the one after rescans.
      {"anchor-change:2", 120,
       {{0, true, M::Working, 45, "/v1/shielded/leaves?epoch=0&from=0&count=45", nullptr},
        {0, false, M::Working, 0, "/v1/shielded/leaves?epoch=0&from=44&count=1&ciphertexts=0", "/tags?"},
        {0, true, M::Working, 45, "/v1/shielded/leaves?epoch=0&from=0&count=45", nullptr}}},
      // The range page is held far past the client's time limit: the cycle fails with the
      // tags state it reached and the cursor unmoved; the next answer is not held.
      {"stall:300000:1", 20,
       {{0, false, M::Working, 0, "/v1/shielded/leaves?epoch=0&from=0&count=45", "/nullifiers"},
        {0, true, M::Working, 45, "/v1/shielded/leaves?epoch=0&from=0&count=45", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeNode node({std::string("--v7-fault=") + c.fault});
    ASSERT_FALSE(node.base().empty());
    auto client = scan_client(std::chrono::seconds(c.timeout_s));
    ASSERT_TRUE(client.ok()) << client.error();
    const auto http = scan::http_getter(*client);
    std::vector<std::string> asked;
    const scan::Fetcher fetch = [&](const std::string& url) {
      asked.push_back(url.substr(node.base().size()));
      return http(url);
    };
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    scan::ShieldedScanner s(node.base(), seed_bytes(), [&] { return now; });
    std::vector<ormek_shield::wallet_v7::OwnedNoteV7> first_notes;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      now += std::chrono::seconds(st.advance_s);
      asked.clear();
      auto sum = s.cycle(fetch);
      ASSERT_EQ(sum.has_value(), st.ok) << ::testing::PrintToString(asked);
      EXPECT_EQ(s.tags_mode(), st.mode);
      EXPECT_EQ(s.cursor(0), st.cursor);
      if (st.asked) {
        EXPECT_NE(std::find(asked.begin(), asked.end(), st.asked), asked.end()) << ::testing::PrintToString(asked);
      }
      if (st.not_asked) {
        for (const auto& a : asked) EXPECT_EQ(a.find(st.not_asked), std::string::npos) << a;
      }
      if (!sum) continue;
      EXPECT_EQ(uint64_t(sum->balance_v7), 31u);
      EXPECT_EQ(sum->notes, 3u);
      EXPECT_EQ(sum->view_tags, st.mode == M::Working);
      ASSERT_EQ(s.spendable_v7().size(), 1u);
      const auto notes = s.spendable_v7()[0].second;
      ASSERT_EQ(notes.size(), 3u);
      if (first_notes.empty()) first_notes = notes;
    }
    // After the swap the wallet's notes are the other pool's: the same values under other
    // blindings.
    const auto last = s.spendable_v7();
    ASSERT_EQ(last.size(), 1u);
    const bool swapped = std::string_view(c.fault).starts_with("anchor-change");
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(last[0].second[k].value, first_notes[k].value);
      EXPECT_EQ(last[0].second[k].blinding != first_notes[k].blinding, swapped);
    }
  }
}

// Fault lists the fake node refuses at start (status 2 and a line naming the option).
TEST(ShieldFakeNode, FaultOptionsAreCheckedAtStart) {
  struct Refused {
    bool pool;
    std::string option;
  };
  const Refused refused[] = {
      {true, "--v7-fault=tags404:0"},      {true, "--v7-fault=stall"},
      {true, "--v7-fault=stall:600001"},   {true, "--v7-fault=stall:5:x"},
      {true, "--v7-fault=anchor-change"},  {true, "--v7-fault=bad-ort1:-1"},
      {true, "--v7-fault=tags404,tags404:3"}, {true, "--v7-fault=tags404:1000001"},
      {true, "--v7-fault=drop"},           {true, "--v7-fault=tags404,"},
      {true, "--v7-notes=44"},             {true, "--v7-notes=32769"},
      {false, "--v7-fault=tags404"},       {false, "--v7-notes=100"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = {ORMEK_API_FAKENODE, "0", "600000"};
    if (r.pool) args.push_back("--v7-pool=" + kSeedHex);
    args.push_back(r.option);
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::close(err[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execv(ORMEK_API_FAKENODE, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(text.find("--v7-"), std::string::npos) << text;
  }
}

}  // namespace
