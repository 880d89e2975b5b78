// The court's signed acts: challenge texts, the Ed25519 rule against OpenSSL signatures,
// each route's checks in order (and the traps where the order matters), the gate, caps.
#include <gtest/gtest.h>

#include "court_acts_support.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_court/constitution.hpp"

namespace court_test {
namespace {

using vesk_http::Response;

// The seats come from bench_spec. P, D and X hold none: P files the cases, D is the defendant, and
// X is a stranger to both bench and case.
const Wallet J1 = Wallet::from_byte(1), J2 = Wallet::from_byte(2), J3 = Wallet::from_byte(3), J4 = Wallet::from_byte(4),
             M = Wallet::from_byte(5), C = Wallet::from_byte(6), A = Wallet::from_byte(7), P = Wallet::from_byte(8),
             D = Wallet::from_byte(9), X = Wallet::from_byte(10);

// Four justices are more than a panel of three and fewer than the whole bench of seven, so the
// tests can tell a drawn panel, the en banc court and the full seat list apart by size.
std::string bench_spec() {
  return J1.hex() + ":justice," + J2.hex() + ":justice," + J3.hex() + ":justice," + J4.hex() + ":justice," + M.hex() +
         ":magistrate," + C.hex() + ":clerk," + A.hex() + ":advocate";
}

// The result carries its own quotes, so callers splice it in as a whole JSON value. Claims,
// holdings and verdicts go through here because tests put odd text in them.
std::string q(std::string_view s) {
  std::string out;
  ormek_api::append_json_string(out, s);
  return out;
}

// The hex strings of a JSON array member.
std::vector<std::string> hexes_after(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  auto at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  auto end = json.find(']', at);
  // The search starts at the opening bracket. From an opening quote, 66 characters cover that
  // quote, 64 digits and the closing quote, so the next find meets the following element. An empty
  // array yields nothing, since the next quote lies past the closing bracket.
  for (size_t i = json.find('"', at + key.size() + 3); i < end; i = json.find('"', i + 66)) out.push_back(json.substr(i + 1, 64));
  return out;
}
std::string text_after(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // The name, its two quotes, the colon and the value's opening quote make key.size() + 4
  // characters. The value ends at the next quote and escapes are not undone, which suits the hex
  // ids read here.
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// ---- texts and the signature rule

TEST(CourtChallenge, TextsAreByteExact) {
  Hash32 w;
  w.fill(0x11);
  EXPECT_EQ(act_challenge("hear", w, "abc", 7),
            "ormek-court/hear/v1\nwallet:" + std::string(64, '1') + "\nsubject:abc\nnonce:7");
  // The upper height is the largest uint64_t, which must print as unsigned decimal and not as -1.
  EXPECT_EQ(self_challenge(w, 3, 18446744073709551615ull, 0),
            "ormek-court/self-disclosure/v1\nwallet:" + std::string(64, '1') +
                "\nfrom:3\nto:18446744073709551615\nnonce:0");
  // The packet text is signed as typed: neither the prefix nor the mixed case is normalised,
  // unlike a wallet, which is written from its bytes.
  EXPECT_EQ(revoke_challenge("0xABcd", 9), "ormek-court/revoke/v1\npacket:0xABcd\nnonce:9");
  // A subject carrying a line feed or a bar is written as it comes.
  const std::string rule = act_challenge("rule", w, "a|b\nc", 1);
  EXPECT_EQ(rule.substr(rule.find("\nsubject:")), "\nsubject:a|b\nc\nnonce:1");
}

TEST(CourtChallenge, SignatureForms) {
  const std::string msg = act_challenge("hear", P.pub, "c", 1);
  const std::string sig = P.sign(msg);
  std::string upper = sig;
  for (char& c : upper) c = char(std::toupper(c));
  // A point that does not decode: y = p (not canonical, and no x for it).
  Hash32 not_point;
  not_point.fill(0xff);
  not_point[31] = 0x7f;
  not_point[0] = 0xee;
  // S + L (the group order) for the same R: the same value, not canonical.
  std::vector<uint8_t> raw = *vesk_core::hex_decode(sig);
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds from the lowest byte up, as both numbers are little-endian; S is the second half of the
  // signature, hence the offset of 32. S is below L and L is just over 2^252, so the sum fits in
  // 32 bytes and no carry is lost.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = raw[32 + i] + L[i] + carry;
    raw[32 + i] = uint8_t(s);
    carry = s >> 8;
  }
  const std::string non_canonical = vesk_core::hex_encode(raw);
  struct Case {
    // Printed when a row fails, since the loop below has a single expectation for the whole table.
    const char* what;
    Hash32 wallet;
    std::string message, signature;
    bool ok;
  } cases[] = {
      {"plain", P.pub, msg, sig, true},
      {"0x prefix", P.pub, msg, "0x" + sig, true},
      {"upper-case digits", P.pub, msg, upper, true},
      {"0X prefix", P.pub, msg, "0X" + sig, false},
      {"127 digits", P.pub, msg, sig.substr(1), false},
      {"130 digits", P.pub, msg, sig + "00", false},
      {"odd digit", P.pub, msg, sig.substr(0, 127) + "g", false},
      {"trailing line feed signed", P.pub, msg, P.sign(msg + "\n"), false},
      {"other wallet", D.pub, msg, sig, false},
      {"not a point", not_point, msg, sig, false},
      {"S not reduced", P.pub, msg, non_canonical, false},
  };
  // Each row changes one thing from the plain case, so a wrong answer points at one rule. Prefix
  // and digit case are tolerated only as lower-case 0x and either case of hex digit.
  for (const auto& c : cases) EXPECT_EQ(verify_wallet_sig(c.wallet, c.message, c.signature), c.ok) << c.what;
}

TEST(CourtChallenge, ArticleNames) {
  using ormek_court::Article;
  // A numeral or a full name is accepted in either case with blanks around it trimmed. Arabic
  // digits, an "Art." in front and numerals past XII give no article.
  EXPECT_EQ(article_by_name("vi"), Article::RightOfAppeal);
  EXPECT_EQ(article_by_name(" rightofappeal \t"), Article::RightOfAppeal);
  EXPECT_EQ(article_by_name("RIGHTOFAPPEAL"), Article::RightOfAppeal);
  EXPECT_EQ(article_by_name("xii"), Article::MoneyOnlyByVote);
  EXPECT_EQ(article_by_name("Art. VI"), std::nullopt);
  EXPECT_EQ(article_by_name("6"), std::nullopt);
  EXPECT_EQ(article_by_name("XIII"), std::nullopt);
}

TEST(CourtChallenge, Routes) {
  auto b = bridge_with(bench_spec());
  CourtActs acts(b);
  // Typed with a prefix and capitals on purpose: the challenge must show the wallet in lower case
  // without 0x, while the self-disclosure answer repeats the typed form in its wallet member.
  const std::string w = "wallet=0x" + std::string(64, 'A');
  // The act route reads no state: it answers with an empty archive.
  Response r = CourtActs::act_challenge_route(get("kind=hear&subject=&nonce=%2B7&" + w));
  // %2B7 decodes to +7, which reads as 7, and an empty subject is allowed.
  EXPECT_EQ(data_of(r), "{\"challenge\":\"ormek-court/hear/v1\\nwallet:" + std::string(64, 'a') +
                            "\\nsubject:\\nnonce:7\",\"nonce\":7,\"sign_with\":\"ed25519 over the exact challenge bytes, "
                            "hex-encoded\"}");
  EXPECT_EQ(error_of(CourtActs::act_challenge_route(get("kind=Hear&subject=x&" + w))),
            R"(kind must be one of ["file-case", "hear", "rule", "appeal", "decide-appeal"])");
  // Kind and wallet are both bad here and the wallet is reported, so it is read first. The capital
  // 0X is no accepted prefix.
  EXPECT_EQ(error_of(CourtActs::act_challenge_route(get("kind=Hear&subject=x&wallet=0X" + std::string(64, 'a')))),
            "wallet must be 64 hex");
  EXPECT_EQ(CourtActs::act_challenge_route(get("kind=hear&subject=x&nonce=-7&" + w)).status, 400u);
  // A query that names the wallet twice is refused even though both values agree.
  EXPECT_EQ(CourtActs::act_challenge_route(get("kind=hear&subject=x&" + w + "&" + w)).status, 400u);
  // Unlike the act challenge, this route needs the archive: explicit heights do not help while no
  // block is held.
  EXPECT_EQ(error_of(acts.challenge(get(w + "&from_height=1&to_height=2"))), "the court holds no blocks yet");
  archive(*b, 5);
  archive(*b, 9);
  // The range runs backwards and lies outside the archive of 5 to 9, yet it is written as asked.
  // The archive bounds are only reported beside it.
  r = acts.challenge(get(w + "&from_height=900&to_height=100&nonce=0"));
  EXPECT_EQ(data_of(r), "{\"archive_from\":5,\"archive_to\":9,\"challenge\":\"ormek-court/self-disclosure/v1\\nwallet:" +
                            std::string(64, 'a') +
                            "\\nfrom:900\\nto:100\\nnonce:0\",\"from_height\":900,\"nonce\":0,\"sign_with\":\"ed25519 "
                            "over the exact challenge bytes (no trailing newline), hex-encoded\",\"to_height\":100,"
                            "\"wallet\":\"0x" +
                            std::string(64, 'A') + "\"}");
  // With no heights given, the range defaults to the archive's 5 and 9. The nonce is the largest
  // uint64_t, and one more is refused below.
  r = acts.challenge(get(w + "&nonce=18446744073709551615"));
  EXPECT_NE(data_of(r).find("\\nfrom:5\\nto:9\\nnonce:18446744073709551615\""), std::string::npos);
  EXPECT_EQ(acts.challenge(get(w + "&nonce=18446744073709551616")).status, 400u);
}

// ---- case acts

struct Court : ::testing::Test {
  std::shared_ptr<CourtBridge> b = bridge_with(bench_spec());
  // Limits of a million keep the gate out of these tests. Members are built in declaration order,
  // so b must stay above acts.
  CourtActs acts{b, 1000000, 1000000};

