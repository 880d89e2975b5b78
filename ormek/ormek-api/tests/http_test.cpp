// The API over real sockets on 127.0.0.1: routes, answers, refusals, submission and the
// long poll.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ormek_api/height.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "support.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_api {
namespace {

using test::http;

const std::string kW = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The shielded bridge stand-in: a fixed table of outcomes.
class FixedShielded : public ShieldedStatusPort {
 public:
  std::optional<ShieldedStatus> status(const Hash32& id) const override {
    std::lock_guard lock(mu);
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  mutable std::mutex mu;
  std::map<Hash32, ShieldedStatus> table;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend = ormek_narwhal_mempool::MempoolBackend::plain();
  std::shared_ptr<FixedShielded> shielded = std::make_shared<FixedShielded>();
  AppState state = [&] {
    auto s = AppState::with_defaults(mempool_port(backend));
    s.shielded = shielded;
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    ledger->set_balance(*hex32(kW), Hash32{}, (unsigned __int128)1 << 70);
    ledger->native_supply = (unsigned __int128)105'000'000'000'000'000ULL;
    s.state->store(ledger);
    return s;
  }();
  test::TestServer server{state};
  uint16_t port = server.port();
};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST_F(Fixture, RoutingAliasesAndMethodFilters) {
  auto h = http(port, "GET", "/v1/health");
  EXPECT_EQ(h.status, 200u);
  EXPECT_TRUE(contains(h.body, R"({"ok":true,"data":"ormek-api","ts":)")) << h.body;
  EXPECT_TRUE(h.has_header("application/json"));
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  } cases[] = {
      {"GET", "/api/v1/health", 404},        {"GET", "/v1/health/", 404},
      {"POST", "/v1/health", 405},           {"POST", "/api/v1/transactions", 404},
      {"GET", "/api/v1/transactions/zz", 200}, {"GET", "/api/v1/balance?wallet=" , 200},
      {"GET", "/api/v1/supply", 200},        {"GET", "/api/v1/events/status", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(http(port, c.method, c.target).status, c.status) << c.method << c.target;
  auto nf = http(port, "GET", "/nowhere", {}, "Origin: http://elsewhere.example\r\n");
  EXPECT_EQ(nf.status, 404u);
  EXPECT_TRUE(nf.body.empty());
  EXPECT_TRUE(nf.has_header("Access-Control-Allow-Origin: *")) << nf.head;
  auto na = http(port, "POST", "/v1/health");
  EXPECT_TRUE(na.has_header("Allow: GET,HEAD")) << na.head;
}

TEST_F(Fixture, BalanceAnswersAndRefusals) {
  const std::string other = std::string(63, '0') + "1";
  struct Case {
    std::string query;
    unsigned status;
    std::string part;
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `wallet`"},
      {"wallet=" + kW + "&wallet=" + kW, 400, "duplicate field `wallet`"},
      {"wallet=" + kW + "&token=" + other + "&token=" + other, 400, "duplicate field `token`"},
      {"wallet=" + kW, 200, R"("balance":"1180591620717411303424")"},
      {"wallet=0x" + std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"), 200,
       R"({"ok":true,"data":{"wallet":")" + kW + R"(","token":")" + std::string(64, '0') + R"(","balance":")"},
      {"wallet=" + kW + "&token=" + other, 200, R"("balance":"0")"},
      {"wallet=" + kW + "&token=", 200, R"({"ok":false,"error":"token must be 64-hex","ts":)"},
      {"wallet=" + kW + "&token=ORMEK", 200, R"("error":"token must be 64-hex")"},
      {"wallet=zz&token=zz", 200, R"("error":"wallet must be 64-hex")"},
      {"wallet=", 200, R"("error":"wallet must be 64-hex")"},
  };
  for (const auto& c : cases) {
    auto r = http(port, "GET", "/v1/balance?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_TRUE(contains(r.body, c.part)) << c.query << " -> " << r.body;
  }
}

TEST_F(Fixture, SupplyFigures) {
  auto r = http(port, "GET", "/v1/supply?ignored=1");
  EXPECT_TRUE(contains(r.body, R"({"ok":true,"data":{"native_supply":"105000000000000000","max_supply":"210000000000000000","minted_pct":50.0},"ts":)"))
      << r.body;
  state.state->store(std::make_shared<ormek_state::OrmekState>());
  EXPECT_TRUE(contains(http(port, "GET", "/v1/supply").body, R"("native_supply":"0","max_supply":"210000000000000000","minted_pct":0.0})"));
  auto one = std::make_shared<ormek_state::OrmekState>();
  one->native_supply = 1;  // python3: repr(1*100.0/2.1e17)
  state.state->store(one);
  EXPECT_TRUE(contains(http(port, "GET", "/v1/supply").body, R"("minted_pct":4.761904761904762e-16})"));
}

std::string signed_body(const ormek_tx::SignedTx& stx) { return vesk_codec::to_json_string(stx); }

ormek_tx::SignedTx a_send(uint64_t amount, const ormek_tx::Ed25519Wallet& w) {
  ormek_tx::Send s;
  s.from = w.wallet_id;
  s.to[0] = 9;
  s.amount = amount;
  s.fee = 1;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx{s}, w.seed, w.public_key);
}

TEST_F(Fixture, SubmitVerifiesQueuesRefusesAndNeverRequeuesApplied) {
  auto w = ormek_tx::ed25519_keygen();
  auto stx = a_send(5, w);
  std::string id = hex_lower(ormek_tx::OrmekTx::hash(stx.tx));
  const std::string json = "Content-Type: application/json\r\n";

  auto first = http(port, "POST", "/v1/transactions", signed_body(stx), json);
  EXPECT_TRUE(contains(first.body, R"({"ok":true,"data":{"tx_hash":")" + id +
                                       R"(","accepted":true,"note":"queued for the next braid block"},"ts":)"))
      << first.body;
  auto again = http(port, "POST", "/v1/transactions", signed_body(stx), json);
  EXPECT_TRUE(contains(again.body, R"j("accepted":false,"note":"rejected at mempool ingest (dup / nonce / precheck)")j"))
      << again.body;
  // A waiting transaction says since which final height this node has held it.
  EXPECT_TRUE(contains(http(port, "GET", "/v1/transactions/" + id).body, R"("status":"mempool","first_seen_height":0})"));
  backend->note_final_height(41);
  auto later = a_send(17, w);
  ASSERT_EQ(backend->ingest({later}).accepted, 1u);
  EXPECT_TRUE(contains(http(port, "GET", "/v1/transactions/" + hex_lower(ormek_tx::OrmekTx::hash(later.tx))).body,
                       R"("status":"mempool","first_seen_height":41})"));

  auto forged = a_send(6, w);
  forged.sig[0] ^= 1;
  auto bad = http(port, "POST", "/v1/transactions", signed_body(forged), json);
  EXPECT_TRUE(contains(bad.body, R"({"ok":false,"error":"signature invalid: SignatureInvalid","ts":)")) << bad.body;
  auto short_key = a_send(7, w);
  short_key.pubkey.pop_back();
  EXPECT_TRUE(contains(http(port, "POST", "/v1/transactions", signed_body(short_key), json).body,
                       "signature invalid: PubKeyLengthMismatch { scheme: Ed25519Hot, expected: 32, got: 31 }"));

  // Applied in the ledger copy: refused before the mempool, status "applied".
  auto applied = a_send(8, w);
  Hash32 applied_id = ormek_tx::OrmekTx::hash(applied.tx);
  auto ledger = std::make_shared<ormek_state::OrmekState>(*state.state->load());
  ledger->set_contract_slot(ormek_state::APPLIED_REGISTRY, applied_id, ormek_state::applied_registry_value(98));
  state.state->store(ledger);
  auto replay = http(port, "POST", "/v1/transactions", signed_body(applied), json);
  EXPECT_TRUE(contains(replay.body, R"("accepted":false,"note":"already applied at height 98")")) << replay.body;
  EXPECT_FALSE(backend->contains(applied_id));
  EXPECT_TRUE(contains(http(port, "GET", "/v1/transactions/" + hex_lower(applied_id)).body, R"("status":"applied"})"));
}

TEST_F(Fixture, SubmitBodyRefusals) {
  struct Case {
    std::string body, headers;
    unsigned status;
    std::string part;
  } cases[] = {
      {"{}", "", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"tx\":", "Content-Type: application/json\r\n", 400, "Failed to parse the request body as JSON: "},
      {"{\"nonce\":1}", "Content-Type: application/json\r\n", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto r = http(port, "POST", "/v1/transactions", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(contains(r.body, c.part)) << r.body;
    EXPECT_TRUE(r.has_header("text/plain; charset=utf-8"));
  }
}

TEST_F(Fixture, StatusWordsAndEchoedSegment) {
  Hash32 queued{}, frontier{}, rejected{};
  queued[0] = 1;
  frontier[0] = 2;
  rejected[0] = 3;
  shielded->table[queued] = {ShieldedStatus::Kind::Queued, 2, 1, false, ""};
  shielded->table[frontier] = {ShieldedStatus::Kind::Queued, 3, 0, true, ""};
  shielded->table[rejected] = {ShieldedStatus::Kind::Rejected, 0, 0, false, "given up after 3 attempts"};
  struct Case {
    std::string seg;
    std::string part;
  } cases[] = {
      {hex_lower(queued), R"j("status":"pending","reason":"offered to 2 candidate(s), 1 permanent refusal(s)"})j"},
      {hex_lower(frontier),
       R"j("reason":"in a candidate block on the DAG frontier, awaiting finality (offered to 3 candidate(s), 0 permanent refusal(s))"})j"},
      {hex_lower(rejected), R"("status":"rejected","reason":"given up after 3 attempts"})"},
      {"0x" + std::string(64, 'F'), R"({"tx_hash":"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","status":"unknown"})"},
      {std::string(63, 'a'), R"({"ok":false,"error":"hash must be 64-hex","ts":)"},
      {std::string(65, 'a'), R"("error":"hash must be 64-hex")"},
  };
  for (const auto& c : cases) EXPECT_TRUE(contains(http(port, "GET", "/v1/transactions/" + c.seg).body, c.part)) << c.seg;
}

TEST_F(Fixture, WaitAnswersAtOnceTimesOutOrWakesOnTheOutcome) {
  Hash32 id{};
  id[5] = 5;
  const std::string path = "/v1/transactions/0x" + hex_lower(id) + "/wait";
  auto now = http(port, "GET", path + "?timeout_ms=0");
  EXPECT_TRUE(contains(now.body, R"({"tx_hash":")" + hex_lower(id) + R"(","status":"unknown","terminal":false,"waited_ms":)"))
      << now.body;
  EXPECT_FALSE(contains(now.body, "certified_height"));

  state.finality_certificate->store(R"({"height":77})");
  auto timed = http(port, "GET", path + "?timeout_ms=300&other=x");
  EXPECT_TRUE(contains(timed.body, R"("certified_height":77})")) << timed.body;
  auto pos = timed.body.find("\"waited_ms\":");
  EXPECT_GE(std::stoul(timed.body.substr(pos + 12)), 300u);

  std::thread outcome([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
      std::lock_guard lock(shielded->mu);
      shielded->table[id] = {ShieldedStatus::Kind::Applied, 0, 0, false, ""};
    }
    state.events->tx_event(id, "applied", std::nullopt);
  });
  auto woken = http(port, "GET", path + "?timeout_ms=20000");
  outcome.join();
  EXPECT_TRUE(contains(woken.body, R"("status":"applied","terminal":true)")) << woken.body;
  pos = woken.body.find("\"waited_ms\":");
  EXPECT_LT(std::stoul(woken.body.substr(pos + 12)), 10'000u);

  struct Bad {
    const char* query;
    const char* part;
  } bad[] = {{"timeout_ms=abc", "invalid digit found in string"},
             {"timeout_ms=-5", "invalid digit found in string"},
             {"timeout_ms=1&timeout_ms=2", "duplicate field `timeout_ms`"}};
  for (const auto& b : bad) {
    auto r = http(port, "GET", path + "?" + b.query);
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(contains(r.body, std::string("Failed to deserialize query string: ") + b.part)) << r.body;
  }
}

TEST_F(Fixture, IntegrityHeightsTable) {
  struct Case {
    uint64_t applied;
    std::optional<std::string> cert;
    std::string part;
  } cases[] = {
      {height::UNSET, std::nullopt,
       R"({"applied_height":null,"caveat":")"},
      {height::UNSET, R"({"height":100})", R"("finalized_height":100,"height":null,)"},
      {98, R"({"height":100})", R"("roots_are_finalized_state":false,)"},
      {98, R"({"height":100})", R"("unapplied_finalized_gap":2})"},
      {98, R"({"height":95})", R"("roots_are_finalized_state":true,)"},
      {98, R"({"height":95})", R"("unapplied_finalized_gap":0})"},
      {98, R"({"height":"97","certificate":{"height":96}})", R"("finalized_height":96,)"},
      {98, R"({"height":-1})", R"("finalized_height":null,)"},
      {98, std::nullopt, R"("ok":true,"roots":{"contract_state_root":")"},
      {height::UNSET, std::nullopt, R"("shielded_pool_root_in_header":null,"ts_ms":)"},
      {height::UNSET, std::nullopt, R"("unapplied_finalized_gap":null})"},
  };
  for (const auto& c : cases) {
    height::set(c.applied);
    state.finality_certificate = std::make_shared<JsonSlot>();
    if (c.cert) state.finality_certificate->store(*c.cert);
    test::TestServer local(state);
    auto r = http(local.port(), "GET", "/api/v1/integrity?x=1");
    EXPECT_TRUE(contains(r.body, c.part)) << c.part << "\n" << r.body;
  }
  height::set(98);
  auto r = http(port, "GET", "/v1/integrity");
  EXPECT_TRUE(contains(r.body, R"("native_supply":"105000000000000000","ok":true)")) << r.body;
  EXPECT_TRUE(contains(r.body, R"("shielded":{"anchor":")")) << r.body;
  EXPECT_TRUE(contains(r.body, R"(","notes":0,"nullifiers":0},"shielded_pool_root_activation_height":0,"shielded_pool_root_in_header":true,)")) << r.body;
  EXPECT_TRUE(contains(r.body, "SINGLE mismatch is inconclusive \xE2\x80\x94 re-sample")) << r.body;
}

TEST_F(Fixture, EventsStatusCounters) {
  auto r = http(port, "GET", "/v1/events/status");
  EXPECT_TRUE(contains(r.body, R"({"ok":true,"data":{"subscribers":0,"published":0,"webhooks":0,"bus_capacity":4096,"wait_max_ms":25000},"ts":)"))
      << r.body;
}

}  // namespace
}  // namespace ormek_api

namespace ormek_api {
namespace {

TEST(PythonClient, EnvelopeRefusalAndEventStreams) {
  auto s = AppState::with_defaults(nullptr);
  Hash32 w{};
  w.fill(0xc4);
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->set_balance(w, Hash32{}, 900);
  s.state->store(ledger);
  vesk_http::Options opt;
  opt.keep_alive = std::chrono::milliseconds(300);
  test::TestServer server(s, opt);
  std::string cmd = "python3 " ORMEK_TEST_DIR "/python_client_check.py " + std::to_string(server.port()) + " " +
                    hex_lower(w) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  std::atomic<bool> ready{false}, done{false};
  std::thread publisher([&] {
    while (!done) {
      if (ready) s.events->publish(events::Event::tip(1, now_ms()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  while (std::fgets(line, sizeof line, p)) {
    out += line;
    if (std::string_view(line) == "ready\n") ready = true;
  }
  done = true;
  publisher.join();
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ormek_api
