// The stablecoin routes over HTTP on 127.0.0.1: answers byte for byte, the transfer's dry
// run before the signature, decoding rejections, the alias, the follower's refusal and
// the current height the dry run uses.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/height.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_state/ledger.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::usds {
namespace {

using vesk_core::hex_encode;
namespace ed = vesk_sqisign::ed25519;
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

std::string dec(u128 v) { return signed_requests::dec(v); }

struct UsdsRoutes : ::testing::Test {
  // The applied height is process-wide: start from "nothing applied", whatever ran before.
  UsdsRoutes() { height::APPLIED.store(height::UNSET); }
  std::FILE* err = std::tmpfile();
  std::shared_ptr<UsdsBridge> queue = std::make_shared<UsdsBridge>(pending::Clock::now, err);
  ed::KeyPair key = ed::keypair_from_seed(filled(0x31));
  std::string wallet = hex_encode(key.public_key);
  std::string rich = hex_encode(ed::keypair_from_seed(filled(0x32)).public_key);
  ed::KeyPair rich_key = ed::keypair_from_seed(filled(0x32));
  std::string dest = hex_encode(filled(0x44));
  std::shared_ptr<ormek_state::OrmekState> ledger = [this] {
    auto l = std::make_shared<ormek_state::OrmekState>();
    l->set_balance(rich_key.public_key, USDS_TOKEN_ID, 1'000);
    return l;
  }();
  AppState state = [this] {
    AppState s = AppState::with_defaults(nullptr);
    s.state->store(ledger);
    s.usds = queue;
    s.produces = true;
    return s;
  }();
  test::TestServer server{state};
  ~UsdsRoutes() override { std::fclose(err); }

  static std::string sign_with(const ed::KeyPair& k, std::string_view text) {
    return hex_encode(ed::sign(k, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  test::HttpResult post(std::string_view path, std::string_view body, std::string_view headers = kJson) {
    return test::http(server.port(), "POST", path, body, headers);
  }
  std::string mint_body(u128 amount, uint64_t nonce, std::string sig = {}) const {
    if (sig.empty()) sig = sign_with(key, mint_message(wallet, amount, nonce));
    return R"({"from":")" + wallet + R"(","ormek_amount":)" + dec(amount) + R"(,"sig":")" + sig +
           R"(","req_nonce":)" + std::to_string(nonce) + "}";
  }
  std::string transfer_body(const ed::KeyPair& k, const std::string& from, const std::string& to, u128 amount,
                            uint64_t nonce, std::string sig = {}) const {
    if (sig.empty()) sig = sign_with(k, transfer_message(from, to, amount, nonce));
    return R"({"from":")" + from + R"(","to":")" + to + R"(","amount":)" + dec(amount) + R"(,"sig":")" + sig +
           R"(","req_nonce":)" + std::to_string(nonce) + "}";
  }
  static std::string accepted(const ormek_tx::OrmekTx& tx) {
    return R"({"note":"queued for the next braid block","ok":true,"tx_hash":")" + hex_lower(ormek_tx::OrmekTx::hash(tx)) +
           R"("})";
  }
  static std::string refused(std::string_view text) { return R"({"error":")" + std::string(text) + R"(","ok":false})"; }
};

TEST_F(UsdsRoutes, MintAndRedeemAreQueued) {
  auto r = post("/v1/usds/mint", mint_body(100, 1));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.has_header("application/json"));
  EXPECT_EQ(r.body, accepted(ormek_tx::UsdsMint{key.public_key, 100, 0}));
  // The ledger is not asked: this wallet holds nothing and still gets queued.
  const std::string body = R"({"from":")" + wallet + R"(","usds_amount":5,"sig":")" +
                           sign_with(key, redeem_message(wallet, 5, 2)) + R"(","req_nonce":2})";
  EXPECT_EQ(post("/v1/usds/redeem", body).body, accepted(ormek_tx::UsdsRedeem{key.public_key, 5, 0}));
  EXPECT_EQ(queue->pending_len(), 2u);
  // The same body again: its nonce is spent.
  EXPECT_EQ(post("/v1/usds/mint", mint_body(100, 1)).body,
            refused("req_nonce must be greater than the last accepted nonce for this wallet"));
}

