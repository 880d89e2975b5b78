// The exchange routes over real HTTP on 127.0.0.1: exact answers, the pool look-up before
// the queue's checks, body refusals by status, aliases and the follower's refusal.
#include <gtest/gtest.h>

#include "ormek_api/dex.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/roots.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::dex {
namespace {

using vesk_core::hex_encode;
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

Hash32 filled(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

struct DexRoutes : ::testing::Test {
  std::FILE* err = std::tmpfile();
  pending::Clock::duration skew{};  // added to the queue's clock
  std::shared_ptr<DexBridge> dex =
      std::make_shared<DexBridge>([this] { return pending::Clock::now() + skew; }, err);
  Hash32 pool_id = filled(0x50);
  std::string pool = hex_encode(pool_id);
  AppState state = [this] {
    AppState s = AppState::with_defaults(nullptr);
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    ormek_state::PoolState p;
    p.token_a = filled(0xA0);
    p.token_b = filled(0xB0);
    p.reserve_a = p.reserve_b = 1000;
    p.fee_bps = 30;
    ledger->set_pool(pool_id, p);
    s.state->store(ledger);
    s.dex = dex;
    s.produces = true;
    return s;
  }();
  test::TestServer server{state};
  vesk_sqisign::ed25519::KeyPair key = vesk_sqisign::ed25519::keypair_from_seed(filled(0x11));
  std::string wallet = hex_encode(key.public_key);

  ~DexRoutes() override { std::fclose(err); }
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  std::string swap_body(std::string_view dir, uint64_t nonce, std::string_view p = {}, std::string from = {}) {
    if (p.empty()) p = pool;
    if (from.empty()) from = wallet;
    return "{\"from\":\"" + from + "\",\"pool\":\"" + std::string(p) + "\",\"dir\":\"" + std::string(dir) +
           "\",\"amount_in\":100,\"min_out\":0,\"sig\":\"" + sign(swap_text(from, p, dir, 100, 0, nonce)) +
           "\",\"req_nonce\":" + std::to_string(nonce) + "}";
  }
  test::HttpResult post(std::string_view path, std::string_view body, std::string_view headers = kJson) {
    return test::http(server.port(), "POST", path, body, headers);
  }
};

std::string refusal(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\",\"ok\":false}"; }

TEST_F(DexRoutes, SwapQueuedAnswerAndTokenByDirection) {
  auto r = post("/v1/swap", swap_body("BtoA", 1));
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(r.has_header("application/json"));
  ASSERT_EQ(dex->pending_len(), 1u);
  auto out = dex->snapshot_for_mint();
  const auto* s = out.at(0).stx.tx.as<ormek_tx::Swap>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->in_token, filled(0xB0));
  EXPECT_EQ(r.body, "{\"note\":\"queued for the next braid block\",\"ok\":true,\"tx_hash\":\"" + hex_encode(out[0].id) +
                        "\"}");
  // The alias, AtoB: the pool's token A.
  auto a = post("/api/v1/swap", swap_body("AtoB", 2));
  EXPECT_EQ(a.status, 200u);
  EXPECT_NE(a.body.find("\"ok\":true"), std::string::npos);
  bool saw_a = false;
  for (const auto& h : dex->snapshot_for_mint()) saw_a |= h.stx.tx.as<ormek_tx::Swap>()->in_token == filled(0xA0);
  EXPECT_TRUE(saw_a);
}

// The id a swap answers with is the one GET /v1/transactions/:hash follows: pending while
// queued, applied once a block carried it, rejected once the queue gave it up.
TEST_F(DexRoutes, TheSwapsIdIsTrackedByTheStatusRoute) {
  // The envelope's data member (the time stamp after it varies).
  auto status_of = [&](const std::string& id) {
    const std::string body = test::http(server.port(), "GET", "/v1/transactions/" + id).body;
    const size_t end = body.rfind(",\"ts\":");
    return end == std::string::npos ? body : body.substr(0, end) + "}";
  };
  auto id_of = [](const std::string& body) {
    const size_t at = body.find("\"tx_hash\":\"");
    return at == std::string::npos ? std::string() : body.substr(at + 11, 64);
  };
  const std::string landed = id_of(post("/v1/swap", swap_body("AtoB", 1)).body);
  ASSERT_EQ(landed.size(), 64u);
  EXPECT_EQ(status_of(landed),
            R"({"ok":true,"data":{"tx_hash":")" + landed +
                R"(","status":"pending","reason":"waiting in the exchange queue for a braid block"}})");
  const auto handed = dex->snapshot_for_mint();
  ASSERT_EQ(handed.size(), 1u);
  dex->confirm_applied(std::vector<Hash32>{handed[0].key});
  EXPECT_EQ(status_of(landed), R"({"ok":true,"data":{"tx_hash":")" + landed + R"(","status":"applied"}})");

  const std::string stale = id_of(post("/v1/swap", swap_body("BtoA", 2)).body);
  ASSERT_EQ(stale.size(), 64u);
  skew = pending::kMaxAge;
  EXPECT_TRUE(dex->snapshot_for_mint().empty());
  EXPECT_EQ(status_of(stale), R"({"ok":true,"data":{"tx_hash":")" + stale +
                                  R"(","status":"rejected","reason":"given up by the exchange queue: no block carried )"
                                  R"(it within 2400 s or 30000 offers"}})");
  // The applied one stays applied; an id no queue saw stays unknown.
  EXPECT_NE(status_of(landed).find(R"("status":"applied")"), std::string::npos);
  EXPECT_NE(status_of(std::string(64, '7')).find(R"("status":"unknown")"), std::string::npos);
}

