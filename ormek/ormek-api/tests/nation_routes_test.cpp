// The nation routes over a fixture ledger: check order, answers and their key orders,
// body refusals, the pass-through submission, and the four reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ormek_api/envelope.hpp"
#include "ormek_api/handlers.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "support.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::nation {
namespace {

namespace ed = vesk_sqisign::ed25519;
namespace talus = ormek_vm::contracts::talus_cover;
using vesk_http::Request;
using vesk_http::Response;

// A signing identity whose public key doubles as its wallet id, so one value serves as signer,
// ledger key and, in hex, as the text put into requests.
struct Key {
  ed::KeyPair kp;
  Hash32 wallet{};
  std::string hex;
  // Signs the message bytes as they stand and returns the signature as hex, 128 characters for the
  // 64 bytes of an ed25519 signature. The message must match what the route rebuilds from the
  // request, character for character.
  std::string sign(std::string_view msg) const {
    const auto s = ed::sign(kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    return vesk_core::hex_encode(s);
  }
};

// Derives the pair from a seed of 32 equal bytes, so the same `b` gives the same wallet on each
// run and expected transaction ids can be recomputed. Different bytes give the fixture its
// separate parties.
Key key(uint8_t b) {
  ed::Seed seed{};
  seed.fill(b);
  Key k;
  k.kp = ed::keypair_from_seed(seed);
  k.wallet = k.kp.public_key;
  k.hex = vesk_core::hex_encode(k.wallet);
  return k;
}

// A well-formed 32-byte hex field made of one digit. h64('c') decodes to 32 bytes of 0xCC, which
// is why tests compare it with filled(0xCC). Dropping or adding one character gives the off-by-one
// lengths 63 and 65.
std::string h64(char c) { return std::string(64, c); }
// 32 bytes of `b` as hex, written out independently of hex_lower.
std::string hex_of(uint8_t b) {
  const char d[] = "0123456789abcdef";
  std::string t;
  // The high nibble goes first: 0x4B appends d[4] and d[11], so the result is "4b" repeated 32
  // times, 64 characters in all.
  for (int i = 0; i < 32; ++i) t += {d[b >> 4], d[b & 15]};
  return t;
}

// Stands in for the node's mempool in the pass-through tests. It stores nothing; a test sees
// whether a route got as far as submission from `calls`, and picks the outcome through `admit`.
class FakeMempool final : public MempoolPort {
 public:
  // Counts calls, not transactions, and admits the whole batch or none of it. A return of 0 is
  // what the pass-through route reports as a rejection at ingest.
  uint64_t ingest(std::vector<ormek_tx::SignedTx> txs) override {
    calls += 1;
    return admit ? txs.size() : 0;
  }
  // Nothing is reported as waiting here, so a "pending" status in these tests has to come from the
  // nation bridge.
  bool contains(const Hash32&) const override { return false; }
  int calls = 0;
  bool admit = true;
};

// Contract ids under which the tests plant state by wallet: an attestation hash under kCitizens
// and the height of the last claim under kClaims.
constexpr Hash32 kCitizens = ormek_oracle::filled(0x0B);
constexpr Hash32 kClaims = ormek_oracle::filled(0x77);
constexpr uint64_t kTip = 1000;

// Sets the JSON content type because a POST without it is answered 415, as the server test shows.
// Handlers called directly thus see the same request a proper client would send.
Request post(std::string body) {
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}
// The query is passed without its leading question mark, for example "wallet=" followed by the
// hex.
Request get(std::string query) {
  Request r;
  r.method = "GET";
  r.query = std::move(query);
  return r;
}

// "data" of an envelope answer.
std::string data_of(const Response& r) {
  // Cuts out the text between the two markers, leaving the trailing "ts" out so that answers can
  // be compared whole. The end is searched from the back, so a "ts" key inside the data would not
  // cut it short. The 8 is the length of the first marker, and an answer without both markers
  // gives an empty string.
  const std::string& b = r.body;
  const auto at = b.find(",\"data\":");
  const auto ts = b.rfind(",\"ts\":");
  if (at == std::string::npos || ts == std::string::npos) return "";
  return b.substr(at + 8, ts - at - 8);
}

// Shared setting for the route tests: a block-producing node at tip 1000 with a fresh bridge, a
// funded treasury, a recent oracle price and alice as the one attested citizen. Bob stands for the
// outsider and master for the authority.
class NationRoutes : public ::testing::Test {
 protected:
  Key master = key(2), alice = key(1), bob = key(3);
  std::shared_ptr<FakeMempool> mempool = std::make_shared<FakeMempool>();
  // Built from `mempool`, so it must stay declared after it: members are initialised in
  // declaration order, and the reverse would pass an empty pointer.
  AppState s = AppState::with_defaults(mempool);
  // The working copy that tests edit. Routes read the snapshot held in `s.state`, so a change here
  // has no effect on them until install() is called.
  ormek_state::OrmekState ledger;

  NationRoutes() {
    s.mining = std::make_shared<mining::MiningBridge>();
    s.mining->publish_tip(kTip, Hash32{});
    s.nation = std::make_shared<NationBridge>();
    // Makes the node a producer. With false the wallet routes answer with the follower text once
    // the form checks have passed.
    s.produces = true;
    ledger.master_wallet = master.wallet;
    ledger.set_balance(master.wallet, ormek_state::NATIVE, 1'000'000);
    // 2^80, which the status test expects back as 1208925819614629174706176. It is too large for
    // 64 bits, so it also exercises the decimal string form of amounts.
    ledger.set_balance(ormek_bank::welfare::WELFARE_TREASURY, ormek_state::NATIVE, u128(1) << 80);
    // The price carries eight decimals, so 100'000'000 is 1 dollar. It is stamped one block behind
    // the tip, at 999, which the status route reports as fresh.
    ledger.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT,
                             ormek_oracle::u128_slot(100'000'000));
    ledger.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT,
                             ormek_oracle::u64_slot(kTip - 1));
    // Alice alone is attested. Bob has no slot here, and tests rely on that to get the ledger's
    // refusal.
    ledger.set_contract_slot(kCitizens, alice.wallet, ormek_oracle::filled(0xAA));
    install();
  }
  // Publishes a full copy as a new object. Later edits to `ledger` therefore do not leak into a
  // snapshot already handed to the routes, and a test must install again after changing it.
  void install() { s.state->store(std::make_shared<ormek_state::OrmekState>(ledger)); }

