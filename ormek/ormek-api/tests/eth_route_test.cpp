// GET /v1/eth/usdc through the API server: the query, the chain checked before the
// address, the bare answers, and the bound on reads in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "eth_stub.hpp"
#include "ormek_api/eth.hpp"
#include "support.hpp"

namespace ormek_api::eth {
namespace {

using test::RpcStub;

const std::string kAddr = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";

class RpcUrlEnv {
 public:
  explicit RpcUrlEnv(const std::string& value) {
    if (const char* v = std::getenv("ETH_RPC_URL")) saved_ = v;
    ::setenv("ETH_RPC_URL", value.c_str(), 1);
  }
  ~RpcUrlEnv() { saved_ ? (void)::setenv("ETH_RPC_URL", saved_->c_str(), 1) : (void)::unsetenv("ETH_RPC_URL"); }

 private:
  std::optional<std::string> saved_;
};

RpcStub::ReplyFn ethereum_node(std::string result_word) {
  return [result_word](const std::string& body) -> std::optional<RpcStub::Reply> {
    if (body.find("eth_chainId") != std::string::npos) return RpcStub::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"};
    return RpcStub::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":")" + result_word + "\"}"};
  };
}

class EthRoute : public ::testing::Test {
 protected:
  void SetUp() override { forget_chain_ids_for_tests(); }
  AppState state_ = AppState::with_defaults(nullptr);
  test::TestServer server_{state_};
  test::HttpResult get(const std::string& target) { return test::http(server_.port(), "GET", target); }
};

TEST_F(EthRoute, AnswersTheBalanceOnBothPaths) {
  RpcStub s(ethereum_node("0x" + std::string(58, '0') + "12d687"));
  RpcUrlEnv env(s.url());
  for (const char* path : {"/v1/eth/usdc", "/api/v1/eth/usdc"}) {
    auto r = get(std::string(path) + "?address=" + kAddr + "&chain=%20ETH%20&other=x");
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_TRUE(r.has_header("application/json")) << r.head;
    EXPECT_EQ(r.body,
              R"({"balance":"1.234567","balance_raw":"1234567","chain":"ethereum","decimals":6,"ok":true,"symbol":"USDC"})");
  }
  // The address went out lower-cased in the call data.
  auto bodies = s.bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("abcdef0123456789abcdef0123456789abcdef01"), std::string::npos) << bodies.back();
}

TEST_F(EthRoute, RefusalsInOrder) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"address=zz&chain=bsc", 200, R"({"error":"unsupported chain \"bsc\" — try \"ethereum\" or \"polygon\"","ok":false})"},
      {"address=" + kAddr + "&chain=%20Bsc", 200,
       R"({"error":"unsupported chain \" Bsc\" — try \"ethereum\" or \"polygon\"","ok":false})"},
      {"address=0X" + kAddr.substr(2), 200,
       R"x({"error":"address must be a 20-byte hex EVM address (0x + 40 hex chars)","ok":false})x"},
      {"chain=eth", 400, "Failed to deserialize query string: missing field `address`"},
      {"address=" + kAddr + "&address=" + kAddr, 400, "Failed to deserialize query string: duplicate field `address`"},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/eth/usdc?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(EthRoute, NinthReadInFlightIsRefused) {
  RpcStub silent([](const std::string&) { return std::nullopt; });
  RpcUrlEnv env(silent.url());
  std::vector<std::future<test::HttpResult>> held;
  for (std::size_t i = 0; i < kMaxReadsInFlight; ++i)
    held.push_back(std::async(std::launch::async, [this] { return get("/v1/eth/usdc?address=" + kAddr); }));
  silent.wait_held(kMaxReadsInFlight);
  EXPECT_EQ(reads_in_flight(), kMaxReadsInFlight);
  auto refused = get("/v1/eth/usdc?address=" + kAddr);
  EXPECT_EQ(refused.body, R"({"error":"too many balance reads in flight — try again","ok":false})");
  silent.release();
  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.body.rfind(R"({"error":"every configured RPC endpoint failed; last error: http://127.0.0.1:)", 0), 0u)
        << r.body;
  }
  EXPECT_EQ(reads_in_flight(), 0u);
}

}  // namespace
}  // namespace ormek_api::eth
