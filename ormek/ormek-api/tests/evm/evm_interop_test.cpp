// The balance reader against real EVM nodes: ganache at chain ids 1 and 137 with the
// solc-js-compiled 6-decimal token at both USDC addresses, a chain-1 node without it,
// a dead port, and stand-ins of ours in front of a good node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "chains.hpp"
#include "eth_stub.hpp"
#include "ormek_api/eth.hpp"
#include "support.hpp"

namespace ormek_api::eth {
namespace {

using test::EvmChains;
using test::RpcStub;

class EvmInterop : public ::testing::Test {
 protected:
  // A failure here fails every test in SetUp: gtest would skip them, and CTest would show
  // a skip where the chains did not start.
  static void SetUpTestSuite() {
    try {
      chains_ = new EvmChains();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete chains_;
    chains_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(chains_, nullptr) << "the EVM chains did not start: " << start_error_;
    forget_chain_ids_for_tests();
  }

  static Endpoint at(uint16_t port, const std::string& path = "") { return {EvmChains::url(port) + path, true, {}}; }
  static Endpoint eth() { return at(chains_->ethereum_port); }
  static Endpoint polygon() { return at(chains_->polygon_port); }
  static std::string failed(uint16_t port, const std::string& error) {
    return "every configured RPC endpoint failed; last error: " + EvmChains::url(port) + ": " + error;
  }
  static EvmChains* chains_;
  static inline std::string start_error_;
};
EvmChains* EvmInterop::chains_ = nullptr;

TEST_F(EvmInterop, BalancesOnBothChains) {
  const u128 max = ~u128(0);
  struct Case {
    std::string holder;
    u128 raw;
    std::string text;
  } cases[] = {
      {chains_->exact, 1'234'567, "1.234567"},
      {chains_->max128, max, "340282366920938463463374607431768.211455"},
      {chains_->unset, 0, "0.000000"},
  };
  for (const auto& [chain, ep] : {std::pair{kEthereum, eth()}, std::pair{kPolygon, polygon()}}) {
    for (const auto& c : cases) {
      auto r = usdc_balance_raw_with(c.holder, chain, {ep});
      ASSERT_TRUE(r.ok()) << chain.name() << " " << c.holder << ": " << r.error();
      EXPECT_TRUE(*r == c.raw) << chain.name() << " " << c.holder;
      EXPECT_EQ(format_balance(*r), c.text);
    }
  }
}

TEST_F(EvmInterop, FailuresOfOneEndpoint) {
  const std::string overflow = "balance overflows u128 or isn't hex: number too large to fit in target type";
  // Above 2^128 - 1: that endpoint fails, the next one is asked.
  auto over = usdc_balance_raw_with(chains_->over128, kEthereum, {eth()});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), failed(chains_->ethereum_port, overflow));
  // No code at the token address: "0x" is not a balance of 0.
  auto bare = usdc_balance_raw_with(chains_->exact, kEthereum, {at(chains_->bare_port)});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), failed(chains_->bare_port, std::string(kNotOneWordText)));
  auto then_good = usdc_balance_raw_with(chains_->exact, kEthereum, {at(chains_->bare_port), eth()});
  ASSERT_TRUE(then_good.ok()) << then_good.error();
  EXPECT_TRUE(*then_good == 1'234'567);
  // A reverting balanceOf is the node's RPC error.
  auto revert = usdc_balance_raw_with(chains_->blocked, kPolygon, {polygon()});
  ASSERT_FALSE(revert.ok());
  EXPECT_EQ(revert.error().rfind(failed(chains_->polygon_port, "RPC error: {"), 0), 0u) << revert.error();
  EXPECT_NE(revert.error().find("holder is blocked"), std::string::npos) << revert.error();
  // Wrong chain, both ways.
  auto wrong = usdc_balance_raw_with(chains_->exact, kPolygon, {eth()});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), failed(chains_->ethereum_port, "endpoint serves chain 1, not polygon"));
  auto wrong2 = usdc_balance_raw_with(chains_->exact, kEthereum, {polygon()});
  ASSERT_FALSE(wrong2.ok());
  EXPECT_EQ(wrong2.error(), failed(chains_->polygon_port, "endpoint serves chain 137, not ethereum"));
  // A dead endpoint first, then the node.
  Endpoint dead{"http://127.0.0.1:1", true, {}};
  auto after_dead = usdc_balance_raw_with(chains_->exact, kPolygon, {dead, polygon()});
  ASSERT_TRUE(after_dead.ok()) << after_dead.error();
  EXPECT_TRUE(*after_dead == 1'234'567);
  auto only_dead = usdc_balance_raw_with(chains_->exact, kPolygon, {dead});
  ASSERT_FALSE(only_dead.ok());
  EXPECT_EQ(only_dead.error().rfind(failed(1, "request failed: "), 0), 0u) << only_dead.error();
}