  // Builds a claim signed by `k` unless a signature is given. An empty `sig` means "sign it
  // properly", so a test that wants a bad signature has to pass a non-empty one.
  std::string claim_body(const Key& k, uint64_t nonce, std::optional<uint64_t> fee = std::nullopt,
                         std::string sig = "") {
    // A missing fee is signed as 0 while the key is left out of the body, so an accepted answer
    // also proves that the route reads an absent fee as 0.
    const std::string msg = claim_message(k.hex, fee.value_or(0), nonce);
    if (sig.empty()) sig = k.sign(msg);
    std::string b = "{\"wallet\":\"" + k.hex + "\",";
    if (fee) b += "\"fee\":" + std::to_string(*fee) + ",";
    return b + "\"sig\":\"" + sig + "\",\"req_nonce\":" + std::to_string(nonce) + "}";
  }
  // The flat refusal, with its keys in the order error, ok. The text is inserted unescaped, so a
  // caller whose text holds quotes must write their JSON escapes itself.
  std::string refusal(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\",\"ok\":false}"; }
  // The flat acceptance, with its keys in the order note, ok, txid. `id` is the hash of the
  // transaction the route is expected to build from the request.
  std::string accepted(const Hash32& id) {
    return "{\"note\":\"queued for the next braid block\",\"ok\":true,\"txid\":\"" + hex_lower(id) + "\"}";
  }
  std::string gauge_body(const Key& k, std::string_view feed, std::string_view value, std::string_view attest,
                         uint32_t date = 20260102, uint64_t nonce = 1) {
    std::string sig(128, '0');
    // The signed message holds the parsed number, so a value that does not parse cannot be signed
    // and keeps the 128 zeros. Such a request has to be refused before its signature matters. The
    // fee is signed as 0 and omitted from the body.
    if (auto v = parse_value_e6(value)) sig = k.sign(gauge_push_message(k.hex, feed, *v, date, attest, 0, nonce));
    return "{\"authority\":\"" + k.hex + "\",\"feed\":\"" + std::string(feed) + "\",\"value_e6\":\"" +
           std::string(value) + "\",\"reading_date\":" + std::to_string(date) + ",\"attest_blake3\":\"" +
           std::string(attest) + "\",\"sig\":\"" + sig + "\",\"req_nonce\":" + std::to_string(nonce) + "}";
  }
};

TEST_F(NationRoutes, ClaimIsQueuedOnceAndAnswersInKeyOrder) {
  const Response r = nation_claim_wallet(s, post(claim_body(alice, 1)));
  EXPECT_EQ(r.status, 200u);
  // The id is taken over wallet and fee alone. The request nonce guards the route against repeats
  // but is no part of the transaction.
  EXPECT_EQ(r.body, accepted(ormek_tx::OrmekTx::hash(ormek_tx::WelfareClaim{alice.wallet, 0})));
  EXPECT_EQ(s.nation->pending_len(), 1u);
  // The same nonce again is refused because it must be strictly greater than the last accepted
  // one, and the queue keeps its single entry.
  EXPECT_EQ(nation_claim_wallet(s, post(claim_body(alice, 1))).body,
            refusal("req_nonce must be greater than the last accepted nonce for this wallet"));
  EXPECT_EQ(s.nation->pending_len(), 1u);
  // The claim's id is followed by the status lookup until its block is applied.
  const Hash32 id = ormek_tx::OrmekTx::hash(ormek_tx::WelfareClaim{alice.wallet, 0});
  EXPECT_EQ(tx_status_of(s, id, "c").status, "pending");
  // Plays the block producer's part: take the queued entries, then confirm them by key. The ledger
  // is left unchanged, so the later "applied" answer comes from the bridge's own record.
  const auto handed = s.nation->snapshot_for_mint(ledger, ledger);
  ASSERT_EQ(handed.size(), 1u);
  s.nation->confirm_applied(std::vector<Hash32>{handed[0].key});
  EXPECT_EQ(tx_status_of(s, id, "c").status, "applied");
}

TEST_F(NationRoutes, FormsThenFollowerThenDryRunThenSignature) {
  // Not a citizen, and a bad signature: the ledger's reason wins.
  EXPECT_EQ(nation_claim_wallet(s, post(claim_body(bob, 1, 0, std::string(128, '1')))).body,
            refusal("welfare refused: wallet is not an attested citizen"));
  EXPECT_EQ(s.nation->last_nonce(bob.wallet), std::nullopt);
  // A citizen with a bad signature gets the bridge's code.
  EXPECT_EQ(nation_claim_wallet(s, post(claim_body(alice, 1, 0, "0X" + std::string(128, '1')))).body,
            refusal("sig must be 128 hex chars (64 bytes)"));
  // The "0x" prefix is followed by 63 digits, one short, so this wallet fails the form check.
  EXPECT_EQ(nation_claim_wallet(s, post("{\"wallet\":\"0x" + h64('a').substr(1) + "\",\"sig\":\"\",\"req_nonce\":1}"))
                .body,
            refusal("wallet must be 64-hex"));
  // A follower: the form checks still answer first.
  s.produces = false;
  EXPECT_EQ(nation_claim_wallet(s, post("{\"wallet\":\"x\",\"sig\":\"\",\"req_nonce\":1}")).body,
            refusal("wallet must be 64-hex"));
  // This claim is complete and correctly signed by a citizen, so being a follower is the one
  // reason left to refuse it. It must not be queued either.
  EXPECT_EQ(nation_claim_wallet(s, post(claim_body(alice, 1))).body, refusal(kFollowerText));
  EXPECT_EQ(s.nation->pending_len(), 0u);
}

