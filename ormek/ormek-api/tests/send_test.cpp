// The retired native send route and its 188-character answer, the native send queue's
// hand-over, give-up line and confirmations, and to_signed's acting wallet per kind.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/pending_queue.hpp"
#include "ormek_api/send.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::send {
namespace {

using vesk_core::Hash32;
using vesk_core::hex_encode;
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

Hash32 filled(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

const std::string kAnswer =
    "{\"error\":\"ORMEK is privacy-only: transparent sends are retired. Use POST /v1/shield to move value into the "
    "shielded pool, then POST /v1/shielded_send to pay privately, and POST /v1/unshield to exit.\",\"ok\":false,"
    "\"retired_at_height\":0,\"use_instead\":[\"/v1/shield\",\"/v1/shielded_send\",\"/v1/unshield\"]}";

TEST(SendRoute, TheRetiredAnswer) {
  EXPECT_EQ(kRetiredText.size(), 188u);
  EXPECT_EQ(retired_answer_json(), kAnswer);
  AppState s = AppState::with_defaults(nullptr);  // no send queue: the answer needs none
  test::TestServer server{s};
  // A wrong signature and a zero nonce still get the fixed answer.
  const std::string body = "{\"from\":\"x\",\"to\":\"y\",\"amount\":340282366920938463463374607431768211455,"
                           "\"token\":\"t\",\"sig\":\"zz\",\"req_nonce\":0,\"other\":{}}";
  for (std::string_view path : {"/v1/send", "/api/v1/send"}) {
    auto r = test::http(server.port(), "POST", path, body, kJson);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, kAnswer) << path;
    EXPECT_TRUE(r.has_header("application/json"));
  }
  struct Case {
    std::string body;
    unsigned status;
  };
  const Case refused[] = {
      {"{\"from\":\"x\",\"to\":\"y\",\"amount\":\"5\",\"token\":\"t\",\"sig\":\"\",\"req_nonce\":1}", 400},
      {"{\"from\":\"x\",\"to\":\"y\",\"amount\":5,\"token\":\"t\",\"sig\":\"\"}", 422},
      {"{\"from\":\"x\",\"to\":\"y\",\"amount\":5,\"token\":\"t\",\"sig\":\"\",\"req_nonce\":-1}", 422},
      {"[1]", 422},
      {"not json", 400},
  };
  for (const auto& c : refused)
    EXPECT_EQ(test::http(server.port(), "POST", "/v1/send", c.body, kJson).status, c.status) << c.body;
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/send", body).status, 415u);
  // The positional form decodes too.
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/send", "[\"a\",\"b\",1,\"c\",\"d\",2]", kJson).body, kAnswer);
}

ormek_tx::OrmekTx native_send(uint8_t from) {
  ormek_tx::Send s;
  s.from = filled(from);
  s.to = filled(2);
  s.amount = 9;
  return ormek_tx::OrmekTx{s};
}

struct SendQueue : ::testing::Test {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  std::FILE* err = std::tmpfile();
  SendBridge q{[this] { return now; }, err};
  ~SendQueue() override { std::fclose(err); }
};

TEST_F(SendQueue, FreshQueueIsEmpty) {
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  const Hash32 ids[] = {filled(1)};
  q.confirm_applied(ids);
  q.confirm_applied({});
  EXPECT_EQ(q.pending_len(), 0u);
}

TEST_F(SendQueue, EqualSendsUnderTwoKeysAndTheGiveUpLine) {
  ASSERT_TRUE(q.queue(filled(0xA1), native_send(1), filled(1), 3));
  ASSERT_TRUE(q.queue(filled(0xA2), native_send(1), filled(1), 4));
  auto out = q.snapshot_for_mint();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, out[1].id);
  EXPECT_EQ(out[0].stx, to_signed(native_send(1)));
  const Hash32 one[] = {filled(0xA1)};
  q.confirm_applied(one);
  ASSERT_EQ(q.pending_len(), 1u);
  now += std::chrono::seconds(2400);
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  EXPECT_EQ(read_all(err),
            "\u2717 send gave up after 1 attempts / 2400.0s (still not landed \u2014 likely stuck on insufficient "
            "balance) hash=" +
                hex_encode(ormek_tx::OrmekTx::hash(native_send(1))) + " nonce=4\n");
}