TEST_F(UsdsRoutes, AmountsAreJsonNumbers) {
  auto zero = post("/v1/usds/mint", mint_body(0, 1));
  EXPECT_EQ(zero.status, 200u);
  EXPECT_EQ(zero.body, refused("amount must be > 0"));
  const std::string base = R"({"from":")" + wallet + R"(","ormek_amount":)";
  const std::string tail = R"(,"sig":")" + std::string(128, '0') + R"(","req_nonce":1})";
  auto quoted = post("/v1/usds/mint", base + "\"100\"" + tail);
  EXPECT_EQ(quoted.status, 400u);
  EXPECT_EQ(quoted.body.rfind("Failed to parse the request body as JSON: ormek_amount: ", 0), 0u) << quoted.body;
  // A negative amount: the amount codec reads it as a number out of range, a syntax fault.
  auto negative = post("/v1/usds/mint", base + "-5" + tail);
  EXPECT_EQ(negative.status, 400u);
  EXPECT_EQ(negative.body.rfind("Failed to parse the request body as JSON: ormek_amount: number out of range at line 1", 0),
            0u)
      << negative.body;
  auto nonce_big = post("/v1/usds/mint", base + "100" + R"(,"sig":"00","req_nonce":18446744073709551616})");
  EXPECT_EQ(nonce_big.status, 422u);
  EXPECT_EQ(post("/v1/usds/mint", base + "100" + tail).body, refused("signature does not match the sending wallet"));
  auto no_type = post("/v1/usds/mint", mint_body(1, 1), "");
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  // The positional form.
  const std::string array = "[\"" + wallet + "\",7,\"" + sign_with(key, mint_message(wallet, 7, 3)) + "\",3]";
  EXPECT_EQ(post("/v1/usds/mint", array).body, accepted(ormek_tx::UsdsMint{key.public_key, 7, 0}));
}

TEST_F(UsdsRoutes, TransferIsDryRunBeforeTheSignature) {
  // An unfunded sender with a malformed signature: the ledger's refusal, with the height.
  auto poor = post("/v1/usds/transfer", transfer_body(key, wallet, dest, 10, 1, "zz"));
  EXPECT_EQ(poor.status, 200u);
  EXPECT_NE(poor.body.find(R"(","height":0,"ok":false})"), std::string::npos) << poor.body;
  EXPECT_EQ(poor.body.rfind(R"({"error":")", 0), 0u);
  // A funded sender with the malformed signature: the signature's text.
  EXPECT_EQ(post("/v1/usds/transfer", transfer_body(rich_key, rich, dest, 10, 1, "zz")).body,
            refused("sig must be 128 hex chars (64 bytes)"));
  EXPECT_EQ(post("/v1/usds/transfer", transfer_body(rich_key, rich, dest, 10, 1)).body,
            accepted(ormek_tx::Send{rich_key.public_key, filled(0x44), 10, USDS_TOKEN_ID, 0}));
  // A receiver of 63 digits is not dry-run.
  EXPECT_EQ(post("/v1/usds/transfer", transfer_body(key, wallet, dest.substr(1), 10, 2)).body,
            refused("to must be a 64-hex address"));
  EXPECT_EQ(post("/v1/usds/transfer", transfer_body(key, "zz", "yy", 10, 2)).body,
            refused("from must be a 64-hex address"));
}

TEST_F(UsdsRoutes, ADryRunRefusalKeepsTheNonce) {
  const std::string body = transfer_body(key, wallet, dest, 10, 4);
  EXPECT_NE(post("/v1/usds/transfer", body).body.find("\"height\":0"), std::string::npos);
  auto funded = std::make_shared<ormek_state::OrmekState>(*ledger);
  funded->set_balance(key.public_key, USDS_TOKEN_ID, 10);
  state.state->store(funded);
  EXPECT_EQ(post("/v1/usds/transfer", body).body,
            accepted(ormek_tx::Send{key.public_key, filled(0x44), 10, USDS_TOKEN_ID, 0}));
}

TEST_F(UsdsRoutes, TheDryRunHeightIsTheMiningTipElseTheAppliedHeight) {
  const std::string body = transfer_body(key, wallet, dest, 10, 1);
  height::set(17);
  EXPECT_NE(post("/v1/usds/transfer", body).body.find("\"height\":17,"), std::string::npos);
  auto miners = std::make_shared<mining::MiningBridge>();
  miners->publish_tip(321, filled(7));
  AppState with_tip = state;
  with_tip.mining = miners;
  EXPECT_EQ(current_height(with_tip), 321u);
  EXPECT_NE(transfer_answer(with_tip, UsdsTransferRequest{wallet, dest, 10, "zz", 1}).find("\"height\":321,"),
            std::string::npos);
  height::APPLIED.store(height::UNSET);
  EXPECT_EQ(current_height(state), 0u);
}

TEST_F(UsdsRoutes, TheAliasAnswersAlike) {
  EXPECT_EQ(post("/api/v1/usds/mint", mint_body(3, 1)).body, accepted(ormek_tx::UsdsMint{key.public_key, 3, 0}));
  EXPECT_EQ(post("/api/v1/usds/transfer", transfer_body(key, wallet, dest.substr(2), 1, 2)).body,
            refused("to must be a 64-hex address"));
}

TEST_F(UsdsRoutes, AFollowerRefusesSubmissions) {
  AppState follower = state;
  follower.produces = false;
  test::TestServer other{follower};
  const std::string want = refused(kNotProducingText);
  EXPECT_EQ(test::http(other.port(), "POST", "/v1/usds/mint", mint_body(3, 1), kJson).body, want);
  EXPECT_EQ(test::http(other.port(), "POST", "/v1/usds/transfer", transfer_body(key, wallet, dest, 10, 1), kJson).body,
            want);
  EXPECT_EQ(queue->pending_len(), 0u);
}

}  // namespace
}  // namespace ormek_api::usds
