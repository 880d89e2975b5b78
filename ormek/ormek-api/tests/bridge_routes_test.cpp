// The native bridge's routes over HTTP: answer shapes and key orders, body and query
// rejections before the bridge, the follower's refusal, status and feed envelopes.
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "support.hpp"

namespace ormek_api::bridge {
namespace {

using namespace test;
using ormek_api::test::http;
using ormek_api::test::TestServer;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";
const std::string kDest = "0x" + std::string(40, 'c');
const std::string kVaultHex = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "b2";
  return s;
}();

class BridgeRoutes : public ::testing::Test {
 protected:
  Wallet admin{1}, relayer{2}, user{3}, other{4};
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
  std::shared_ptr<BridgeBridge> bridge = std::make_shared<BridgeBridge>(admin.pk, relayer.pk);
  AppState state = [&] {
    AppState s = AppState::with_defaults(nullptr);
    bridge->set_vault(vault);
    s.bridge = bridge;
    s.produces = true;
    return s;
  }();
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);

  ormek_api::test::HttpResult post(std::string_view path, const std::string& body, std::string_view headers = kJson) {
    return http(server->port(), "POST", path, body, headers);
  }
  ormek_api::test::HttpResult get(std::string_view target) { return http(server->port(), "GET", target); }
};

TEST_F(BridgeRoutes, PrepareThenLockAnswerTheirObjects) {
  auto p = post("/v1/bridge/lock/prepare", R"({"amount":258})");
  ASSERT_EQ(p.status, 200u);
  const std::string sign_format =
      "ormek-rpc/v1|bridge_lock_shielded|{from}|{amount}|{dest}|{amount0}|{cm0}|...|nonce={req_nonce}";
  std::string want = R"({"lock_id":1,"note":"sign the message over these parts IN ORDER, then POST /v1/bridge/lock","ok":true,"parts":[)";
  const auto& issued = vault->issued.at(1);
  for (size_t i = 0; i < issued.size(); ++i)
    want += std::string(i ? "," : "") + R"({"amount":")" + dec(issued[i].value) + R"(","cm":")" + issued[i].cm + "\"}";
  want += R"(],"sign_message_format":")" + sign_format + "\"}";
  EXPECT_EQ(p.body, want);
  std::vector<u128> values;
  for (const auto& x : issued) values.push_back(x.value);
  EXPECT_EQ(values, (std::vector<u128>{200, 50, 5, 2, 1}));

  std::vector<std::pair<u128, std::string>> parts;
  std::string parts_json;
  for (const auto& x : issued) {
    parts.emplace_back(x.value, x.cm);
    parts_json += std::string(parts_json.empty() ? "" : ",") + "[" + dec(x.value) + ",\"" + x.cm + "\"]";
  }
  const std::string sig = user.sign(lock_text(user.hex(), 258, kDest, parts, 1));
  auto l = post("/v1/bridge/lock", R"({"from":")" + user.hex() + R"(","amount":258,"dest_polygon_address":")" + kDest +
                                       R"(","sig":")" + sig + R"(","req_nonce":1,"lock_id":1,"extra":[1],"parts":[)" +
                                       parts_json + "]}");
  ASSERT_EQ(l.status, 200u);
  const auto rec = bridge->locks_since(0, nullptr).at(0);
  std::string hashes;
  for (const auto& h : rec.part_tx_hashes) hashes += std::string(hashes.empty() ? "" : ",") + "\"" + h + "\"";
  EXPECT_EQ(l.body, R"({"lock_id":1,"note":"queued for the next braid block — the relayer mints on Polygon once every part settles","ok":true,"part_tx_hashes":[)" +
                        hashes + R"(],"tx_hash":")" + rec.tx_hash + R"(","vault":")" + kVaultHex + "\"}");

  // The feed: the envelope, amount a bare number, settled false.
  auto feed = get("/v1/bridge/locks");
  ASSERT_EQ(feed.status, 200u);
  EXPECT_EQ(feed.body.rfind(R"({"ok":true,"data":[{"id":1,"from":")" + user.hex() + R"(","amount":258,)", 0), 0u)
      << feed.body;
  EXPECT_NE(feed.body.find(R"("settled":false}],"ts":)"), std::string::npos);
  EXPECT_EQ(get("/v1/bridge/locks?since=1").body.rfind(R"({"ok":true,"data":[],"ts":)", 0), 0u);
  EXPECT_EQ(get("/v1/bridge/locks?since=18446744073709551615").body.rfind(R"({"ok":true,"data":[],"ts":)", 0), 0u);
  EXPECT_EQ(get("/v1/bridge/locks?since=0&x=1").body.rfind(R"({"ok":true,"data":[{"id":1)", 0), 0u);
}