TEST_F(SendQueue, RegistriesAtTheHandOver) {
  ormek_state::OrmekState applied, frontier;
  applied.set_contract_slot(ormek_state::APPLIED_REGISTRY, filled(0xA1), ormek_state::applied_registry_value(3));
  frontier.set_contract_slot(ormek_state::APPLIED_REGISTRY, filled(0xA2), ormek_state::applied_registry_value(4));
  ASSERT_TRUE(q.queue(filled(0xA1), native_send(1), filled(1), 1));
  ASSERT_TRUE(q.queue(filled(0xA2), native_send(1), filled(1), 2));
  ASSERT_TRUE(q.queue(filled(0xA3), native_send(3), filled(3), 3));
  auto out = q.snapshot_for_mint(frontier, applied);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, filled(0xA3));
  EXPECT_EQ(q.pending_len(), 2u);
}

// The acting wallet of every kind goes into from_pubkey; kinds without one get zeros.
TEST(ToSigned, ActingWalletPerKind) {
  using namespace ormek_tx;
  const Hash32 W = filled(0x77), Z{};
  auto check = [&](OrmekTx tx, const Hash32& want, const char* what) {
    const OrmekTx copy = tx;
    const SignedTx s = to_signed(std::move(tx));
    EXPECT_EQ(s.from_pubkey, want) << what;
    EXPECT_EQ(s.tx, copy) << what;
    EXPECT_EQ(s.nonce, 0u);
    EXPECT_EQ(s.sig_scheme, SigScheme::Ed25519Hot);
    EXPECT_EQ(uint8_t(s.sig_scheme), 2);
    EXPECT_EQ(s.sig, std::vector<uint8_t>(64, 0));
    EXPECT_TRUE(s.pubkey.empty());
  };
  RegisterShieldedAddress r;
  r.wallet = W;
  check(OrmekTx{r}, W, "RegisterShieldedAddress");
  Shield sh;
  sh.from = W;
  check(OrmekTx{sh}, W, "Shield");
  check(OrmekTx{ShieldedSend{}}, Z, "ShieldedSend");
  Unshield u;
  u.to = W;
  check(OrmekTx{u}, Z, "Unshield");
  check(OrmekTx{Unknown{}}, Z, "Unknown");
  Swap sw;
  sw.from = W;
  check(OrmekTx{sw}, W, "Swap");
  LpDeposit d;
  d.from = W;
  check(OrmekTx{d}, W, "LpDeposit");
  LpWithdraw lw;
  lw.from = W;
  check(OrmekTx{lw}, W, "LpWithdraw");
  UsdsMint m;
  m.from = W;
  check(OrmekTx{m}, W, "UsdsMint");
  UsdsRedeem rd;
  rd.from = W;
  check(OrmekTx{rd}, W, "UsdsRedeem");
  BankExecute be;
  be.executor = W;
  be.from = filled(0x01);
  check(OrmekTx{be}, W, "BankExecute");
  BankPropose bp;
  bp.proposer = W;
  check(OrmekTx{bp}, W, "BankPropose");
  OraclePush op;
  op.authority = W;
  check(OrmekTx{op}, W, "OraclePush");
  WelfareClaim wc;
  wc.citizen = W;
  check(OrmekTx{wc}, W, "WelfareClaim");
  TokenDeploy td;
  td.creator = W;
  check(OrmekTx{td}, W, "TokenDeploy");
  ValidatorLeave vl;
  vl.validator = W;
  check(OrmekTx{vl}, W, "ValidatorLeave");
  MandateClose mc;
  mc.agent = W;
  check(OrmekTx{mc}, W, "MandateClose");
}

}  // namespace
}  // namespace ormek_api::send