TEST_F(EvmInterop, SecretsHidden) {
  const std::string key = "s3cretKEY42";
  // The node answers 404 off its root path, and serves chain 1 when Polygon is asked.
  for (Chain chain : {kEthereum, kPolygon}) {
    Endpoint keyed{"http://user:pa55@127.0.0.1:" + std::to_string(chains_->ethereum_port) + "/v2/" + key + "?k=" + key,
                   true, key};
    Endpoint dead{"http://127.0.0.1:1/v2/" + key, true, key};
    for (const auto& eps : {std::vector<Endpoint>{keyed}, std::vector<Endpoint>{keyed, dead}}) {
      auto r = usdc_balance_raw_with(chains_->exact, chain, eps);
      ASSERT_FALSE(r.ok());
      for (const char* s : {"s3cretKEY42", "pa55", "user", "/v2"})
        EXPECT_EQ(r.error().find(s), std::string::npos) << s << " in " << r.error();
    }
  }
  // Through the route: ETH_RPC_URL with a key in its path and user information.
  std::string url = "http://user:pa55@127.0.0.1:" + std::to_string(chains_->ethereum_port) + "/v2/" + key;
  ::setenv("ETH_RPC_URL", url.c_str(), 1);
  AppState state = AppState::with_defaults(nullptr);
  test::TestServer server(state);
  auto r = test::http(server.port(), "GET", "/v1/eth/usdc?address=" + chains_->exact);
  ::unsetenv("ETH_RPC_URL");
  EXPECT_EQ(r.body, R"({"error":"every configured RPC endpoint failed; last error: http://127.0.0.1:)" +
                        std::to_string(chains_->ethereum_port) + R"(: request failed: HTTP status 404","ok":false})");
  EXPECT_EQ(r.body.find(key), std::string::npos);
}

TEST_F(EvmInterop, RouteAnswersFromTheNode) {
  ::setenv("ETH_RPC_URL", EvmChains::url(chains_->ethereum_port).c_str(), 1);
  AppState state = AppState::with_defaults(nullptr);
  test::TestServer server(state);
  auto r = test::http(server.port(), "GET", "/v1/eth/usdc?chain=mainnet&address=" + chains_->exact);
  ::unsetenv("ETH_RPC_URL");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"balance":"1.234567","balance_raw":"1234567","chain":"ethereum","decimals":6,"ok":true,"symbol":"USDC"})");
}

TEST_F(EvmInterop, StandInsInFrontOfTheNode) {
  auto chain_then = [](RpcStub::Reply call) {
    return [call](const std::string& body) -> std::optional<RpcStub::Reply> {
      if (body.find("eth_chainId") != std::string::npos) return RpcStub::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"};
      return call;
    };
  };
  const std::string word = "0x" + std::string(63, '0') + "7";
  struct Case {
    const char* name;
    RpcStub::ReplyFn fn;
    std::string error;  // a prefix of the stand-in's own failure
  } cases[] = {
      {"non-JSON", chain_then({200, "Bad Gateway"}), "response not JSON: Failed to read JSON: "},
      {"id 2", chain_then({200, R"({"jsonrpc":"2.0","id":2,"result":")" + word + "\"}"}), std::string(kNotOneWordText)},
      {"65 KiB", chain_then({200, R"({"jsonrpc":"2.0","id":1,"result":")" + word + "\"}" + std::string(65 << 10, ' ')}),
       "request failed: answer body longer than the cap (65536 bytes)"},
      {"silent", [](const std::string&) { return std::optional<RpcStub::Reply>(); }, "request failed: "},
  };
  ReadLimits limits{std::chrono::milliseconds(500), std::chrono::milliseconds(20'000)};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_chain_ids_for_tests();
    RpcStub stub(c.fn);
    Endpoint s{stub.url(), true, {}};
    auto alone = usdc_balance_raw_with(chains_->exact, kEthereum, {s}, limits);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().rfind(failed(stub.port(), c.error), 0), 0u) << alone.error();
    auto then_node = usdc_balance_raw_with(chains_->exact, kEthereum, {s, eth()}, limits);
    ASSERT_TRUE(then_node.ok()) << then_node.error();
    EXPECT_TRUE(*then_node == 1'234'567);
    stub.release();
  }
}

}  // namespace
}  // namespace ormek_api::eth
