// Self-disclosure, authority orders, revocation (both paths) and packet verification,
// each in its check order; the one-packet-per-signed-challenge rule.
#include <gtest/gtest.h>

#include "court_acts_support.hpp"
#include "ormek_api/json_text.hpp"

namespace court_test {
namespace {

using vesk_http::Response;

const Wallet S = Wallet::from_byte(0x21), O = Wallet::from_byte(0x22);

// Finds the first "key":" and returns what stands before the next quote. The 4 added to the key's
// length are its two quotes, the colon and the value's opening quote. Escapes are not undone, so
// it suits roots, ids and links. A missing key gives an empty string.
std::string text_after(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

ormek_events::OrmekEvent send(const Hash32& from, const Hash32& to, uint64_t amount) {
  ormek_events::Send s;
  s.from = from;
  s.to = to;
  s.amount = amount;
  s.fee = 1;
  return s;
}

// Each test gets a fresh bridge and acts, so a nonce spent in one test is unspent in the next. b
// is declared first because acts is built from it.
struct Disclosure : ::testing::Test {
  std::shared_ptr<CourtBridge> b = bridge_with("");
  CourtActs acts{b, 1000000, 1000000};

  // Three sends touch S, two at height 4 and one at 6, and height 5 is empty. The range 4..=6, the
  // 3 records and the 2 heights checked further down all come from here.
  void fill_archive() {
    archive(*b, 4, {send(S.pub, O.pub, 10), send(O.pub, S.pub, 3)});
    archive(*b, 5);
    archive(*b, 6, {send(S.pub, O.pub, 7)});
  }
  // The signature covers from, to and nonce even when give_range leaves the range out of the JSON,
  // so such a body verifies only if the court fills in the same bounds. The wallet member is S
  // whoever signs, and extra lies outside the signature.
  std::string self_body(uint64_t from, uint64_t to, uint64_t nonce, const std::string& extra = "",
                        const Wallet& signer = S, bool give_range = true) {
    std::string body = "{\"wallet\":\"" + S.hex() + "\",";
    if (give_range) body += "\"from_height\":" + std::to_string(from) + ",\"to_height\":" + std::to_string(to) + ",";
    return body + "\"nonce\":" + std::to_string(nonce) + ",\"signature\":\"" +
           signer.sign(self_challenge(S.pub, from, to, nonce)) + "\"" + extra + "}";
  }
  // Points into p, or is null for a refusal. The pointer does not outlive a temporary, so a test
  // that keeps it names its Prepared first.
  static const DisclosureRequest* ready(const Prepared& p) {
    auto* r = std::get_if<PreparedExport>(&p);
    return r ? &r->request : nullptr;
  }
  static std::string refused(const Prepared& p) {
    auto* r = std::get_if<Response>(&p);
    return r ? error_of(*r) : "";
  }
};

TEST_F(Disclosure, SelfChecksInOrder) {
  // The archive is still empty, which is what the next request is refused for, so the wallet's
  // form is checked before the archive.
  EXPECT_EQ(refused(acts.prepare_self(post("{\"wallet\":\"0X" + S.hex() + "\",\"nonce\":1,\"signature\":\"\"}"))),
            "wallet must be 64 hex");
  EXPECT_EQ(refused(acts.prepare_self(post(self_body(4, 6, 1)))),
            "the court holds no blocks yet: nothing can be disclosed. This node has not archived a block since it "
            "started.");
  fill_archive();
  // With to_height left out the archive's top, 6, is used, and 7 is above it. Height 7 is also
  // outside the archive, so the order of the two ends is checked before coverage.
  EXPECT_EQ(refused(acts.prepare_self(post("{\"wallet\":\"" + S.hex() + "\",\"from_height\":7,\"nonce\":1,"
                                           "\"signature\":\"\"}"))),
            "to_height is below from_height");
  EXPECT_EQ(refused(acts.prepare_self(post(self_body(0, 6, 1)))),
            "requested 0..=6 but the court's archive covers 4..=6. Narrow the range; a packet outside coverage would be "
            "silently empty and is refused instead.");
  EXPECT_EQ(refused(acts.prepare_self(post(self_body(4, 6, 1, "", O)))),
            "signature does not verify for that wallet \xE2\x80\x94 a self-disclosure must be signed by the wallet "
            "being disclosed");
  // Leaving the range out signs the archive's bounds.
  const Prepared whole = acts.prepare_self(post(self_body(4, 6, 2, "", S, false)));
  ASSERT_NE(ready(whole), nullptr);
  const DisclosureRequest& d = *ready(whole);
  EXPECT_EQ(d.scope.from_height, 4u);
  EXPECT_EQ(d.scope.to_height, 6u);
  EXPECT_EQ(d.ttl_secs, 604800u);
  EXPECT_EQ(d.purpose, ormek_court::Purpose::Tax);
  EXPECT_EQ(d.jurisdiction.country, "SELF");
  EXPECT_EQ(d.jurisdiction.authority, "citizen");
  EXPECT_EQ(d.reason, "self-disclosure requested and signed by the subject (nonce 2)");
  // A ttl_secs out of range is clamped, not refused: 0 becomes 300 and 10000000000 becomes
  // 7776000, which is 90 days. A null counts as absent and gives the default of 7 days. The detail
  // is matched by case: full turns the purpose to Aml, Full leaves it at Tax.
  struct Case {
    std::string extra;
    uint64_t ttl;
    ormek_court::Purpose purpose;
    std::string country;
  } cases[] = {
      {",\"ttl_secs\":0", 300, ormek_court::Purpose::Tax, "SELF"},
      {",\"ttl_secs\":10000000000,\"detail\":\"full\"", 7776000, ormek_court::Purpose::Aml, "SELF"},
      {",\"ttl_secs\":null,\"detail\":\"Full\",\"jurisdiction\":\"\"", 604800, ormek_court::Purpose::Tax, ""},
  };
  // The extras are not signed, so with a fixed nonce the second row would be refused as a replay
  // of the first.
  uint64_t nonce = 10;
  for (const auto& c : cases) {
    const Prepared p = acts.prepare_self(post(self_body(4, 6, nonce++, c.extra)));
    ASSERT_NE(ready(p), nullptr) << c.extra;
    EXPECT_EQ(ready(p)->ttl_secs, c.ttl) << c.extra;
    EXPECT_EQ(ready(p)->purpose, c.purpose) << c.extra;
    EXPECT_EQ(ready(p)->jurisdiction.country, c.country) << c.extra;
  }
}

TEST_F(Disclosure, SignedChallengeMintsOnePacket) {
  fill_archive();
  // Preparing alone spends the challenge; no export has to run.
  ASSERT_NE(ready(acts.prepare_self(post(self_body(4, 6, 1)))), nullptr);
  const std::string used = "this signed self-disclosure was already used \xE2\x80\x94 fetch a fresh challenge";
  EXPECT_EQ(refused(acts.prepare_self(post(self_body(4, 6, 1)))), used);
  // Changing unsigned members does not make a new challenge, so one signature cannot be turned
  // into a second packet with more detail or another lifetime.
  EXPECT_EQ(refused(acts.prepare_self(post(self_body(4, 6, 1, ",\"detail\":\"full\",\"ttl_secs\":900")))), used);
  EXPECT_NE(ready(acts.prepare_self(post(self_body(4, 6, 2)))), nullptr);
  // Once the archive has moved past a range's start, its digest is forgotten (the range
  // would fail the coverage check anyway).
  SeenChallenges seen(2);
  Hash32 a{}, c{}, e{};
  a[0] = 1, c[0] = 2, e[0] = 3;
  EXPECT_EQ(seen.accept(a, 4, 4), std::nullopt);
  EXPECT_EQ(seen.accept(c, 5, 4), std::nullopt);
  // Both places hold digests whose ranges are still covered. Dropping one to make room would let
  // its signature be used again, so the newcomer is refused.
  EXPECT_EQ(seen.accept(e, 5, 4), "too many recent self-disclosures, try again later");
  // The archive's lowest height, the last argument, is now 5. The digest a, whose range starts at
  // 4, is dropped, and e takes its place beside c.
  EXPECT_EQ(seen.accept(e, 5, 5), std::nullopt);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Disclosure, OrderChecksInOrder) {
  // Wrong in two ways, a range that runs backwards and an unknown purpose, so the message shows
  // which check came first.
  const std::string body =
      "{\"subject\":\"" + S.hex() + "\",\"from_height\":10,\"to_height\":5,\"purpose\":\"Fees\",\"country\":\"X\","
      "\"authority\":\"Y\",\"reason\":\"r\"}";
  auto with_auth = [](std::string body, std::string auth) {
    auto r = post(std::move(body));
    if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
    return r;
  };
  {
    EnvVar unset("ORMEK_COURT_ADMIN_TOKEN", nullptr);
    EXPECT_EQ(refused(acts.prepare_order(with_auth(body, "Bearer x"))),
              "third-party disclosure is disabled on this node: ORMEK_COURT_ADMIN_TOKEN is unset, so the route refuses "
              "everything. A self-disclosure signed by the subject is always available at /v1/court/disclosure/self.");
    // The body is parsed before the route's state is looked at: broken JSON is a 400 even while
    // the route is disabled.
    auto bad = acts.prepare_order(with_auth("{", "Bearer x"));
    EXPECT_EQ(std::get<Response>(bad).status, 400u);
  }
  {
    EnvVar empty("ORMEK_COURT_ADMIN_TOKEN", "");
    EXPECT_EQ(refused(acts.prepare_order(with_auth(body, "Bearer "))), "bearer token required");
  }
  EnvVar token("ORMEK_COURT_ADMIN_TOKEN", "s3cret");
  // No header at all, then near misses: the scheme's case, a doubled or trailing space, one
  // character too few and one byte too many. The whole header value has to match.
  for (std::string auth : {"", "bearer s3cret", "Bearer  s3cret", "Bearer s3cret ", "Bearer s3cre", "Bearer s3cret\x01"})
    EXPECT_EQ(refused(acts.prepare_order(with_auth(body, auth))), "bearer token required") << auth;
  EXPECT_EQ(refused(acts.prepare_order(with_auth(body, "Bearer s3cret"))), "the court holds no blocks yet");
  fill_archive();
  // The range comes before the purpose.
  EXPECT_EQ(refused(acts.prepare_order(with_auth(body, "Bearer s3cret"))),
            "requested 10..=5 but the archive covers 4..=6");
  // Range and token are right here, so subject, purpose and extra decide. The subject comes in as
  // raw JSON with its comma, which lets a case send null or leave it out.
  auto order = [&](std::string subject_member, std::string purpose, std::string extra = "") {
    return acts.prepare_order(with_auth("{" + subject_member + "\"from_height\":4,\"to_height\":6,\"purpose\":\"" +
                                            purpose + "\",\"country\":\"NO\",\"authority\":\"Skatt\",\"reason\":\"r\"" +
                                            extra + "}",
                                        "Bearer s3cret"));
  };
  const std::string subj = "\"subject\":\"" + S.hex() + "\",";
  // The purpose is lowered but not trimmed: Fees comes back as fees, and tax with a leading space
  // is unknown.
  EXPECT_EQ(refused(order(subj, "Fees")), "unknown purpose \"fees\": use tax | aml | audit | bank");
  EXPECT_EQ(refused(order(subj, " tax")), "unknown purpose \" tax\": use tax | aml | audit | bank");
  EXPECT_EQ(refused(order("\"subject\":null,", "TAX")), "a tax order needs a 64-hex subject");
  EXPECT_EQ(refused(order("", "aml")), "an aml order needs a 64-hex subject");
  EXPECT_EQ(refused(order("\"subject\":\"0x12\",", "audit")), "an audit order needs a 64-hex subject");
  // A bank order ignores the subject, even one that is not hex: the scope names nobody, and the
  // purpose is filed as Audit.
  const Prepared bank = order("\"subject\":\"junk\",", "bank", ",\"ttl_secs\":0");
  ASSERT_NE(ready(bank), nullptr);
  EXPECT_TRUE(ready(bank)->scope.subjects.empty());
  EXPECT_EQ(ready(bank)->purpose, ormek_court::Purpose::Audit);
  EXPECT_EQ(ready(bank)->ttl_secs, 300u);
  const Prepared aml = order(subj, "Aml", ",\"ttl_secs\":100000000");
  ASSERT_NE(ready(aml), nullptr);
  EXPECT_TRUE(std::get<PreparedExport>(aml).counterparties_in_clear);
  // Orders may live up to 365 days, against 90 for a self-disclosure, and default to 30.
  EXPECT_EQ(ready(aml)->ttl_secs, 31536000u);
  EXPECT_EQ(ready(order(subj, "tax"))->ttl_secs, 2592000u);
  // The same order goes through again: it rests on the token and has no signed challenge to spend.
  EXPECT_EQ(ready(order(subj, "tax"))->jurisdiction.authority, "Skatt");
}

TEST_F(Disclosure, ReasonCaps) {
  EnvVar token("ORMEK_COURT_ADMIN_TOKEN", "t");
  fill_archive();
  auto r = post("{\"subject\":\"" + S.hex() + "\",\"from_height\":4,\"to_height\":6,\"purpose\":\"tax\",\"country\":"
                "\"c\",\"authority\":\"a\",\"reason\":\"" + std::string(4097, 'r') + "\"}");
  r.headers.emplace_back("Authorization", "Bearer t");
  EXPECT_EQ(refused(acts.prepare_order(r)), "reason is too long (max 4096 bytes)");
  // No token is sent and no packet has been made, so the reason's length is checked before the
  // lookup and before the right to revoke.
  EXPECT_EQ(error_of(acts.revoke(post("{\"packet_root\":\"" + std::string(64, 'a') + "\",\"reason\":\"" +
                                      std::string(4097, 'r') + "\",\"wallet\":\"\",\"nonce\":0,\"signature\":\"\"}"))),
            "reason is too long (max 4096 bytes)");
}

// Exports wait for a two-thread pool that seals far fewer a minute than the gate admits:
// past kMaxExportJobs out at once a disclosure is refused as busy, before its signed
// challenge is spent, and goes through once a place is free.
TEST_F(Disclosure, ExportsPastTheCapAreBusyAndSpendNothing) {
  fill_archive();
  EnvVar token("ORMEK_COURT_ADMIN_TOKEN", "s3cret");
  // Each ticket holds one place for as long as it lives, and the count is shared across the
  // process, not kept per CourtActs. Holding them in out fills the cap without running an export.
  std::vector<ExportTicket> out;
  for (size_t i = 0; i < kMaxExportJobs; ++i) {
    auto t = ExportTicket::take();
    ASSERT_TRUE(t) << i;
    out.push_back(std::move(*t));
  }
  EXPECT_FALSE(ExportTicket::take());
  // The same body is sent again once a place is free. It would then be refused as already used if
  // the busy answer had spent its nonce.
  const std::string body = self_body(4, 6, 1);
  const std::string order = "{\"subject\":\"" + S.hex() + "\",\"from_height\":4,\"to_height\":6,\"purpose\":\"tax\","
                            "\"country\":\"X\",\"authority\":\"Y\",\"reason\":\"r\"}";
  auto with_bearer = [](vesk_http::Request r) {
    r.headers.emplace_back("Authorization", "Bearer s3cret");
    return r;
  };
  EXPECT_EQ(error_of(run([&] { return acts.self_disclosure(post(body)); })), export_busy_text());
  EXPECT_EQ(error_of(run([&] { return acts.order(with_bearer(post(order))); })), export_busy_text());
  out.pop_back();
  Response link = run([&] { return acts.self_disclosure(post(body)); });
  EXPECT_EQ(error_of(link), "") << link.body;
  EXPECT_TRUE(ExportTicket::take());  // the finished export gave its place back
}

// The whole road, with the seal signed for real: a self-disclosure's link, its check, a
// replay refused, revocation by the subject; an authority order revoked by the operator.
TEST_F(Disclosure, ExportVerifyRevoke) {
  fill_archive();
  EnvVar token("ORMEK_COURT_ADMIN_TOKEN", "s3cret");
  const std::string body = self_body(4, 6, 1);
  Response link = run([&] { return acts.self_disclosure(post(body)); });
  ASSERT_EQ(error_of(link), "") << link.body;
  const std::string data = data_of(link);
  const std::string root = text_after(data, "packet_root");
  EXPECT_EQ(text_after(data, "share_url"), "http://node.test/v1/court/packet/" + root);
  EXPECT_NE(data.find("\"records\":3,\"attested_empty\":false"), std::string::npos) << data;
  EXPECT_EQ(error_of(run([&] { return acts.self_disclosure(post(body)); })),
            "this signed self-disclosure was already used \xE2\x80\x94 fetch a fresh challenge");

  std::string upper = root;
  // The root is looked up by value, so upper-case digits behind 0x still find the packet. The
  // prefix 0X is refused further down.
  for (char& c : upper) c = char(std::toupper(c));
  Response checked = acts.packet_verify(get("", {{"root", "0x" + upper}}));
  const std::string view = data_of(checked);
  EXPECT_EQ(view.rfind("{\"valid\":true,\"error\":null,", 0), 0u) << view;
  EXPECT_NE(view.find("\"records\":3,\"attested_empty\":false,\"attested_empty_note\":null,\"records_proven\":3"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("\"heights_checked\":2,\"heights_unknown\":[]"), std::string::npos) << view;
  // The packet's validity and its seal are reported apart: a packet can check out although its
  // seal is derived.
  EXPECT_NE(view.find("\"seal\":\"derived\""), std::string::npos);

  // Revocation: a wallet the packet does not disclose, then the subject.
  auto revoke = [&](const Wallet& w, const std::string& root_text, uint64_t nonce, std::string auth = "") {
    auto r = post("{\"packet_root\":\"" + root_text + "\",\"reason\":\"mine\",\"wallet\":\"" + w.hex() +
                  "\",\"nonce\":" + std::to_string(nonce) + ",\"signature\":\"" +
                  w.sign(revoke_challenge(root_text, nonce)) + "\"}");
    if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
    return acts.revoke(r);
  };
  // O signs correctly and is even a party to the sends, but the packet discloses S.
  EXPECT_EQ(error_of(revoke(O, root, 1)),
            "revocation requires the admin token, or a signature from the wallet the packet discloses");
  EXPECT_EQ(error_of(revoke(S, "0X" + root, 1)), "packet root must be 64 hex");
  // Signed over the root in another form than sent: refused.
  auto mismatched = post("{\"packet_root\":\"0x" + upper + "\",\"reason\":\"\",\"wallet\":\"" + S.hex() +
                         "\",\"nonce\":2,\"signature\":\"" + S.sign(revoke_challenge(root, 2)) + "\"}");
  EXPECT_EQ(error_of(acts.revoke(mismatched)),
            "revocation requires the admin token, or a signature from the wallet the packet discloses");
  // A wrong token with the subject's signature revokes as the subject.
  Response gone = revoke(S, "0x" + upper, 3, "Bearer nope");
  const std::string order = text_after(data_of(link), "order_id");
  EXPECT_EQ(data_of(gone), "{\"by\":\"subject\",\"order\":\"" + order + "\",\"orders\":[\"" + order +
                               "\"],\"revoked\":\"0x" + upper + "\"}");
  // Revoking takes the packet out of the store, so checking it now reads the same as for an
  // expired one.
  EXPECT_EQ(error_of(acts.packet_verify(get("", {{"root", root}}))),
            "no such packet: it may have expired out of the store, or the node restarted");
  EXPECT_EQ(error_of(revoke(S, root, 4)), "no such packet");

  // An authority order, revoked by the operator with the other members left empty.
  auto ordered = post("{\"subject\":\"" + S.hex() + "\",\"from_height\":5,\"to_height\":5,\"purpose\":\"bank\","
                      "\"country\":\"NO\",\"authority\":\"Bank\",\"reason\":\"kyc\"}");
  ordered.headers.emplace_back("Authorization", "Bearer s3cret");
  Response bank = run([&] { return acts.order(ordered); });
  ASSERT_EQ(error_of(bank), "") << bank.body;
  EXPECT_NE(data_of(bank).find("\"records\":0,\"attested_empty\":true"), std::string::npos);
  const std::string bank_root = text_after(data_of(bank), "packet_root");
  // S was named in the order and signs correctly, but a bank packet has no subject in its scope,
  // so the operator's token is needed.
  EXPECT_EQ(error_of(revoke(S, bank_root, 1)),
            "revocation requires the admin token, or a signature from the wallet the packet discloses");
  auto op = post("{\"packet_root\":\"" + bank_root + "\",\"reason\":\"done\",\"wallet\":\"\",\"nonce\":0,"
                 "\"signature\":\"\"}");
  op.headers.emplace_back("Authorization", "Bearer s3cret");
  EXPECT_NE(data_of(acts.revoke(op)).find("{\"by\":\"operator\""), std::string::npos);
  // Both revocations are on the docket, at the court time.
  const auto revoked = b->court().read([](const SupremeCourt& c) { return c.revoked().size(); });
  EXPECT_EQ(revoked, 2u);
}

}  // namespace
}  // namespace court_test