TEST_F(BridgeRoutes, BodiesThatDoNotDecodeNeverReachTheBridge) {
  struct Case {
    const char* path;
    std::string body;
    std::string_view headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // A 128-bit amount is read as a number token: anything else is not a number (400).
      {"/v1/bridge/lock/prepare", R"({"amount":"100"})", kJson, 400},
      {"/v1/bridge/lock/prepare", R"({"amount":-1})", kJson, 400},
      {"/v1/bridge/lock/prepare", R"({"amount":1,"amount":2})", kJson, 422},
      {"/v1/bridge/lock/prepare", R"({"amount":1})", "Content-Type: text/plain\r\n", 415},
      {"/v1/bridge/lock/prepare", R"({"amount":)", kJson, 400},
      {"/v1/bridge/lock", R"({"from":"a","amount":"100","dest_polygon_address":"d","sig":"s","req_nonce":1})", kJson, 400},
      {"/v1/bridge/lock", R"({"from":"a","amount":1,"dest_polygon_address":"d","sig":"s","req_nonce":1,"parts":[[1]]})", kJson, 422},
      {"/v1/bridge/unlock", R"({"relayer":"a","to":"b","amount":1.5,"polygon_burn_tx":"x","sig":"s","req_nonce":1})", kJson, 400},
      {"/v1/bridge/pause", R"({"admin":"a","paused":"true","sig":"s","req_nonce":1})", kJson, 422},
      {"/v1/bridge/pause", R"({"admin":"a","paused":true,"sig":"s"})", kJson, 422},
      {"/v1/bridge/rotate_relayer", R"({"admin":"a","new_relayer":"b","sig":"s","req_nonce":-3})", kJson, 422},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body.find("\"ok\""), std::string::npos) << r.body;
  }
  // No lock id was taken by the refused prepares.
  EXPECT_EQ(post("/v1/bridge/lock/prepare", R"({"amount":1})").body.rfind(R"({"lock_id":1,)", 0), 0u);
}

TEST_F(BridgeRoutes, RefusalsAreStatus200Objects) {
  auto r = post("/v1/bridge/lock/prepare", R"({"amount":0})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"error":"amount must be > 0","ok":false})");
  // Without lock_id and parts the body decodes as lock 0, which was never prepared.
  r = post("/v1/bridge/lock", R"({"from":")" + user.hex() + R"(","amount":5,"dest_polygon_address":")" + kDest +
                                  R"(","sig":"00","req_nonce":1})");
  EXPECT_EQ(r.body, R"({"error":"no prepared lock with this id — POST /v1/bridge/lock/prepare first to obtain the note commitments to sign","ok":false})");
  // The array form holds the values in declared order.
  r = post("/v1/bridge/lock", R"([")" + user.hex() + R"(",5,")" + kDest + R"(","00",1])");
  EXPECT_EQ(r.body.rfind(R"({"error":"no prepared lock with this id)", 0), 0u) << r.body;
}

TEST_F(BridgeRoutes, UnlockAnswersItsPartsAndAFollowerRefusesQueueRoutes) {
  vault->notes = {{0, 5}, {1, 2}};
  const std::string to = other.hex();
  const std::string burn = tx64("0xb0");
  const std::string sig = relayer.sign(unlock_text(to, 7, burn, 1));
  const std::string body = R"({"relayer":")" + relayer.hex() + R"(","to":")" + to +
                           R"(","amount":7,"polygon_burn_tx":")" + burn + R"(","sig":")" + sig + R"(","req_nonce":1})";
  auto r = post("/v1/bridge/unlock", body);
  ASSERT_EQ(r.status, 200u);
  const auto handed = bridge->snapshot_for_mint(ormek_state::OrmekState{}, ormek_state::OrmekState{});
  ASSERT_EQ(handed.size(), 2u);
  std::string first, second;
  for (const auto& h : handed) (h.key == burn_part_key(normalize_burn(burn), 0) ? first : second) = hex_lower(h.id);
  EXPECT_EQ(r.body, R"({"note":"queued for the next braid block","ok":true,"part_tx_hashes":[")" + first + "\",\"" +
                        second + R"("],"tx_hash":")" + first + "\"}");

  state.produces = false;
  TestServer follower(state);
  auto f = http(follower.port(), "POST", "/v1/bridge/unlock", body, kJson);
  EXPECT_EQ(f.body, R"({"error":"this node does not produce blocks — send wallet-signed requests to a producing node","ok":false})");
  f = http(follower.port(), "POST", "/v1/bridge/lock",
           R"({"from":"a","amount":1,"dest_polygon_address":"d","sig":"s","req_nonce":1})", kJson);
  EXPECT_NE(f.body.find("this node does not produce blocks"), std::string::npos);
}