// The pool is looked up before every check of the queue, and before the direction.
TEST_F(DexRoutes, SwapRefusalsInOrder) {
  const std::string absent = hex_encode(filled(0x51));
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {swap_body("sideways", 1, absent), refusal("no such pool")},
      {swap_body("AtoB", 1, absent, "zz"), refusal("no such pool")},
      {swap_body("AtoB", 1, "0x12"), refusal("pool must be a 64-hex pool id")},
      {swap_body("atob", 1), refusal("dir must be \\\"AtoB\\\" or \\\"BtoA\\\"")},
      {swap_body("AtoB", 1, {}, "zz"), refusal("from must be a 64-hex address")},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/swap", c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  EXPECT_EQ(dex->pending_len(), 0u);
  // The same request twice: the nonce refuses the second.
  const std::string body = swap_body("AtoB", 3);
  EXPECT_EQ(post("/v1/swap", body).status, 200u);
  EXPECT_EQ(post("/v1/swap", body).body,
            refusal("req_nonce must be greater than the last accepted nonce for this wallet"));
  EXPECT_EQ(dex->pending_len(), 1u);
}

TEST_F(DexRoutes, BodyRefusalsByStatus) {
  const std::string ok = swap_body("AtoB", 1);
  auto replace = [&](std::string from, std::string to) {
    std::string b = ok;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {replace("\"amount_in\":100", "\"amount_in\":\"100\""), 400},  // a string
      {replace("\"amount_in\":100", "\"amount_in\":-1"), 400},
      {replace("\"amount_in\":100", "\"amount_in\":1.5"), 400},
      {replace("\"amount_in\":100", "\"amount_in\":1e3"), 400},
      {replace("\"amount_in\":100", "\"amount_in\":0100"), 400},
      {replace("\"amount_in\":100", "\"amount_in\":340282366920938463463374607431768211456"), 400},
      {replace("\"req_nonce\":1", "\"req_nonce\":\"1\""), 422},
      {replace("\"req_nonce\":1", "\"req_nonce\":18446744073709551616"), 422},
      {replace(",\"min_out\":0", ""), 422},  // missing
      {"{\"from\":\"a\",\"from\":\"b\"}", 422},
      {"{", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/v1/swap", c.body).status, c.status) << c.body;
  EXPECT_EQ(post("/v1/swap", ok, "").status, 415u);
  // A 128-bit amount at the top of its range decodes; an unknown member is ignored.
  auto top = replace("\"amount_in\":100", "\"amount_in\":340282366920938463463374607431768211455,\"extra\":[1]");
  auto r = post("/v1/swap", top);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, refusal("signature does not match the sending wallet"));
  EXPECT_EQ(dex->pending_len(), 0u);
}

TEST_F(DexRoutes, DepositAnswersThePoolId) {
  const std::string a = hex_encode(filled(0xB0)), b = "0x" + hex_encode(filled(0xA0));
  const std::string text = lp_deposit_text(wallet, a, b, 10, 20, 30, 1);
  const std::string body = "{\"from\":\"" + wallet + "\",\"token_a\":\"" + a + "\",\"token_b\":\"" + b +
                           "\",\"amt_a\":10,\"amt_b\":20,\"fee_bps\":30,\"sig\":\"" + sign(text) +
                           "\",\"req_nonce\":1}";
  auto r = post("/api/v1/add_liquidity", body);
  ASSERT_EQ(r.status, 200u);
  const auto out = dex->snapshot_for_mint();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(r.body, "{\"note\":\"queued for the next braid block\",\"ok\":true,\"pool\":\"" +
                        hex_encode(ormek_state::derive_pool_id(filled(0xA0), filled(0xB0), 30)) + "\",\"tx_hash\":\"" +
                        hex_encode(out[0].id) + "\"}");
  // fee_bps beyond 16 bits does not fit the type.
  std::string wide = body;
  wide.replace(wide.find("\"fee_bps\":30"), 12, "\"fee_bps\":65536");
  EXPECT_EQ(post("/v1/add_liquidity", wide).status, 422u);
}

// A withdrawal from a pool the ledger does not hold is queued: the ledger decides.
TEST_F(DexRoutes, WithdrawFromAnyPool) {
  const std::string p = hex_encode(filled(0x99));
  const std::string body = "{\"from\":\"" + wallet + "\",\"pool\":\"" + p + "\",\"shares\":250,\"sig\":\"" +
                           sign(lp_withdraw_text(wallet, p, 250, 12)) + "\",\"req_nonce\":12}";
  auto r = post("/v1/remove_liquidity", body);
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"ok\":true,\"tx_hash\":\""), std::string::npos) << r.body;
  EXPECT_EQ(dex->pending_len(), 1u);
}