  static std::string sig_act(const Wallet& w, std::string_view kind, std::string_view subject, uint64_t nonce) {
    return w.sign(act_challenge(kind, w.pub, subject, nonce));
  }
  // Signs what the route is expected to check: the article's numeral, a bar and the claim, however
  // the article was typed, so "vi" signs as VI. An unknown article signs under "?", which is
  // refused before the signature matters. defendant_member is raw JSON with its own trailing
  // comma, and an empty signature asks for a correct one.
  Response file(const Wallet& w, std::string article, std::string claim, std::string defendant_member = "",
                std::string signature = "") {
    auto a = article_by_name(article);
    std::string subject = std::string(a ? ormek_court::article_numeral(*a) : "?") + "|" + claim;
    if (signature.empty()) signature = sig_act(w, "file-case", subject, 1);
    return acts.file_case(post("{\"wallet\":\"" + w.hex() + "\"," + defendant_member + "\"article\":" + q(article) +
                               ",\"claim\":" + q(claim) + ",\"nonce\":1,\"signature\":\"" + signature + "\"}"));
  }
  // The case text is signed as typed, so a test passing "0x" plus the id also signs the prefix.
  Response hear(const Wallet& w, const std::string& case_text) {
    return acts.hear(post("{\"wallet\":\"" + w.hex() + "\",\"case\":\"" + case_text + "\",\"nonce\":3,\"signature\":\"" +
                          sig_act(w, "hear", case_text, 3) + "\"}"));
  }
  // Gives the wire form of votes, an array of pairs such as [["ab",true],["cd",false]]. Order and
  // duplicates are kept, since tests send both.
  static std::string votes_json(const std::vector<std::pair<std::string, bool>>& votes) {
    std::string v = "[";
    for (size_t i = 0; i < votes.size(); ++i)
      v += (i ? ",[\"" : "[\"") + votes[i].first + "\"," + (votes[i].second ? "true]" : "false]");
    return v + "]";
  }
  // Verdict and holding enter the signed subject exactly as typed, blanks and capitals included,
  // though the route normalises the verdict when it reads it.
  Response rule(const Wallet& w, const std::string& case_text, const std::string& verdict,
                const std::vector<std::pair<std::string, bool>>& votes, const std::string& holding = "h") {
    return acts.rule(post("{\"wallet\":\"" + w.hex() + "\",\"case\":\"" + case_text + "\",\"verdict\":" + q(verdict) +
                          ",\"holding\":" + q(holding) + ",\"votes\":" + votes_json(votes) +
                          ",\"nonce\":4,\"signature\":\"" +
                          sig_act(w, "rule", case_text + "|" + verdict + "|" + holding, 4) + "\"}"));
  }
  Response appeal(const Wallet& w, const std::string& case_text) {
    return acts.appeal(post("{\"wallet\":\"" + w.hex() + "\",\"case\":\"" + case_text +
                            "\",\"nonce\":5,\"signature\":\"" + sig_act(w, "appeal", case_text, 5) + "\"}"));
  }
  Response decide(const Wallet& w, const std::string& case_text, const std::vector<std::pair<std::string, bool>>& votes,
                  const std::string& holding = "en banc") {
    return acts.decide_appeal(post("{\"wallet\":\"" + w.hex() + "\",\"case\":\"" + case_text + "\",\"holding\":" +
                                   q(holding) + ",\"votes\":" + votes_json(votes) + ",\"nonce\":6,\"signature\":\"" +
                                   sig_act(w, "decide-appeal", case_text + "|" + holding, 6) + "\"}"));
  }
  // A case heard by its drawn panel: (case id, panel).
  std::pair<std::string, std::vector<std::string>> heard(const std::string& claim) {
    // Files under Art. VI with P against D, so both may appeal later, then M convenes. The panel
    // is drawn, so votes must use the returned wallets and not assume J1 to J3. If filing fails
    // the id is empty and so is the panel.
    std::string id = text_after(data_of(file(P, "vi", claim, "\"defendant\":\"" + D.hex() + "\",")), "case");
    return {id, hexes_after(data_of(hear(M, id)), "panel")};
  }
};

TEST_F(Court, FilingChecksInOrder) {
  const std::string sig = sig_act(P, "file-case", "III|abc", 1);
  // Wallet, article, claim and signature are all bad here, and only the wallet is reported. The
  // calls that follow mend one at a time to bring out the next check.
  EXPECT_EQ(error_of(acts.file_case(post("{\"wallet\":\"0X" + P.hex() + "\",\"article\":\"XIII\",\"claim\":\"\","
                                         "\"nonce\":1,\"signature\":\"\"}"))),
            "wallet must be 64 hex");
  EXPECT_EQ(error_of(file(P, "XIII", "")), "unknown article \"XIII\" \xE2\x80\x94 use a numeral (I..XII) or the name");
  // 5000 blanks are both empty once trimmed and over the 4096 limit; the answer shows that
  // emptiness is tested first.
  EXPECT_EQ(error_of(file(P, "iii", std::string(5000, ' '))), "a case needs a claim");
  EXPECT_EQ(error_of(file(P, "iii", std::string(4097, 'c'))), "claim is too long (max 4096 bytes)");
  // The signature is genuine but covers "abd" while the body says "abc", so it is the rebuilt
  // challenge that fails.
  EXPECT_EQ(error_of(file(P, "iii", "abc", "", sig_act(P, "file-case", "III|abd", 1))),
            "signature does not verify for that wallet");
  // The defendant is read after the signature: a bad one with a bad signature reports the signature.
  EXPECT_EQ(error_of(file(P, "iii", "abc", "\"defendant\":\"zz\",", sig_act(P, "file-case", "III|x", 1))),
            "signature does not verify for that wallet");
  // An empty string counts as a defendant given and must be 64 hex. Only null, as in the next
  // call, or leaving the member out means there is none.
  EXPECT_EQ(error_of(file(P, "iii", "abc", "\"defendant\":\"\",")), "defendant must be 64 hex");
  Response ok = file(P, " spendkeysneverleave ", "abc", "\"defendant\":null,");
  EXPECT_EQ(error_of(ok), "");
  const std::string id = text_after(data_of(ok), "case");
  EXPECT_EQ(data_of(ok), "{\"article\":\"III\",\"case\":\"" + id +
                             "\",\"next\":\"a panel must be seated: POST /v1/court/case/hear\",\"status\":\"Filed\"}");
  // The same filing at the same court time gives the same id; a new block a new one.
  EXPECT_EQ(text_after(data_of(file(P, "III", "abc")), "case"), id);
  // Exactly 4096 bytes pass; the 4097 above were one too many.
  EXPECT_EQ(error_of(file(P, "iii", std::string(4096, 'c'))), "");
  // Archiving a block moves the court's time on, which is what gives the same filing a new id.
  archive(*b, 1);
  EXPECT_NE(text_after(data_of(file(P, "III", "abc")), "case"), id);
  // The record also comes as an array of its values; a missing nonce is the decoder's.
  EXPECT_EQ(error_of(acts.file_case(post("[\"" + P.hex() + "\",null,\"III\",\"abc\",1,\"" + sig + "\"]"))), "");
  Response no_nonce = acts.file_case(post("{\"wallet\":\"" + P.hex() + "\",\"article\":\"I\",\"claim\":\"x\","
                                          "\"signature\":\"\",\"memo\":1}"));
  // A body that parses as JSON but lacks a field is 422, while text that is not JSON gets 400 in
  // the gate test. The unknown member memo is not what the decoder reports.
  EXPECT_EQ(no_nonce.status, 422u);
  EXPECT_NE(no_nonce.body.find("missing field `nonce`"), std::string::npos);
}

TEST_F(Court, HearingChecksInOrder) {
  const std::string id = text_after(data_of(file(P, "vi", "claim")), "case");
  const std::string unknown(64, 'e');
  // The prefix is followed by only 63 digits, so 65 characters in all do not make up for the
  // missing digit.
  EXPECT_EQ(error_of(hear(M, "0x" + unknown.substr(1))), "case must be 64 hex");
  // Rank before the case: an outsider on an unknown case hears the rank refusal.
  EXPECT_EQ(error_of(hear(X, unknown)), "only a member of the bench may convene a hearing");
  EXPECT_EQ(error_of(hear(C, id)), "a Clerk may not convene a hearing \xE2\x80\x94 Magistrate and above sit");
  EXPECT_EQ(error_of(hear(A, id)), "a Advocate may not convene a hearing \xE2\x80\x94 Magistrate and above sit");
  // M ranks high enough, so the same unknown case now gets past the rank check and is looked up.
  EXPECT_EQ(error_of(hear(M, unknown)), "no such case");
  Response ok = hear(M, "0x" + id);
  EXPECT_EQ(error_of(ok), "");
  EXPECT_EQ(hexes_after(data_of(ok), "panel").size(), 3u);
  // The answer repeats the case as it was typed, prefix included, rather than the bare id.
  EXPECT_EQ(text_after(data_of(ok), "case"), "0x" + id);
  // The first hearing moved the case from Filed to Heard, so a panel cannot be drawn a second
  // time.
  EXPECT_EQ(error_of(hear(M, id)), "case is Heard; this act needs Filed");
}

TEST_F(Court, RulingChecksInOrder) {
  auto [id, panel] = heard("ruling");
  ASSERT_EQ(panel.size(), 3u);
  EXPECT_EQ(error_of(rule(M, id, "upheld!", {})), "unknown verdict \"upheld!\": upheld | reversed | remanded | dismissed");
  // The verdict is trimmed before it is matched, and the message quotes the trimmed text, hence
  // the empty quotes.
  EXPECT_EQ(error_of(rule(M, id, "  ", {})), "unknown verdict \"\": upheld | reversed | remanded | dismissed");
  EXPECT_EQ(error_of(rule(M, id, "upheld", {}, std::string(4097, 'h'))), "holding is too long (max 4096 bytes)");
  // Vote wallets are read before the rank: a Clerk with a bad vote hears of the vote.
  EXPECT_EQ(error_of(rule(C, id, "upheld", {{"nope", true}})), "vote wallet \"nope\" is not 64 hex");
  EXPECT_EQ(error_of(rule(C, id, "upheld", {})), "only a sitting member may submit a ruling");
  // The number of votes is checked before who cast them and before the tally.
  EXPECT_EQ(error_of(rule(M, id, "upheld", {})), "every panel member must vote: 0 of 3");
  EXPECT_EQ(error_of(rule(M, id, "upheld", {{panel[0], true}, {panel[1], true}})), "every panel member must vote: 2 of 3");
  // Three votes satisfy the count, so the repeated wallet is what gets caught; the third panel
  // member's silence is not mentioned.
  EXPECT_EQ(error_of(rule(M, id, "upheld", {{panel[0], true}, {panel[0], true}, {panel[1], true}})),
            "vote from " + panel[0] + " is not from a panel member (or is a duplicate)");
  // One for and two against cannot carry the stated verdict. The refusal leaves the case Heard, so
  // the ruling below can still be made.
  EXPECT_EQ(error_of(rule(M, id, "upheld", {{panel[0], true}, {panel[1], false}, {panel[2], false}})),
            "verdict Upheld contradicts the vote (1-2)");
  // Two to one is enough, and the verdict is matched without regard to blanks or case.
  Response ok = rule(M, id, " UPHELD ", {{panel[0], true}, {panel[1], true}, {panel[2], false}});
  EXPECT_EQ(error_of(ok), "");
  EXPECT_EQ(data_of(ok), "{\"next\":\"a party may appeal once: POST /v1/court/case/appeal\",\"ruling\":\"" +
                             text_after(data_of(ok), "ruling") + "\",\"sets_precedent\":true,\"verdict\":\"Upheld\"}");
  // A full and unanimous vote is refused all the same, since the case is no longer Heard.
  EXPECT_EQ(error_of(rule(M, id, "upheld", {{panel[0], true}, {panel[1], true}, {panel[2], true}})),
            "case is Decided; this act needs Heard");
  auto [id2, panel2] = heard("dismiss me");
  // The vote is unanimous, so it is the verdict of dismissal and not a thin majority that keeps
  // this ruling from setting precedent.
  EXPECT_NE(data_of(rule(J1, id2, "dismissed", {{panel2[0], true}, {panel2[1], true}, {panel2[2], true}}))
                .find("\"sets_precedent\":false"),
            std::string::npos);
}

TEST_F(Court, AppealAndDecision) {
  auto [id, panel] = heard("appeal me");
  EXPECT_EQ(error_of(appeal(P, id)), "case is Heard; this act needs Decided");
  ASSERT_EQ(error_of(rule(M, id, "upheld", {{panel[0], true}, {panel[1], true}, {panel[2], true}})), "");
  // No votes are sent, yet the status is reported, so the status is tested before the vote count.
  EXPECT_EQ(error_of(decide(J1, id, {})), "case is Decided; this act needs OnAppeal");
  // J1 sits as a justice but is neither plaintiff nor defendant, and rank gives no right to
  // appeal.
  EXPECT_EQ(error_of(appeal(J1, id)), "Art. VI: only a party may appeal");
  Response ok = appeal(D, "0x" + id);
  EXPECT_EQ(error_of(ok), "");
  const auto en_banc = hexes_after(data_of(ok), "en_banc");
  // Every justice sits en banc, so the size is the four from bench_spec with no draw, and the list
  // comes back sorted.
  EXPECT_EQ(en_banc.size(), 4u);
  EXPECT_TRUE(std::is_sorted(en_banc.begin(), en_banc.end()));
  EXPECT_NE(data_of(ok).find("\"next\":\"POST /v1/court/case/decide_appeal\",\"note\":\"reversal takes a simple "
                             "majority; overruling the precedent takes two thirds (Art. VII)\"}"),
            std::string::npos);
  // The court tests the one appeal before the status.
  EXPECT_EQ(error_of(appeal(P, id)), "Art. VI: a case may be appealed once");
  // Decision: votes read before the rank, then the rank, then the court.
  EXPECT_EQ(error_of(decide(M, id, {{"0x", true}})), "vote wallet \"0x\" is not 64 hex");
  // M could convene the hearing and submit the ruling, but an en banc decision needs the higher
  // rank.
  EXPECT_EQ(error_of(decide(M, id, {})), "only a Justice of this court may submit an en banc decision");
  EXPECT_EQ(error_of(decide(J1, id, {})), "every panel member must vote: 0 of 4");
  // Four votes meet the count of four, so the refusal is about M, who is on the bench but not
  // among the justices.
  EXPECT_EQ(error_of(decide(J1, id, {{en_banc[0], true}, {en_banc[1], true}, {en_banc[2], false}, {M.hex(), false}})),
            "vote from " + M.hex() + " is not from a panel member (or is a duplicate)");
  // Two against two is no simple majority, so the panel's Upheld stands and the case becomes
  // Final.
  Response done = decide(J2, id, {{en_banc[0], true}, {en_banc[1], true}, {en_banc[2], false}, {en_banc[3], false}});
  EXPECT_EQ(data_of(done), "{\"case\":\"" + id + "\",\"status\":\"Final\",\"verdict\":\"Upheld\"}");
  // The case is now Final, yet the answer is still about the single appeal, because that rule is
  // tested ahead of the status.
  EXPECT_EQ(error_of(appeal(P, id)), "Art. VI: a case may be appealed once");
}

TEST(CourtEnBanc, TooFewJusticesRefusedBeforeTheCase) {
  // Two justices and a magistrate make three seats, but only justices count towards the en banc
  // court. The case does not exist either, and the size refusal must come first.
  auto b = bridge_with(J1.hex() + ":justice," + J2.hex() + ":justice," + M.hex() + ":magistrate");
  CourtActs acts(b);
  const std::string unknown(64, 'e');
  Response r = acts.decide_appeal(post("{\"wallet\":\"" + J1.hex() + "\",\"case\":\"" + unknown +
                                       "\",\"holding\":\"h\",\"votes\":[],\"nonce\":0,\"signature\":\"" +
                                       J1.sign(act_challenge("decide-appeal", J1.pub, unknown + "|h", 0)) + "\"}"));
  EXPECT_EQ(error_of(r), "a panel needs at least 3 members, got 2");
}

TEST_F(Court, FullDocketRefusesActs) {
  // Entries go in directly under the court's write lock, since filing 100000 signed cases through
  // the route would be slow. The loop ends because each contempt record adds to the docket.
  b->court().write([](SupremeCourt& c) {
    while (c.docket().size() < kMaxDocketEntries) c.record_contempt(Hash32{}, Hash32{}, "", 0);
  });
  EXPECT_EQ(error_of(file(P, "i", "x")), "the court's docket is full (100000 entries); a restart empties it");
}

TEST_F(Court, PoisonedCourtLock) {
  // Stands in for a failure while the lock was held: routes that need the court must then answer
  // with an error instead of using its state.
  b->court().poison_for_test();
  EXPECT_EQ(error_of(file(P, "i", "x")), "court lock poisoned");
  // The act challenge reads nothing.
  EXPECT_EQ(error_of(CourtActs::act_challenge_route(get("kind=rule&subject=s&wallet=" + P.hex()))), "");
}

// ---- the gate

TEST(CourtGate, PerPeerThenNodeWide) {
  CourtGate gate;
  // admit returns nothing when the request may pass and the refusal text otherwise. Sixty pass in
  // this window and the next call is the sixty-first.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(gate.admit("10.0.0.1", 1000), std::nullopt);
  EXPECT_EQ(gate.admit("10.0.0.1", 1000), "rate limited \xE2\x80\x94 60 court requests per minute");
  EXPECT_EQ(gate.admit("10.0.0.1", 1060), std::nullopt);  // a new window
  CourtGate node;
  // Each request comes from a different peer, so no peer nears its own limit of 60 and only the
  // node-wide count can refuse the 601st.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(node.admit("10.0.1." + std::to_string(i), 5), std::nullopt);
  EXPECT_EQ(node.admit("10.9.9.9", 5), "rate limited \xE2\x80\x94 600 court requests per minute");
}

// Peers are addresses, and one client may have very many: the per-peer table stays at
// its cap within a minute, a peer already held keeps its window, and ended windows make room.
TEST(CourtGate, ManyPeersInOneMinuteStayWithinTheTable) {
  // The node-wide limit is raised to a million so that it does not refuse requests before the peer
  // table is full.
  CourtGate gate(60, 1'000'000);
  const size_t cap = ormek_api::dezuro::RateLimiter::kMaxKeys;
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(gate.admit("2001:db8::" + std::to_string(i), 1000), std::nullopt) << i;
  EXPECT_EQ(gate.admit("2001:db8::ffff:1", 1000), "rate limited \xE2\x80\x94 too many peers this minute, try again later");
  // Second 1059 is still inside the window opened at 1000. This peer already has an entry and has
  // used one request of 60, so a full table does not shut it out.
  EXPECT_EQ(gate.admit("2001:db8::0", 1059), std::nullopt);
  // At 1060 the old windows have ended and their entries can go, so the newcomer refused above now
  // finds room.
  EXPECT_EQ(gate.admit("2001:db8::ffff:1", 1060), std::nullopt);
}

TEST(CourtGate, BeforeAnyCheck) {
  auto b = bridge_with(bench_spec());
  // One request per peer and minute makes the second call from the same address the refused one.
  CourtActs acts(b, 1, 600);
  EXPECT_EQ(acts.hear(post("not json")).status, 400u);
  // Even a body the decoder refuses counts, and the next is gated before decoding.
  Response r = acts.hear(post("not json"));
  // A gate refusal is a 200 with the error in the envelope, while the decoder answers 400, so the
  // status tells which of the two spoke.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(error_of(r), "rate limited \xE2\x80\x94 1 court requests per minute");
  // Another address has its own count, so its bad body reaches the decoder.
  EXPECT_EQ(acts.hear(post("not json", "10.0.0.2")).status, 400u);
}

}  // namespace
}  // namespace court_test
