// The stablecoin bridge's six routes over real HTTP on 127.0.0.1: answers byte for byte,
// the server's rejections of malformed bodies and queries, the /api/v1 aliases, the
// follower's refusal, the feed after a lock lands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::usds_bridge {
namespace {

namespace fs = std::filesystem;
using vesk_core::hex_encode;
constexpr std::string_view kJson = "Content-Type: application/json\r\n";
constexpr std::string_view kDest = "0x00112233445566778899aabbccddeeff00112233";

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

struct Wallet {
  explicit Wallet(uint8_t seed) : key(vesk_sqisign::ed25519::keypair_from_seed(filled(seed))) {}
  vesk_sqisign::ed25519::KeyPair key;
  std::string hex() const { return hex_encode(key.public_key); }
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

// Whether `body` is the success envelope around `data`: {"ok":true,"data":DATA,"ts":N}.
bool envelope_of(const std::string& body, const std::string& data) {
  const std::string head = "{\"ok\":true,\"data\":" + data + ",\"ts\":";
  if (!body.starts_with(head) || !body.ends_with("}") || body.size() < head.size() + 2) return false;
  const std::string ts = body.substr(head.size(), body.size() - head.size() - 1);
  return ts.find_first_not_of("0123456789") == std::string::npos;
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string b4() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "b4";
  return s;
}

class UsdsBridgeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ormek-usds-routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }
  void start(std::optional<Hash32> admin_wallet, std::optional<Hash32> relayer_wallet, bool produces = true) {
    server.reset();
    state = AppState::with_defaults(nullptr);
    auto b = UsdsBridgeBridge::open(dir, UsdsBridgeSettings{admin_wallet, relayer_wallet});
    ASSERT_TRUE(b.ok()) << b.error();
    bridge = *b;
    state.usds_bridge = bridge;
    state.produces = produces;
    server = std::make_unique<test::TestServer>(state);
  }
  void start() { start(admin.key.public_key, relayer.key.public_key); }

  test::HttpResult post(std::string_view path, std::string_view body, std::string_view headers = kJson) {
    return test::http(server->port(), "POST", path, body, headers);
  }
  test::HttpResult get(std::string_view target) { return test::http(server->port(), "GET", target); }

  std::string lock_body(u128 amount, uint64_t nonce, std::string extra = "") {
    const std::string sig = alice.sign(lock_message(alice.hex(), amount, kDest, nonce));
    return "{\"from\":\"" + alice.hex() + "\",\"amount\":" + u128_decimal(amount) + ",\"dest_polygon_address\":\"" +
           std::string(kDest) + "\",\"sig\":\"" + sig + "\",\"req_nonce\":" + std::to_string(nonce) + extra + "}";
  }
  std::string pause_body(bool p, uint64_t nonce) {
    return std::string("{\"admin\":\"") + admin.hex() + "\",\"paused\":" + (p ? "true" : "false") + ",\"sig\":\"" +
           admin.sign(pause_message(p, nonce)) + "\",\"req_nonce\":" + std::to_string(nonce) + "}";
  }

  fs::path dir;
  AppState state;
  std::shared_ptr<UsdsBridgeBridge> bridge;
  std::unique_ptr<test::TestServer> server;
  Wallet alice{0x11}, relayer{0x22}, admin{0x33}, bob{0x44};
};

TEST_F(UsdsBridgeRoutes, LockAnswersAndTheFeedListsIt) {
  start();
  auto r = post("/v1/usds_bridge/lock", lock_body(5, 1));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.has_header("application/json")) << r.head;
  const auto rec = bridge->locks_since(0, nullptr);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(r.body, "{\"lock_id\":1,\"note\":\"queued for the next braid block \u2014 the relayer mints on Polygon once "
                    "this settles\",\"ok\":true,\"tx_hash\":\"" +
                        rec[0].tx_hash + "\",\"vault\":\"" + b4() + "\"}");

  auto feed = get("/v1/usds_bridge/locks");
  ASSERT_EQ(feed.status, 200u);
  const std::string want_rec = "{\"id\":1,\"from\":\"" + alice.hex() + "\",\"amount\":5,\"dest_polygon_address\":\"" +
                               std::string(kDest) + "\",\"tx_hash\":\"" + rec[0].tx_hash +
                               "\",\"ts_ms\":" + std::to_string(rec[0].ts_ms) + ",\"settled\":false}";
  EXPECT_TRUE(envelope_of(feed.body, "[" + want_rec + "]")) << feed.body;

  // Once the lock's key is in the ledger copy's registry, it reads settled.
  auto ledger = std::make_shared<ormek_state::OrmekState>(*state.state->load());
  ledger->set_contract_slot(ormek_state::APPLIED_REGISTRY,
                            signed_requests::request_key(lock_message(alice.hex(), 5, kDest, 1)),
                            ormek_state::applied_registry_value(2));
  state.state->store(ledger);
  EXPECT_NE(get("/api/v1/usds_bridge/locks").body.find("\"settled\":true}]"), std::string::npos);
  // The same request again: refused with the height, on the alias too.
  EXPECT_EQ(post("/api/v1/usds_bridge/lock", lock_body(5, 1)).body,
            "{\"error\":\"already applied at height 2\",\"ok\":false}");
  EXPECT_TRUE(envelope_of(get("/v1/usds_bridge/locks?since=1").body, "[]"));
  EXPECT_EQ(get("/v1/usds_bridge/locks?since=18446744073709551615").status, 200u);
}

