#include "ormek_top_host/share_miner.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "stand_in.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_top;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

TEST(ShareMiner, DifficultySetting) {
  struct Case {
    const char* v;
    uint32_t want;
  };
  const Case cases[] = {{"-5", 12}, {"4294967296", 12}, {"x", 12}, {"+16", 16}, {"0", 0}, {"4294967295", 4294967295u}};
  ::unsetenv("ORMEK_MINE_DIFFICULTY");
  EXPECT_EQ(share_miner::difficulty_setting(), 12u);
  for (const auto& c : cases) {
    ::setenv("ORMEK_MINE_DIFFICULTY", c.v, 1);
    EXPECT_EQ(share_miner::difficulty_setting(), c.want) << c.v;
  }
  ::unsetenv("ORMEK_MINE_DIFFICULTY");
}

TEST(ShareMiner, HeaderBitsNoncesAndTexts) {
  EXPECT_EQ(share_miner::window_header(0), "ormek-g0-0");
  EXPECT_EQ(share_miner::window_header(59), "ormek-g0-1");
  EXPECT_EQ(share_miner::window_header(60), "ormek-g0-2");
  std::array<uint8_t, 32> h{};
  h.fill(0xff);
  EXPECT_TRUE(share_miner::meets(h, 0));
  EXPECT_FALSE(share_miner::meets(h, 1));
  h[0] = 0x00;
  h[1] = 0x1f;  // 8 + 3 leading zero bits
  EXPECT_TRUE(share_miner::meets(h, 11));
  EXPECT_FALSE(share_miner::meets(h, 12));
  std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(share_miner::meets(zero, 256));
  EXPECT_FALSE(share_miner::meets(zero, 257));
  EXPECT_EQ(share_miner::next_request_nonce(0, 1000), 1000u);
  EXPECT_EQ(share_miner::next_request_nonce(1000, 1000), 1001u);
  EXPECT_EQ(share_miner::next_request_nonce(1001, 1000), 1002u);
  EXPECT_EQ(share_miner::signed_text("ab", "ormek-g0-5", 7, 99), "ormek-rpc/v1|mine|ab|ormek-g0-5|7|nonce=99");
  EXPECT_EQ(share_miner::submission_body("ab", "ormek-g0-5", 7, 12, "cd", 99),
            "{\"miner\":\"ab\",\"header\":\"ormek-g0-5\",\"nonce\":7,\"difficulty\":12,\"reward\":50,\"sig\":\"cd\","
            "\"req_nonce\":99}");
}

TEST(ShareMiner, WithoutAKeyItRefuses) {
  std::vector<std::string> lines;
  share_miner::run(std::nullopt, [&](std::string l) { lines.push_back(std::move(l)); }, "http://x", nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("✗ mining disabled: set ORMEK_MINE_SEED=<64-hex wallet seed>.", 0), 0u);
}

TEST(ShareMiner, SignsEachShareOnceAndStops) {
  ASSERT_GE(sodium_init(), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int posts = 0;
  StandIn pool([&](const Seen&) {
    std::lock_guard l(mu);
    ++posts;
    cv.notify_all();
    return posts == 2 ? Scripted{200, "application/json", "{\"ok\":false,\"why\":\"stale\"}"}
                      : Scripted{200, "application/json", "{\"ok\":true,\"new_balance\":1234}"};
  });
  ::setenv("ORMEK_MINE_DIFFICULTY", "4", 1);
  vesk_sqisign::ed25519::Seed seed{};
  seed.fill(3);
  auto key = vesk_sqisign::ed25519::keypair_from_seed(seed);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] {
    share_miner::run(key, [&](std::string l) {
      std::lock_guard g(mu);
      lines.push_back(std::move(l));
    }, pool.base() + "/v1/mine", stop);
  });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return posts >= 3; });
  }
  *stop = true;
  t.join();
  ::unsetenv("ORMEK_MINE_DIFFICULTY");

  const std::string miner = vesk_core::hex_encode(key.public_key);
  std::set<std::pair<std::string, uint64_t>> shares;
  uint64_t last_req = 0;
  for (const auto& s : pool.seen()) {
    auto v = boost::json::parse(s.body).as_object();
    const std::string header(v["header"].as_string());
    const uint64_t nonce = v["nonce"].to_number<uint64_t>();
    const uint64_t req = v["req_nonce"].to_number<uint64_t>();
    EXPECT_EQ(std::string(v["miner"].as_string()), miner);
    EXPECT_EQ(v["difficulty"].to_number<uint64_t>(), 4u);
    EXPECT_TRUE(shares.insert({header, nonce}).second) << "posted twice: " << header << " " << nonce;
    EXPECT_GT(req, last_req);
    last_req = req;
    std::string msg = header;
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>((nonce >> (8 * i)) & 0xff));
    EXPECT_TRUE(share_miner::meets(vesk_blake3::hash(msg), 4));
    const std::string text = share_miner::signed_text(miner, header, nonce, req);
    auto sig = vesk_core::hex_decode(std::string(v["sig"].as_string()));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size(), key.public_key.data()),
              0);
  }
  std::lock_guard g(mu);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "▲ mining → " + pool.base() + "/v1/mine · diff 4 bits · wallet " + miner.substr(0, 8) + "…");
  EXPECT_EQ(lines[1].rfind("✓ share 1 accepted (nonce ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(") · balance 1234"), std::string::npos);
  EXPECT_EQ(lines[2], "✗ share rejected: {\"ok\":false,\"why\":\"stale\"}");
  EXPECT_EQ(lines.back().rfind("▲ mining stopped (", 0), 0u);
}

TEST(ShareMiner, RegistrationNotice) {
  for (const auto& [answer, registered] : std::vector<std::pair<std::string, bool>>{
           {"{\"pk_shield\":\"ab\"}", true}, {"{\"pk_shield\":\"\"}", false}, {"[]", false}, {"nope", false}}) {
    StandIn node([body = answer](const Seen&) { return Scripted{200, "application/json", body}; });
    ::testing::internal::CaptureStdout();
    share_miner::registration_notice(node.base() + "//", "0123456789abcdef");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), share_miner::registration_notice_text(registered, "0123456789abcdef"))
        << answer;
    ASSERT_EQ(node.seen().size(), 1u);
    EXPECT_EQ(node.seen()[0].target, "/v1/shielded/address?wallet=0123456789abcdef");
  }
  EXPECT_EQ(share_miner::registration_notice_text(false, "0123456789abcdef"),
            "  ℹ mining to 01234567… with no ORMEK_MINE_SEED — rewards will be TRANSPARENT. \n    Set "
            "ORMEK_MINE_SEED=<64-hex seed for this wallet> to have them mint as private notes instead.\n");
}

}  // namespace
