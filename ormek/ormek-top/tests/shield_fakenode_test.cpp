// The scanner thread's fetcher and the scan cycle against the node's own shielded routes
// (the API's fake node, run as a process with a seeded v7 pool): the real tags frame and
// leaves pages of 45 notes, three of them the wallet's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ormek_shield/wallet_v7.hpp"
#include "http.hpp"
#include "ormek_top/shield_scan.hpp"
#include "vesk_http_client/client.hpp"
#include "w_pay.hpp"

namespace {

namespace scan = ormek_top::shield_scan;

const std::string kSeedHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// The fake node on a free port; stopped with the test.
class FakeNode {
 public:
  FakeNode() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl(ORMEK_API_FAKENODE, ORMEK_API_FAKENODE, "0", "600000", ("--v7-pool=" + kSeedHex).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[256];
    // The first line names the address once the server listens.
    if (out && std::fgets(line, sizeof line, out)) {
      const std::string l(line);
      const size_t at = l.find("http://");
      if (at != std::string::npos) base_ = l.substr(at, l.find_last_not_of("\r\n") + 1 - at);
    }
    if (out) std::fclose(out);
  }
  ~FakeNode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // a stand-in: nothing of its state matters
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

TEST(ShieldFakeNode, CycleFindsTheSeededNotesThroughTheRealRoutes) {
  FakeNode node;
  ASSERT_FALSE(node.base().empty());
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(120);
  o.max_body = scan::kMaxBodyBytes;
  auto client = vesk_http_client::Client::create(o);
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

}  // namespace