TEST_F(UsdsBridgeRoutes, MalformedBodiesAndQueriesGetTheServersRejections) {
  start();
  const std::string sig = alice.sign(lock_message(alice.hex(), 5, kDest, 1));
  const std::string head = "{\"from\":\"" + alice.hex() + "\",\"dest_polygon_address\":\"" + std::string(kDest) +
                           "\",\"sig\":\"" + sig + "\",";
  struct Case {
    std::string body;
    unsigned status;
    std::string_view prefix;
  } cases[] = {
      {head + "\"amount\":\"5\",\"req_nonce\":1}", 400, "Failed to parse the request body as JSON: "},
      {head + "\"amount\":-5,\"req_nonce\":1}", 400, "Failed to parse the request body as JSON: "},
      {head + "\"amount\":5.5,\"req_nonce\":1}", 400, "Failed to parse the request body as JSON: "},
      {head + "\"amount\":340282366920938463463374607431768211456,\"req_nonce\":1}", 400,
       "Failed to parse the request body as JSON: "},
      {head + "\"amount\":5,\"req_nonce\":\"1\"}", 422, "Failed to deserialize the JSON body into the target type: "},
      {head + "\"amount\":5}", 422, "Failed to deserialize the JSON body into the target type: "},
      {head + "\"amount\":5,\"amount\":5,\"req_nonce\":1}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/usds_bridge/lock", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
  }
  EXPECT_EQ(post("/v1/usds_bridge/lock", lock_body(5, 1), "Content-Type: text/plain\r\n").status, 415u);
  // An extra member is ignored; the array form is the fields in order.
  EXPECT_NE(post("/v1/usds_bridge/lock", lock_body(5, 1, ",\"memo\":\"hi\"")).body.find("\"lock_id\":1,"),
            std::string::npos);
  const std::string sig2 = alice.sign(lock_message(alice.hex(), 6, kDest, 2));
  auto arr = post("/v1/usds_bridge/lock",
                  "[\"" + alice.hex() + "\",6,\"" + std::string(kDest) + "\",\"" + sig2 + "\",2]");
  EXPECT_NE(arr.body.find("\"lock_id\":2,"), std::string::npos) << arr.body;
  // A pause body without its nonce, and paused given as text.
  EXPECT_EQ(post("/v1/usds_bridge/pause", "{\"admin\":\"" + admin.hex() + "\",\"paused\":true,\"sig\":\"00\"}").status,
            422u);
  EXPECT_EQ(post("/v1/usds_bridge/pause",
                 "{\"admin\":\"" + admin.hex() + "\",\"paused\":\"true\",\"sig\":\"00\",\"req_nonce\":1}")
                .status,
            422u);

  struct Query {
    std::string target;
    unsigned status;
    std::string body;
  } queries[] = {
      {"/v1/usds_bridge/locks?since=abc", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/v1/usds_bridge/locks?since=1&since=2", 400, "Failed to deserialize query string: duplicate field `since`"},
      {"/v1/usds_bridge/locks?since=18446744073709551616", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& q : queries) {
    auto r = get(q.target);
    EXPECT_EQ(r.status, q.status) << q.target;
    EXPECT_EQ(r.body, q.body) << q.target;
  }
  auto other = get("/v1/usds_bridge/locks?since=1&x=9");
  EXPECT_EQ(other.status, 200u);
  EXPECT_NE(other.body.find("\"data\":[{\"id\":2,"), std::string::npos) << other.body;
}

TEST_F(UsdsBridgeRoutes, RefusalsUnlockStatusAndAdministration) {
  start(admin.key.public_key, std::nullopt);
  EXPECT_EQ(post("/v1/usds_bridge/lock", lock_body(5, 1)).body,
            "{\"error\":\"USDS bridge has no relayer configured yet \u2014 locking would deposit into a vault nobody "
            "can mint against\",\"ok\":false}");
  auto status = get("/v1/usds_bridge/status");
  EXPECT_TRUE(envelope_of(status.body, "{\"vault\":\"" + b4() + "\",\"vault_balance\":\"0\",\"relayer\":null,\"admin\":\"" +
                                          admin.hex() + "\",\"paused\":false,\"lock_count\":0,\"relayer_source\":\"environment\"}"))
      << status.body;

  // Rotate: the answer repeats the text as sent.
  std::string upper = "0x" + relayer.hex();
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  const std::string rot = "{\"admin\":\"" + admin.hex() + "\",\"new_relayer\":\"" + upper + "\",\"sig\":\"" +
                          admin.sign(rotate_message(upper, 1)) + "\",\"req_nonce\":1}";
  EXPECT_EQ(post("/api/v1/usds_bridge/rotate_relayer", rot).body, "{\"ok\":true,\"relayer\":\"" + upper + "\"}");
  EXPECT_EQ(post("/v1/usds_bridge/rotate_relayer", rot).body,
            "{\"error\":\"req_nonce must be greater than the last accepted nonce for this wallet\",\"ok\":false}");
  EXPECT_EQ(post("/v1/usds_bridge/pause", pause_body(true, 2)).body, "{\"ok\":true,\"paused\":true}");
  EXPECT_EQ(post("/api/v1/usds_bridge/pause", pause_body(true, 3)).body, "{\"ok\":true,\"paused\":true}");
  EXPECT_NE(get("/api/v1/usds_bridge/status").body.find("\"relayer\":\"" + relayer.hex() + "\",\"admin\":\"" +
                                                         admin.hex() + "\",\"paused\":true,"),
            std::string::npos);
  EXPECT_EQ(post("/v1/usds_bridge/pause", pause_body(false, 4)).body, "{\"ok\":true,\"paused\":false}");

  // Unlock: accepted, then the same burn in upper case refused.
  auto unlock_body = [&](std::string burn, uint64_t nonce) {
    return "{\"relayer\":\"" + relayer.hex() + "\",\"to\":\"" + bob.hex() + "\",\"amount\":7,\"polygon_burn_tx\":\"" +
           burn + "\",\"sig\":\"" + relayer.sign(unlock_message(bob.hex(), 7, burn, nonce)) +
           "\",\"req_nonce\":" + std::to_string(nonce) + "}";
  };
  auto u = post("/v1/usds_bridge/unlock", unlock_body("0xabc123" + std::string(58, '0'), 1));
  const std::string_view u_head = "{\"note\":\"queued for the next braid block\",\"ok\":true,\"tx_hash\":\"";
  ASSERT_TRUE(u.body.starts_with(u_head) && u.body.ends_with("\"}")) << u.body;
  EXPECT_TRUE(lower_hex64(std::string_view(u.body).substr(u_head.size(), u.body.size() - u_head.size() - 2)))
      << u.body;
  EXPECT_EQ(post("/api/v1/usds_bridge/unlock", unlock_body("0xABC123" + std::string(58, '0'), 2)).body,
            "{\"error\":\"this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock\",\"ok\":false}");
}

TEST_F(UsdsBridgeRoutes, AFollowerRefusesSubmissionsButServesTheRest) {
  start(admin.key.public_key, relayer.key.public_key, false);
  const std::string text =
      "{\"error\":\"this node does not produce blocks \u2014 send wallet-signed requests to a producing node\",\"ok\":false}";
  EXPECT_EQ(post("/v1/usds_bridge/lock", lock_body(5, 1)).body, text);
  EXPECT_EQ(post("/v1/usds_bridge/unlock", "{\"relayer\":\"a\",\"to\":\"b\",\"amount\":1,\"polygon_burn_tx\":\"c\","
                                           "\"sig\":\"d\",\"req_nonce\":1}")
                .body,
            text);
  EXPECT_EQ(bridge->lock_count(), 0u);
  EXPECT_EQ(post("/v1/usds_bridge/pause", pause_body(true, 1)).body, "{\"ok\":true,\"paused\":true}");
  EXPECT_EQ(get("/v1/usds_bridge/status").status, 200u);
}

TEST_F(UsdsBridgeRoutes, UnmountedWithoutTheBridge) {
  state = AppState::with_defaults(nullptr);
  server = std::make_unique<test::TestServer>(state);
  EXPECT_EQ(get("/v1/usds_bridge/status").status, 404u);
  EXPECT_EQ(post("/v1/usds_bridge/lock", "{}").status, 404u);
}

}  // namespace
}  // namespace ormek_api::usds_bridge