TEST_F(BridgeRoutes, PauseRotateAndStatus) {
  auto st = get("/v1/bridge/status");
  EXPECT_EQ(st.body.rfind(R"({"ok":true,"data":{"vault":")" + kVaultHex +
                              R"(","vault_balance":"0","vault_note_balance":"0","relayer":")" + relayer.hex() +
                              R"(","admin":")" + admin.hex() +
                              R"(","paused":false,"lock_count":0,"relayer_source":"environment"},"ts":)",
                          0),
            0u)
      << st.body;
  const std::string psig = admin.sign("ormek-rpc/v1|bridge_pause|true|nonce=7");
  auto p = post("/v1/bridge/pause", R"({"admin":")" + admin.hex() + R"(","paused":true,"sig":")" + psig +
                                        R"(","req_nonce":7,"note":"extra"})");
  EXPECT_EQ(p.body, R"({"ok":true,"paused":true})");
  const std::string nr = "0x" + std::string(64, 'A');
  const std::string rsig = admin.sign("ormek-rpc/v1|bridge_rotate_relayer|" + nr + "|nonce=7");
  auto r = post("/v1/bridge/rotate_relayer",
                R"({"admin":")" + admin.hex() + R"(","new_relayer":")" + nr + R"(","sig":")" + rsig + R"(","req_nonce":7})");
  EXPECT_EQ(r.body, R"({"error":"req_nonce must be greater than the last accepted nonce for this wallet","ok":false})");
  const std::string rsig8 = admin.sign("ormek-rpc/v1|bridge_rotate_relayer|" + nr + "|nonce=8");
  r = post("/v1/bridge/rotate_relayer",
           R"({"admin":")" + admin.hex() + R"(","new_relayer":")" + nr + R"(","sig":")" + rsig8 + R"(","req_nonce":8})");
  EXPECT_EQ(r.body, R"({"ok":true,"relayer":")" + nr + "\"}");
  EXPECT_NE(get("/v1/bridge/status").body.find(R"("relayer":")" + std::string(64, 'a') + R"(","admin":")"),
            std::string::npos);
  // The relayer and the pause are now the admin's.
  EXPECT_NE(get("/v1/bridge/status").body.find(R"("paused":true,"lock_count":0,"relayer_source":"file"})"),
            std::string::npos);

  // Without admin, relayer or vault: nulls.
  AppState bare = AppState::with_defaults(nullptr);
  bare.bridge = std::make_shared<BridgeBridge>(std::nullopt, std::nullopt);
  TestServer s2(bare);
  EXPECT_EQ(http(s2.port(), "GET", "/v1/bridge/status").body.rfind(
                R"({"ok":true,"data":{"vault":")" + kVaultHex +
                    R"(","vault_balance":"0","vault_note_balance":null,"relayer":null,"admin":null,"paused":false,"lock_count":0,"relayer_source":"environment"},"ts":)",
                0),
            0u);
}

TEST_F(BridgeRoutes, FeedQueriesAndTheMissingAliases) {
  const std::string p = "Failed to deserialize query string: ";
  auto a = get("/v1/bridge/locks?since=abc");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, p + "invalid digit found in string");
  auto d = get("/v1/bridge/locks?since=1&since=2");
  EXPECT_EQ(d.status, 400u);
  EXPECT_EQ(d.body, p + "duplicate field `since`");
  for (const char* path : {"/api/v1/bridge/locks", "/api/v1/bridge/status"})
    EXPECT_NE(get(path).body.rfind(R"({"ok":true)", 0), 0u) << path;
}

}  // namespace
}  // namespace ormek_api::bridge