// A swap that landed, sent again after a restart (a fresh queue and nonce map) or to
// another producer: the ledger copy's registry refuses it, and its nonce stays unused.
TEST_F(DexRoutes, ReplayAfterRestartRefused) {
  const std::string body = swap_body("AtoB", 9);
  auto ledger = std::make_shared<ormek_state::OrmekState>(*state.state->load());
  ledger->set_contract_slot(ormek_state::APPLIED_REGISTRY,
                            signed_requests::request_key(swap_text(wallet, pool, "AtoB", 100, 0, 9)),
                            ormek_state::applied_registry_value(1234));
  state.state->store(ledger);
  EXPECT_EQ(post("/v1/swap", body).body, refusal("already applied at height 1234"));
  EXPECT_EQ(dex->pending_len(), 0u);
  EXPECT_EQ(dex->nonces().last(key.public_key), std::nullopt);
  EXPECT_NE(post("/v1/swap", swap_body("AtoB", 10)).body.find("\"ok\":true"), std::string::npos);
}

TEST(DexFollower, RefusesQueueSubmissions) {
  AppState s = AppState::with_defaults(nullptr);
  auto dex = std::make_shared<DexBridge>();
  s.dex = dex;
  s.produces = false;
  test::TestServer server{s};
  const std::string want = refusal("this node does not produce blocks \u2014 send wallet-signed requests to a producing node");
  const std::string bodies[][2] = {
      {"/v1/swap", "{\"from\":\"a\",\"pool\":\"b\",\"dir\":\"c\",\"amount_in\":1,\"min_out\":0,\"sig\":\"\",\"req_nonce\":1}"},
      {"/v1/add_liquidity", "[\"a\",\"b\",\"c\",1,1,30,\"\",1]"},
      {"/v1/remove_liquidity", "{\"from\":\"a\",\"pool\":\"b\",\"shares\":1,\"sig\":\"\",\"req_nonce\":1}"},
  };
  for (const auto& [path, body] : bodies) {
    auto r = test::http(server.port(), "POST", path, body, kJson);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, want) << path;
  }
  // Body refusals still come first.
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/swap", "{}", kJson).status, 422u);
  EXPECT_EQ(dex->pending_len(), 0u);
}

TEST(DexUnmounted, NoQueueNoRoutes) {
  AppState s = AppState::with_defaults(nullptr);
  s.produces = true;
  test::TestServer server{s};
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/swap", "{}", kJson).status, 404u);
}

}  // namespace
}  // namespace ormek_api::dex