// Checks the attest route in its order of refusals, then accepts one request. The helper leaves
// out the fee and fixes the nonce at 1, so messages must be signed with fee 0 and nonce 1.
TEST_F(NationRoutes, AttestForms) {
  auto body = [&](std::string_view a, std::string_view c, std::string_view cpr, std::string_view sig) {
    return post("{\"authority\":\"" + std::string(a) + "\",\"citizen\":\"" + std::string(c) + "\",\"cpr_hash\":\"" +
                std::string(cpr) + "\",\"sig\":\"" + std::string(sig) + "\",\"req_nonce\":1}");
  };
  EXPECT_EQ(nation_attest_wallet(s, body("x", "y", h64('c'), "")).body,
            refusal("authority/citizen/cpr_hash must be 64-hex"));
  // Not the master, whatever the signature: the ledger says so.
  const Response not_master = nation_attest_wallet(s, body(bob.hex, alice.hex, h64('c'), std::string(128, '1')));
  // The ledger's wording is not pinned here. The test asks for a refusal that is not about the
  // signature, which is enough to show that authority is judged first.
  EXPECT_NE(not_master.body.find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(not_master.body.find("sig must"), std::string::npos);
  // The message is signed over the authority text exactly as sent, "0x" included, while the
  // transaction id is taken over the decoded bytes. Normalising the text before verification would
  // make this signature fail.
  const std::string sig = master.sign(attest_message("0x" + master.hex, bob.hex, h64('c'), 0, 1));
  EXPECT_EQ(nation_attest_wallet(s, body("0x" + master.hex, bob.hex, h64('c'), sig)).body,
            accepted(ormek_tx::OrmekTx::hash(ormek_tx::CitizenAttest{master.wallet, bob.wallet,
                                                                      ormek_oracle::filled(0xCC), 0})));
}

// Covers the delegate and price push routes: a feeder of 63 digits, an authority of 65, then a
// price the ledger refuses and one it takes.
TEST_F(NationRoutes, DelegateAndPushForms) {
  EXPECT_EQ(nation_oracle_delegate_wallet(
                s, post("{\"authority\":\"" + master.hex + "\",\"feeder\":\"" + h64('0').substr(1) +
                        "\",\"sig\":\"\",\"req_nonce\":1}"))
                .body,
            refusal("authority and feeder must be 64-hex"));
  EXPECT_EQ(nation_oracle_push_wallet(s, post("{\"authority\":\"" + h64('a') + "a\",\"price_usd_e8\":1,\"sig\":\"\","
                                                 "\"req_nonce\":1}"))
                .body,
            refusal("authority must be 64-hex"));
  // A price of 0 passes the route's forms; the ledger refuses it.
  const Response zero = nation_oracle_push_wallet(
      s, post("{\"authority\":\"" + master.hex + "\",\"price_usd_e8\":0,\"sig\":\"\",\"req_nonce\":1}"));
  EXPECT_NE(zero.body.find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(zero.body.find("sig must"), std::string::npos);
  // Price 123, fee 5 and nonce 1 appear in the message and the body alike. The fee also enters the
  // transaction, so it changes the expected id.
  const std::string msg = oracle_push_message(master.hex, 123, 5, 1);
  EXPECT_EQ(nation_oracle_push_wallet(s, post("{\"authority\":\"" + master.hex + "\",\"price_usd_e8\":123,\"fee\":5,"
                                                 "\"sig\":\"" + master.sign(msg) + "\",\"req_nonce\":1}"))
                .body,
            accepted(ormek_tx::OrmekTx::hash(ormek_tx::OraclePush{master.wallet, 123, 5})));
}

TEST_F(NationRoutes, GaugePushChecksInOrder) {
  const std::string att = h64('e');
  // Both the feed name and the attestation hash are wrong here, and the hash is named, so it is
  // checked before the feed.
  EXPECT_EQ(gauge_push_wallet(s, post(gauge_body(master, "nope", "1", "bad"))).body,
            refusal("attest_blake3 must be 64-hex"));
  // Values must be whole decimal integers with at most a sign: no point, space or exponent. The
  // last one is 2^127, one more than a signed 128-bit integer can hold.
  for (std::string_view bad : {"", "4.2", " 42", "+", "-", "1e6", "170141183460469231731687303715884105728"})
    EXPECT_EQ(gauge_push_wallet(s, post(gauge_body(master, "bio.ppm", bad, att))).body, refusal(kValueE6Text)) << bad;
  // Feed names are matched with case, so the upper-case form is unknown. The backslashes belong to
  // the expected JSON text, as refusal() does not escape.
  const std::string unknown =
      "unknown feed \\\"EARTH.K_RESID\\\" \u2014 one of [\\\"earth.k_resid\\\", \\\"earth.k_p99\\\", \\\"bio.k_bio\\\", "
      "\\\"bio.breathing_pgc_day\\\", \\\"bio.ops_atp_log10\\\", \\\"bio.ppm\\\"]";
  EXPECT_EQ(gauge_push_wallet(s, post(gauge_body(master, "EARTH.K_RESID", "1", att))).body, refusal(unknown));
  // The hex id of a known feed is not accepted in place of its name.
  const Response by_id =
      gauge_push_wallet(s, post(gauge_body(master, hex_lower(ormek_oracle::feed_id("bio.ppm")), "1", att)));
  EXPECT_NE(by_id.body.find("unknown feed"), std::string::npos);
  // "+42" and -2^127 pass the route: bob is no authority, so the ledger answers.
  for (std::string_view ok : {"+42", "-170141183460469231731687303715884105728"}) {
    const Response r = gauge_push_wallet(s, post(gauge_body(bob, "bio.ppm", ok, att)));
    EXPECT_EQ(r.body.find("value_e6"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"ok\":false"), std::string::npos);
  }
  // Month 13: the dry run's refusal, whatever the signature.
  const Response month = gauge_push_wallet(s, post(gauge_body(master, "bio.ppm", "1", att, 20261301)));
  EXPECT_EQ(month.body.find("sig"), std::string::npos);
  EXPECT_NE(month.body.find("\"ok\":false"), std::string::npos);
  // -1500000 stands for -1.5. Nonce 1 still works although the pushes above were sent by master
  // with that nonce too: refused requests leave the watermark where it was.
  const Response r = gauge_push_wallet(s, post(gauge_body(master, "bio.ppm", "-1500000", att)));
  EXPECT_EQ(r.body, accepted(ormek_tx::OrmekTx::hash(ormek_tx::GaugePush{
                        master.wallet, ormek_oracle::feed_id("bio.ppm"), -1500000, 20260102,
                        ormek_oracle::filled(0xEE), 0})));
  EXPECT_EQ(gauge_push_wallet(s, post(gauge_body(master, "bio.ppm", "-1500000", att))).body,
            refusal("req_nonce must be greater than the last accepted nonce for this wallet"));
}

// Bodies that cannot be decoded into the route's request are answered 422, unlike the refusals
// elsewhere in these tests, which come back as 200 with "ok":false.
TEST_F(NationRoutes, BodiesThatDoNotFitAre422) {
  const std::string w = alice.hex, sig(128, '0');
  struct Case {
    Response (*route)(const AppState&, const Request&);
    std::string body;
  };
  // The cases cover a number sent as a string and the reverse, missing and duplicate fields, a
  // short array, an unknown call name, and integers out of range: -1, 2^64 for the price, and 2^32
  // for the date.
  const Case cases[] = {
      {nation_claim_wallet, "{\"wallet\":\"" + w + "\",\"fee\":\"0\",\"sig\":\"" + sig + "\",\"req_nonce\":1}"},
      {nation_claim_wallet, "{\"wallet\":\"" + w + "\",\"sig\":\"" + sig + "\"}"},
      {nation_claim_wallet, "{\"wallet\":\"" + w + "\",\"wallet\":\"" + w + "\",\"sig\":\"\",\"req_nonce\":1}"},
      {nation_claim_wallet, "[\"" + w + "\",0,\"" + sig + "\"]"},
      {nation_oracle_push_wallet, "{\"authority\":\"" + w + "\",\"price_usd_e8\":\"100\",\"sig\":\"\",\"req_nonce\":1}"},
      {nation_oracle_push_wallet, "{\"authority\":\"" + w + "\",\"price_usd_e8\":-1,\"sig\":\"\",\"req_nonce\":1}"},
      {nation_oracle_push_wallet,
       "{\"authority\":\"" + w + "\",\"price_usd_e8\":18446744073709551616,\"sig\":\"\",\"req_nonce\":1}"},
      {gauge_push_wallet, "{\"authority\":\"" + w + "\",\"feed\":\"bio.ppm\",\"value_e6\":5,\"reading_date\":1,"
                          "\"attest_blake3\":\"\",\"sig\":\"\",\"req_nonce\":1}"},
      {gauge_push_wallet, "{\"authority\":\"" + w + "\",\"feed\":\"bio.ppm\",\"value_e6\":\"5\","
                          "\"reading_date\":4294967296,\"attest_blake3\":\"\",\"sig\":\"\",\"req_nonce\":1}"},
      {gauge_push_wallet, "{\"authority\":\"" + w + "\",\"feed\":\"bio.ppm\",\"value_e6\":\"5\","
                          "\"reading_date\":-1,\"attest_blake3\":\"\",\"sig\":\"\",\"req_nonce\":1}"},
      {nation_oracle_delegate_wallet, "{\"authority\":\"" + w + "\",\"feeder\":\"" + w + "\",\"fee\":\"0\"}"},
      {talus_call_wallet, "{\"caller\":\"" + w + "\",\"call\":{\"call\":\"withdraw\"},\"sig\":\"\",\"req_nonce\":1}"},
  };
  for (const auto& c : cases) {
    const Response r = c.route(s, post(c.body));
    EXPECT_EQ(r.status, 422u) << c.body << " -> " << r.body;
  }
  // A positional body must list the fields in full, and the error names the struct and its count.
  // The claim has four (wallet, fee, sig, req_nonce), so an array of three is refused.
  EXPECT_NE(nation_claim_wallet(s, post("[\"" + w + "\",0,\"" + sig + "\"]")).body.find(
                "struct WalletClaimRequest with 4 elements"),
            std::string::npos);
  EXPECT_NE(nation_oracle_delegate_wallet(s, post("[\"a\"]")).body.find(
                "struct WalletOracleDelegateRequest with 5 elements"),
            std::string::npos);
  // The positional form in declaration order is a request like any other.
  const std::string pos =
      "[\"" + alice.hex + "\",0,\"" + alice.sign(claim_message(alice.hex, 0, 1)) + "\",1]";
  // Sent as an array, the same claim gives the same transaction id as the object form. Nonce 1 is
  // still free because the bodies above were refused.
  EXPECT_EQ(nation_claim_wallet(s, post(pos)).body,
            accepted(ormek_tx::OrmekTx::hash(ormek_tx::WelfareClaim{alice.wallet, 0})));
}

TEST_F(NationRoutes, CoverContractCalls) {
  // `call` is inserted as raw JSON, not as a quoted string, so the argument must itself be a valid
  // object.
  auto body = [&](std::string caller, std::string call, std::string sig, uint64_t nonce = 1) {
    return post("{\"caller\":\"" + caller + "\",\"call\":" + call + ",\"sig\":\"" + sig +
                "\",\"req_nonce\":" + std::to_string(nonce) + "}");
  };
  EXPECT_EQ(talus_call_wallet(s, body(alice.hex.substr(1), "{\"call\":\"settle\"}", "")).body,
            refusal("caller must be 64-hex"));
  std::string to = "[";
  // Wallets inside a contract call are written as arrays of 32 byte values, not as hex like the
  // caller.
  for (int i = 0; i < 32; ++i) to += std::string(i ? "," : "") + "7";
  to += "]";
  std::string drops = "[";
  // 257 recipients is one over the limit of 256. The signature is empty, yet the contract's reason
  // is answered, so the call is tried before the signature is looked at.
  for (int i = 0; i < 257; ++i) drops += std::string(i ? "," : "") + "{\"to\":" + to + ",\"amount\":\"1\"}";
  drops += "]";
  EXPECT_EQ(talus_call_wallet(s, body(alice.hex, "{\"call\":\"airdrop\",\"recipients\":" + drops + "}", "")).body,
            refusal("contract refused: airdrop of 257 recipients exceeds 256"));
  // Bootstrap by the master: accepted, the method named first.
  const TalusCall boot = talus::call::Bootstrap{alice.wallet, 1000};
  // This JSON must describe the same call as `boot`, because the signature and the expected id are
  // made from `boot` while the route works from the decoded JSON. The supply is sent as a decimal
  // string.
  const std::string call = "{\"call\":\"bootstrap\",\"owner\":[" + [&] {
    std::string t;
    for (size_t i = 0; i < 32; ++i) t += std::string(i ? "," : "") + std::to_string(alice.wallet[i]);
    return t;
  }() + "],\"initial_supply\":\"1000\"}";
  const Response r = talus_call_wallet(s, body(master.hex, call, master.sign(talus_call_message(master.hex, boot, 0, 1))));
  EXPECT_EQ(r.body, "{\"call\":\"bootstrap\",\"note\":\"queued for the next braid block\",\"ok\":true,\"txid\":\"" +
                        hex_lower(ormek_tx::OrmekTx::hash(talus_call_tx(master.wallet, boot, 0))) + "\"}");
  // A call the contract refuses (not bootstrapped yet) keeps the watermark.
  const TalusCall stake = talus::call::Stake{5};
  const Response refused = talus_call_wallet(
      s, body(alice.hex, "{\"call\":\"stake\",\"amount\":\"5\"}", alice.sign(talus_call_message(alice.hex, stake, 0, 1))));
  EXPECT_NE(refused.body.find("contract refused"), std::string::npos) << refused.body;
  EXPECT_EQ(s.nation->last_nonce(alice.wallet), std::nullopt);
}

// These routes take a transaction already signed by its wallet and hand it to the mempool. The key
// is freshly generated, so the wallet starts out as no citizen.
TEST_F(NationRoutes, PassThrough) {
  auto w = ormek_tx::ed25519_keygen();
  const auto claim = ormek_tx::ed25519_sign_tx(ormek_tx::WelfareClaim{w.wallet_id, 0}, w.seed, w.public_key);
  const std::string body = vesk_codec::to_json_string(claim);
  // A valid claim sent to the attest route is refused for its type, before the mempool is called.
  const Response wrong = nation_attest(s, post(body));
  EXPECT_NE(wrong.body.find("\"error\":\"this route only accepts a CitizenAttest transaction\""), std::string::npos);
  EXPECT_EQ(mempool->calls, 0);
  // Its own signature broken.
  auto bad = claim;
  // One flipped bit in a copy breaks the signature. The wallet is no citizen either, so the answer
  // shows that here the signature is checked before the ledger, the reverse of the wallet routes.
  bad.sig[0] ^= 1;
  EXPECT_NE(nation_welfare_claim(s, post(vesk_codec::to_json_string(bad))).body.find("signature invalid: "),
            std::string::npos);
  // Not a citizen: the ledger's reason.
  EXPECT_NE(nation_welfare_claim(s, post(body)).body.find("not an attested citizen"), std::string::npos);
  EXPECT_EQ(mempool->calls, 0);
  // Attesting the wallet is the one change needed for the very same body to be accepted.
  ledger.set_contract_slot(kCitizens, w.wallet_id, ormek_oracle::filled(1));
  install();
  const Hash32 id = ormek_tx::OrmekTx::hash(claim.tx);
  const Response ok = nation_welfare_claim(s, post(body));
  EXPECT_EQ(data_of(ok), "{\"tx_hash\":\"" + hex_lower(id) + "\",\"accepted\":true,\"note\":\"queued for the next braid block\"}")
      << ok.body;
  // The request still passes the ledger checks, so the answer now depends on ingest returning 0,
  // which is reported as "accepted":false inside an ordinary envelope.
  mempool->admit = false;
  EXPECT_EQ(data_of(nation_welfare_claim(s, post(body))),
            "{\"tx_hash\":\"" + hex_lower(id) + "\",\"accepted\":false,\"note\":\"rejected at mempool ingest (dup / nonce / precheck)\"}");
  // Landed: answered where, the mempool untouched.
  ledger.set_contract_slot(ormek_state::APPLIED_REGISTRY, id, ormek_state::applied_registry_value(77));
  install();
  // The count is taken before the resubmission, as the earlier submissions have already raised it.
  // Comparing against it shows that a landed transaction is answered from the registry without
  // another ingest.
  const int calls = mempool->calls;
  EXPECT_EQ(data_of(nation_welfare_claim(s, post(body))),
            "{\"tx_hash\":\"" + hex_lower(id) + "\",\"accepted\":false,\"note\":\"already applied at height 77\"}");
  EXPECT_EQ(mempool->calls, calls);
}

TEST_F(NationRoutes, FlatReplayOfALandedRequest) {
  ASSERT_NE(nation_claim_wallet(s, post(claim_body(alice, 1))).body.find("\"ok\":true"), std::string::npos);
  // The snapshot is taken to learn the entry's key, which is then recorded in the ledger as
  // applied at 1001.
  auto handed = s.nation->snapshot_for_mint(ledger, ledger);
  ASSERT_EQ(handed.size(), 1u);
  ledger.set_contract_slot(ormek_state::APPLIED_REGISTRY, handed[0].key, ormek_state::applied_registry_value(1001));
  install();
  // A new bridge has lost the queue and the accepted nonces, so the applied registry in the ledger
  // is what recognises the repeat. The refusal must not record a nonce in the new bridge either.
  s.nation = std::make_shared<NationBridge>();  // the node restarted
  EXPECT_EQ(nation_claim_wallet(s, post(claim_body(alice, 1))).body, refusal("already applied at height 1001"));
  EXPECT_EQ(s.nation->last_nonce(alice.wallet), std::nullopt);
}

TEST_F(NationRoutes, StatusKeysAndConstantsInOrder) {
  const std::string w57 = hex_lower(ormek_bank::welfare::WELFARE_TREASURY);
  // The keys that follow the feeder are the same in both answers below, so they are shared.
  const std::string common_tail =
      ",\"usds_live_height\":0,\"claim_interval_blocks\":200000,\"welfare_bps\":200,";
  const std::string financed =
      "\"financed_by\":\"mining dev-fee carve (200 of the 750-bps dev fee; master nets 550), paid out as USDS; "
      "TEV/TEVUSD welfare runs on Corvane Graph\"}";
  EXPECT_EQ(data_of(nation_status(s, get(""))),
            "{\"active\":true,\"activation_height\":0,\"height\":1000,\"treasury_glyphs\":\"1208925819614629174706176\","
            "\"treasury_wallet\":\"" + w57 + "\",\"stipend_glyphs\":\"10000000000\",\"payout_asset\":\"USDS\","
            "\"stipend_usd_e8\":\"100000000\",\"oracle_price_usd_e8\":\"100000000\",\"oracle_price_height\":999,"
            "\"oracle_price_fresh\":true,\"oracle_feeder\":null" + common_tail +
            "\"authority_wallet\":\"" + master.hex + "\"," + financed);
  // A ledger with nothing but a feeder, stored directly instead of through install() so that the
  // fixture's copy stays as it is.
  ormek_state::OrmekState bare;
  bare.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::FEEDER_SLOT, bob.wallet);
  s.state->store(std::make_shared<ormek_state::OrmekState>(bare));
  s.mining->publish_tip(0, Hash32{});
  // Missing values read as 0 and a missing master as null. The price is not fresh even though its
  // height and the tip are both 0, and the stipend in glyphs stays 10000000000, so it does not
  // depend on the price.
  EXPECT_EQ(data_of(nation_status(s, get(""))),
            "{\"active\":true,\"activation_height\":0,\"height\":0,\"treasury_glyphs\":\"0\",\"treasury_wallet\":\"" +
                w57 + "\",\"stipend_glyphs\":\"10000000000\",\"payout_asset\":\"USDS\",\"stipend_usd_e8\":\"100000000\","
                "\"oracle_price_usd_e8\":\"0\",\"oracle_price_height\":0,\"oracle_price_fresh\":false,"
                "\"oracle_feeder\":\"" + bob.hex + "\"" + common_tail + "\"authority_wallet\":null," + financed);
}

TEST_F(NationRoutes, CitizenRecordAndClaimWindow) {
  EXPECT_EQ(data_of(nation_citizen(s, get("wallet=" + bob.hex))),
            "{\"wallet\":\"" + bob.hex +
                "\",\"citizen\":false,\"last_claim_height\":0,\"next_claim_height\":0,\"claimable_now\":false}");
  // The digits are upper-cased from index 2, leaving the "0x" alone. The record is found by its
  // bytes, but the answer repeats the wallet text as it was sent.
  std::string upper = "0x" + alice.hex;
  for (size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  EXPECT_NE(data_of(nation_citizen(s, get("wallet=" + upper))).find("\"wallet\":\"" + upper + "\",\"citizen\":true"),
            std::string::npos);
  EXPECT_NE(nation_citizen(s, get("wallet=" + alice.hex.substr(1))).body.find("\"error\":\"wallet must be 64-hex\""),
            std::string::npos);
  // Leaving the parameter out is a 400, whereas a wallet that is present but malformed gets an
  // error inside an envelope.
  EXPECT_EQ(nation_citizen(s, get("")).status, 400u);

  ledger.set_contract_slot(kClaims, alice.wallet, ormek_bank::welfare::encode_claim_height(1000));
  install();
  struct Case {
    uint64_t tip;
    u128 treasury;
    bool claimable;
  };
  // The last claim is at 1000 and the interval 200000, so 201000 is the first open height and
  // 200999 is one block short. The treasury must also cover the stipend: 9'999'999'999 is one
  // glyph too few, 10'000'000'000 is just enough.
  const Case cases[] = {{200'999, u128(1) << 80, false},
                        {201'000, u128(1) << 80, true},
                        {201'000, 9'999'999'999, false},
                        {201'000, 10'000'000'000, true}};
  for (const auto& c : cases) {
    s.mining->publish_tip(c.tip, Hash32{});
    ledger.set_balance(ormek_bank::welfare::WELFARE_TREASURY, ormek_state::NATIVE, c.treasury);
    install();
    EXPECT_EQ(data_of(nation_citizen(s, get("wallet=" + alice.hex))),
              "{\"wallet\":\"" + alice.hex + "\",\"citizen\":true,\"last_claim_height\":1000,"
              "\"next_claim_height\":201000,\"claimable_now\":" + (c.claimable ? "true" : "false") + "}")
        << c.tip;
  }
  // Near the top of the range the next height saturates.
  ledger.set_contract_slot(kClaims, alice.wallet, ormek_bank::welfare::encode_claim_height(UINT64_MAX - 5));
  install();
  EXPECT_NE(data_of(nation_citizen(s, get("wallet=" + alice.hex))).find("\"next_claim_height\":18446744073709551615"),
            std::string::npos);
}

// Without a previous claim there is no interval to measure, so alice may claim even when the node
// knows no height.
TEST_F(NationRoutes, CitizenWhoNeverClaimedMayClaimWithoutATip) {
  s.mining = nullptr;
  // The applied height is process-wide: this case is about none at all, whatever ran before.
  const uint64_t before = height::get();
  height::APPLIED.store(height::UNSET);
  // Puts the saved height back when the test's scope ends, so tests run later in the same process
  // see the value they would have had.
  struct Restore {
    uint64_t h;
    ~Restore() { height::APPLIED.store(h); }
  } restore{before};
  EXPECT_NE(data_of(nation_citizen(s, get("wallet=" + alice.hex))).find("\"claimable_now\":true"), std::string::npos);
}

// Writes a gauge reading straight into the ledger, bypassing the push route, so a test can choose
// its height and nonce freely.
void put_reading(ormek_state::OrmekState& st, std::string_view feed, __int128 v, uint32_t date, uint64_t h,
                 uint32_t nonce, const Hash32& attest) {
  const Hash32 id = ormek_oracle::feed_id(feed);
  Hash32 slot{};
  // The 32 bytes are filled without gaps: value in 0 to 15, date in 16 to 19, height in 20 to 27
  // and nonce in 28 to 31, copied in the host's byte order.
  std::memcpy(slot.data(), &v, 16);
  std::memcpy(slot.data() + 16, &date, 4);
  std::memcpy(slot.data() + 20, &h, 8);
  std::memcpy(slot.data() + 28, &nonce, 4);
  st.set_contract_slot(ormek_oracle::GAUGE_CONTRACT_ID, id, slot);
  Hash32 not_id;
  // The attestation hash does not fit beside the reading, so it is kept under the feed id with its
  // bits inverted: an id byte 0x0F becomes 0xF0. The cast is needed because ~ works on a promoted
  // int.
  for (size_t i = 0; i < 32; ++i) not_id[i] = uint8_t(~id[i]);
  st.set_contract_slot(ormek_oracle::GAUGE_CONTRACT_ID, not_id, attest);
}

TEST_F(NationRoutes, GaugeFeedsAndFreshness) {
  const std::string empty = data_of(gauge_status(s, get("")));
  // Comparing the result of rfind from position 0 with 0 tests that the text starts this way.
  EXPECT_EQ(empty.rfind("{\"height\":1000,\"live_height\":\"0\",\"live\":true,\"max_age_blocks\":3000000,\"feeder\":null,", 0), 0u);
  std::string feeds = "\"feeds\":[";
  bool first = true;
  // A feed without a reading is still listed, with nulls and nonce 0. The order follows
  // KNOWN_FEEDS, so adding or moving a feed there changes the expected answer along with it.
  for (std::string_view n : ormek_oracle::KNOWN_FEEDS) {
    feeds += std::string(first ? "" : ",") + "{\"name\":\"" + std::string(n) + "\",\"feed\":\"" +
             hex_lower(ormek_oracle::feed_id(n)) +
             "\",\"value\":null,\"value_e6\":null,\"reading_date\":null,\"height\":null,\"nonce\":0,"
             "\"attest_blake3\":null,\"fresh\":false}";
    first = false;
  }
  feeds += "],";
  EXPECT_NE(empty.find(feeds), std::string::npos) << empty;
  EXPECT_NE(empty.find(",\"note\":\"value = value_e6 / 1e6;"), std::string::npos);

  put_reading(ledger, "bio.ppm", -1'500'000, 20260102, 500, 3, ormek_oracle::filled(0xAB));
  install();
  const std::string reading = "{\"name\":\"bio.ppm\",\"feed\":\"" + hex_lower(ormek_oracle::feed_id("bio.ppm")) +
                              "\",\"value\":-1.5,\"value_e6\":\"-1500000\",\"reading_date\":20260102,\"height\":500,"
                              "\"nonce\":3,\"attest_blake3\":\"" + hex_lower(ormek_oracle::filled(0xAB)) + "\",\"fresh\":";
  // The reading is at height 500 and may be 3000000 blocks old: at 3000500 it is just fresh, at
  // 3000501 it is stale. A tip of 10 lies below the reading, where an unsigned subtraction would
  // wrap to a huge age, and must count as fresh.
  for (auto [tip, fresh] : {std::pair{uint64_t(3'000'500), true}, {uint64_t(3'000'501), false}, {uint64_t(10), true}}) {
    s.mining->publish_tip(tip, Hash32{});
    EXPECT_NE(data_of(gauge_status(s, get(""))).find(reading + (fresh ? "true}" : "false}")), std::string::npos) << tip;
  }
}

TEST_F(NationRoutes, CoverStatus) {
  const std::string before = data_of(talus_status(s, get("")));
  // The answer before bootstrap: the owner is an empty string, and a pool without shares has a
  // value per share of 10000000000, which is 1 at ten decimals. The ids come from hex_of, so the
  // route's own hex writer is checked too.
  EXPECT_EQ(before,
            "{\"symbol\":\"TALUS\",\"name\":\"Talus K\u2295 Cover\",\"token\":\"" + hex_of(0x4B) +
                "\",\"contract\":\"" + hex_of(0x5D) +
                "\",\"decimals\":10,\"live\":true,\"bootstrapped\":false,\"owner\":\"\",\"intended_owner\":\"" +
                hex_lower(ormek_state::GENESIS_MASTER_WALLET) +
                "\",\"paused\":false,\"fee_bps\":0,\"total_supply\":\"0\",\"circulating\":\"0\",\"reflect_pool\":\"0\","
                "\"pool_balance\":\"0\",\"pool_shares\":\"0\",\"nav_per_share_e10\":\"10000000000\","
                "\"unstake_cooldown_blocks\":4096,\"min_premium_bps\":100,\"policies\":[],\"trigger\":\"a claim pays "
                "min(cover, pool) when the on-chain earth.k_resid reading (GaugePush) exceeds the on-chain earth.k_p99 "
                "reading on a date inside the policy window\",\"calls\":[\"bootstrap\",\"transfer\",\"mint\",\"burn\","
                "\"set_fee_bps\",\"pause\",\"airdrop\",\"transfer_ownership\",\"stake\",\"unstake\",\"buy_cover\","
                "\"claim\",\"settle\"]}");

  // The status lists the latest 50 policies. A count of 50 shows the full list starting at 0, and
  // 120 shows the cut, starting at 70.
  for (uint64_t count : {uint64_t(50), uint64_t(120)}) {
    ledger.set_contract_slot(talus::TALUS_CONTRACT_ID, talus::slot::POLICY_COUNT, ormek_oracle::u64_slot(count));
    for (uint64_t n = 0; n < count; ++n) {
      // A policy record holds the cover in its first 16 bytes, the two dates at 16 and 20, and the
      // claimed flag at 24. The cover is n + 1 so that it identifies the policy, and the flag is
      // set for odd n.
      Hash32 rec = ormek_oracle::u128_slot(n + 1);
      const uint32_t from = 20260101, until = 20261231;
      std::memcpy(rec.data() + 16, &from, 4);
      std::memcpy(rec.data() + 20, &until, 4);
      rec[24] = n % 2;
      ledger.set_contract_slot(talus::TALUS_CONTRACT_ID, talus::policy_slot(n), rec);
      ledger.set_contract_slot(talus::TALUS_CONTRACT_ID, talus::policy_holder_slot(n), alice.wallet);
    }
    install();
    const std::string d = data_of(talus_status(s, get("")));
    const uint64_t first = count - 50;
    EXPECT_NE(d.find("\"policies\":[{\"n\":" + std::to_string(first) + ",\"holder\":\"" + alice.hex + "\",\"cover\":\"" +
                     std::to_string(first + 1) + "\",\"from_date\":20260101,\"until_date\":20261231,\"claimed\":" +
                     (first % 2 ? "true" : "false") + "},"),
              std::string::npos)
        << count;
    EXPECT_NE(d.find("{\"n\":" + std::to_string(count - 1) + ",\"holder\""), std::string::npos);
    // Looks for the nearest policy that must be absent: number 50, past the end, in the first
    // round, and number 69, just before the cut, in the second.
    EXPECT_EQ(d.find("{\"n\":" + std::to_string(first == 0 ? count : first - 1) + ","), std::string::npos);
  }
}

// Looking up a route by name needs neither ledger nor mempool, so this test works without the
// fixture.
TEST(NationMount, TheTwelveRoutesByName) {
  AppState s = AppState::with_defaults(nullptr);
  const char* names[] = {"nation_status",          "nation_citizen",        "gauge_status",
                         "talus_status",           "nation_attest",         "nation_welfare_claim",
                         "nation_attest_wallet",   "nation_claim_wallet",   "nation_oracle_delegate_wallet",
                         "nation_oracle_push_wallet", "gauge_push_wallet", "talus_call_wallet"};
  // Without the bridge none is mounted (a feature handler may take the name).
  for (const char* n : names) EXPECT_FALSE(nation_route(n, s)) << n;
  s.nation = std::make_shared<NationBridge>();
  for (const char* n : names) EXPECT_TRUE(nation_route(n, s)) << n;
  EXPECT_FALSE(nation_route("health", s));
}

TEST_F(NationRoutes, MountedOnTheServer) {
  test::TestServer server(s);
  const std::string json = "Content-Type: application/json\r\n";
  // The body decodes, but "x" is no wallet. Getting the route's own refusal back proves that the
  // path reached this handler.
  const std::string delegate = "{\"authority\":\"x\",\"feeder\":\"y\",\"sig\":\"\",\"req_nonce\":1}";
  for (const char* path : {"/v1/nation/oracle/delegate_wallet", "/api/v1/nation/oracle/delegate_wallet"}) {
    auto r = test::http(server.port(), "POST", path, delegate, json);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, refusal("authority and feeder must be 64-hex")) << path;
  }
  // This path has no /api alias, unlike the delegate route above, and under /v1 a POST without a
  // JSON content type is stopped with 415.
  EXPECT_EQ(test::http(server.port(), "POST", "/api/v1/nation/welfare/claim_wallet", "{}", json).status, 404u);
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/nation/welfare/claim_wallet", "{}").status, 415u);
  // The reads answer 200 with an envelope that starts with "ok", whatever its value. The empty
  // wallet belongs here too, since the parameter is present.
  for (const char* path : {"/v1/nation/status", "/v1/gauge", "/v1/talus", "/v1/nation/citizen?wallet=" }) {
    auto r = test::http(server.port(), "GET", path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body.rfind("{\"ok\":", 0), 0u) << r.body;
  }
}

}  // namespace
}  // namespace ormek_api::nation
