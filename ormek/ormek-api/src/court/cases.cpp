// The challenge routes and the five case acts: filing, hearing, ruling, appeal, decision.
#include <array>

#include "ormek_api/court_acts.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/query_record.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::court {

namespace {

using ormek_court::Rank;
using vesk_http::Request;
using vesk_http::Response;

// The five acts below pass these same strings to act_challenge as literals, and the refusal in
// act_challenge_route spells them out again. A kind changed here alone would hand clients a
// challenge that the act itself builds differently, so their signatures would no longer verify.
constexpr std::array<std::string_view, 5> kActKinds = {"file-case", "hear", "rule", "appeal", "decide-appeal"};

// White space as the claim and verdict rules mean it: Unicode's, at both ends.
std::string_view trim(std::string_view s) { return vesk_core::trim_unicode_whitespace(s); }

// An object written member by member (callers keep the keys in alphabetical order).
class Obj {
 public:
  Obj& text(std::string_view key, std::string_view v) {
    open(key);
    append_json_string(out_, v);
    return *this;
  }
  Obj& num(std::string_view key, uint64_t v) {
    open(key);
    out_ += std::to_string(v);
    return *this;
  }
  Obj& boolean(std::string_view key, bool v) {
    open(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  // Writes the hashes as an array of lower-case hex strings in the order given; an empty vector
  // gives [].
  Obj& hexes(std::string_view key, const std::vector<Hash32>& v) {
    open(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, hex_lower(v[i]));
    }
    out_ += ']';
    return *this;
  }
  // Closes the object and moves the buffer out, so this has to be the last call on an Obj: the
  // builder can't be relied on to hold its text afterwards.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // The buffer starts as a lone brace, so a size of 1 means no member has been written yet and the
  // comma is left out. For example, text("a", "x") followed by num("b", 2) and done() gives
  // {"a":"x","b":2}.
  void open(std::string_view key) {
    out_ += out_.size() == 1 ? "" : ",";
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

// An act's outcome under the court lock: the data object or the refusal.
struct Outcome {
  // Selects how under_court reads the text below: finished JSON for answer_ok when true, a plain
  // message for answer_err when false.
  bool ok = false;
  std::string text;
  static Outcome data(std::string json) { return {true, std::move(json)}; }
  static Outcome refuse(std::string msg) { return {false, std::move(msg)}; }
};

std::string docket_full_text() {
  return "the court's docket is full (" + std::to_string(kMaxDocketEntries) + " entries); a restart empties it";
}

// Runs `act` under the court's write lock; "court lock poisoned" when it is.
template <class F>
Response under_court(CourtBridge& bridge, F&& act) {
  // The docket limit is tested under the same write lock that the act runs in, so no other writer
  // can add an entry between the test and the act. At exactly kMaxDocketEntries the act is already
  // refused.
  std::optional<Outcome> out = bridge.court().write([&](SupremeCourt& court) -> Outcome {
    if (court.docket().size() >= kMaxDocketEntries) return Outcome::refuse(docket_full_text());
    return act(court);
  });
  // An empty optional means the lock was poisoned and there is no outcome to report. A refusal by
  // the court is a filled Outcome with ok false, and its own text goes to the client.
  if (!out) return answer_err("court lock poisoned");
  return out->ok ? answer_ok(out->text) : answer_err(out->text);
}

// The votes as the court takes them, or the refusal naming the first bad wallet.
std::variant<std::vector<ormek_court::Vote>, std::string> read_votes(const std::vector<VoteText>& votes) {
  std::vector<ormek_court::Vote> out;
  out.reserve(votes.size());
  // Stops at the first wallet that doesn't parse, so one bad entry refuses the whole list. Votes
  // keep their order, and repeated wallets are passed on as they stand; an empty list gives an
  // empty vector, not a refusal.
  for (const auto& [text, yes] : votes) {
    auto w = hex32(text);
    if (!w) return "vote wallet " + quote_text(text) + " is not 64 hex";
    out.push_back({*w, yes});
  }
  return out;
}

// Matches exact lower-case names, so the caller has to trim and lower the text first, as rule
// does; "Upheld" would give nullopt here.
std::optional<ormek_court::Verdict> verdict_by_name(std::string_view lowered) {
  using ormek_court::Verdict;
  if (lowered == "upheld") return Verdict::Upheld;
  if (lowered == "reversed") return Verdict::Reversed;
  if (lowered == "remanded") return Verdict::Remanded;
  if (lowered == "dismissed") return Verdict::Dismissed;
  return std::nullopt;
}

std::string holding_too_long() { return "holding is too long (max " + std::to_string(kMaxHoldingBytes) + " bytes)"; }

constexpr std::string_view kBadSig = "signature does not verify for that wallet";

}  // namespace

// The two limits go straight to the gate that admits requests; the bridge is shared, which keeps
// it alive as long as this object.
CourtActs::CourtActs(std::shared_ptr<CourtBridge> bridge, uint64_t per_peer, uint64_t node_wide)
    : bridge_(std::move(bridge)), gate_(per_peer, node_wide) {}

// Returns the refusal to send, or nullopt when the request may go on. The acts call it before they
// decode the body, so a malformed or wrongly signed request has already passed through the gate
// when it is refused.
std::optional<Response> CourtActs::gate(const Request& r) {
  if (auto refused = gate_.admit(r.peer, now_s())) return answer_err(*refused);
  return std::nullopt;
}

// ---- challenges

Response CourtActs::challenge(const Request& r) const {
  auto q = extract_query_record<ChallengeQuery>(r);
  if (!q.ok()) return std::move(q).error();
  auto wallet = hex32(q->wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto cov = bridge_->coverage();
  if (!cov) return answer_err("the court holds no blocks yet");
  // A height the client leaves out becomes the matching end of the archive's coverage. The range
  // isn't compared with the archive here; prepare_self does that when the signed request arrives.
  const uint64_t from = q->from_height.value_or(cov->first), to = q->to_height.value_or(cov->second);
  // A nonce sent by the client is kept, even zero; otherwise the current seconds are used. The
  // answer repeats the nonce and both heights because the client has to send back the same values:
  // prepare_self rebuilds the challenge from them. If to_height was left out here at coverage
  // 10..50 and is left out again at 10..51, the second challenge is built with 51 and the first
  // signature doesn't fit it.
  const uint64_t nonce = q->nonce ? *q->nonce : now_s();
  return answer_ok(Obj()
                       .num("archive_from", cov->first)
                       .num("archive_to", cov->second)
                       .text("challenge", self_challenge(*wallet, from, to, nonce))
                       .num("from_height", from)
                       .num("nonce", nonce)
                       .text("sign_with", "ed25519 over the exact challenge bytes (no trailing newline), hex-encoded")
                       .num("to_height", to)
                       .text("wallet", q->wallet)
                       .done());
}

// Uses no member state, which is why the route table can call it without a CourtActs. The subject
// is taken as sent, so the client has to compose it just as the act will: the case id for hear and
// appeal, numeral|claim for file-case, case|verdict|holding for rule, and case|holding for
// decide-appeal.
Response CourtActs::act_challenge_route(const Request& r) {
  auto q = extract_query_record<ActChallengeQuery>(r);
  if (!q.ok()) return std::move(q).error();
  auto wallet = hex32(q->wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  if (std::find(kActKinds.begin(), kActKinds.end(), q->kind) == kActKinds.end())
    return answer_err(R"(kind must be one of ["file-case", "hear", "rule", "appeal", "decide-appeal"])");
  const uint64_t nonce = q->nonce ? *q->nonce : now_s();
  return answer_ok(Obj()
                       .text("challenge", act_challenge(q->kind, *wallet, q->subject, nonce))
                       .num("nonce", nonce)
                       .text("sign_with", "ed25519 over the exact challenge bytes, hex-encoded")
                       .done());
}

// ---- filing

Response CourtActs::file_case(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<FileCaseReq>(r);
  if (!body.ok()) return body.error().response();
  const FileCaseReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  // Both the numeral and the name are accepted, but the signed subject below uses the numeral. A
  // client that sends the article by name still has to sign over the numeral.
  auto article = article_by_name(q.article);
  if (!article) return answer_err("unknown article " + quote_text(q.article) + " \xE2\x80\x94 use a numeral (I..XII) or the name");
  // Trimming serves this emptiness test alone. The claim is measured, signed and filed with its
  // outer white space intact, and the limit counts bytes, not characters.
  if (trim(q.claim).empty()) return answer_err("a case needs a claim");
  if (q.claim.size() > kMaxClaimBytes)
    return answer_err("claim is too long (max " + std::to_string(kMaxClaimBytes) + " bytes)");
  const std::string_view numeral = ormek_court::article_numeral(*article);
  std::string subject;
  subject.reserve(numeral.size() + 1 + q.claim.size());
  // For the article with numeral IV and the claim "unpaid" the subject is "IV|unpaid". The
  // separator and the order have to match what the client put in the subject of its act challenge.
  subject.append(numeral).append("|").append(q.claim);
  if (!verify_wallet_sig(*wallet, act_challenge("file-case", *wallet, subject, q.nonce), q.signature))
    return answer_err(kBadSig);
  std::optional<Hash32> defendant;
  if (q.defendant) {
    defendant = hex32(*q.defendant);
    if (!defendant) return answer_err("defendant must be 64 hex");
  }
  // The time is read before the write lock is taken. The lambda may capture the locals by
  // reference because under_court runs it to the end before it returns.
  const uint64_t ts = bridge_->court_time();
  return under_court(*bridge_, [&](SupremeCourt& court) {
    auto id = court.file_case(*wallet, defendant, *article, q.claim, ts);
    if (!id.ok()) return Outcome::refuse(id.error().text());
    return Outcome::data(Obj()
                             .text("article", numeral)
                             .text("case", hex_lower(*id))
                             .text("next", "a panel must be seated: POST /v1/court/case/hear")
                             .text("status", "Filed")
                             .done());
  });
}

// ---- hearing

Response CourtActs::hear(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<HearReq>(r);
  if (!body.ok()) return body.error().response();
  const HearReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto case_id = hex32(q.case_id);
  if (!case_id) return answer_err("case must be 64 hex");
  // The case id is signed as the text the client sent, not as the parsed hash, so the same letter
  // case has to be used in the challenge and in the request.
  if (!verify_wallet_sig(*wallet, act_challenge("hear", *wallet, q.case_id, q.nonce), q.signature))
    return answer_err(kBadSig);
  const uint64_t ts = bridge_->court_time();
  return under_court(*bridge_, [&](SupremeCourt& court) {
    // Rank is looked up inside the lock so that the rank tested is the one in force when the
    // hearing is opened. A wallet with no rank and a wallet below Magistrate get different
    // refusals.
    auto rank = court.bench().rank_of(*wallet);
    if (!rank) return Outcome::refuse("only a member of the bench may convene a hearing");
    if (*rank < Rank::Magistrate)
      return Outcome::refuse("a " + std::string(ormek_court::rank_name(*rank)) +
                             " may not convene a hearing \xE2\x80\x94 Magistrate and above sit");
    auto panel = court.hear(*case_id, 3, ts);
    if (!panel.ok()) return Outcome::refuse(panel.error().text());
    return Outcome::data(Obj()
                             .text("case", q.case_id)
                             .text("next", "every panel member votes: POST /v1/court/case/rule")
                             .hexes("panel", *panel)
                             .done());
  });
}

// ---- ruling

Response CourtActs::rule(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<RuleReq>(r);
  if (!body.ok()) return body.error().response();
  const RuleReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto case_id = hex32(q.case_id);
  if (!case_id) return answer_err("case must be 64 hex");
  // Trims and then lowers ASCII letters, so " Upheld " is matched as "upheld". Bytes outside A to
  // Z stay as they are, and the refusal for an unknown verdict quotes this lowered form.
  std::string lowered(trim(q.verdict));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto verdict = verdict_by_name(lowered);
  if (!verdict) return answer_err("unknown verdict " + quote_text(lowered) + ": upheld | reversed | remanded | dismissed");
  if (q.holding.size() > kMaxHoldingBytes) return answer_err(holding_too_long());
  std::string subject;
  subject.reserve(q.case_id.size() + q.verdict.size() + q.holding.size() + 2);
  // The verdict enters the subject as sent, not in its lowered form. A client that sends "Upheld"
  // must have signed case|Upheld|holding; signing "upheld" would fail even though both name the
  // same verdict.
  subject.append(q.case_id).append("|").append(q.verdict).append("|").append(q.holding);
  if (!verify_wallet_sig(*wallet, act_challenge("rule", *wallet, subject, q.nonce), q.signature))
    return answer_err(kBadSig);
  // The votes are parsed after the signature check, so a bad vote wallet is reported just to a
  // caller whose signature verified. vote_list refers into this variant, which therefore has to
  // stay alive until under_court returns.
  auto votes = read_votes(q.votes);
  if (auto* bad = std::get_if<std::string>(&votes)) return answer_err(*bad);
  const auto& vote_list = std::get<std::vector<ormek_court::Vote>>(votes);
  const uint64_t ts = bridge_->court_time();
  return under_court(*bridge_, [&](SupremeCourt& court) {
    auto rank = court.bench().rank_of(*wallet);
    // A wallet off the bench and one below Magistrate share one refusal here, unlike in hear. The
    // null test has to come first, since the comparison dereferences the rank.
    if (!rank || *rank < Rank::Magistrate) return Outcome::refuse("only a sitting member may submit a ruling");
    auto ruling = court.rule(*case_id, *verdict, q.holding, vote_list, {}, ts);
    if (!ruling.ok()) return Outcome::refuse(ruling.error().text());
    return Outcome::data(Obj()
                             .text("next", "a party may appeal once: POST /v1/court/case/appeal")
                             .text("ruling", hex_lower(*ruling))
                             .boolean("sets_precedent", *verdict != ormek_court::Verdict::Dismissed)
                             .text("verdict", ormek_court::verdict_name(*verdict))
                             .done());
  });
}

// ---- appeal and its decision

Response CourtActs::appeal(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<AppealReq>(r);
  if (!body.ok()) return body.error().response();
  const AppealReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto case_id = hex32(q.case_id);
  if (!case_id) return answer_err("case must be 64 hex");
  if (!verify_wallet_sig(*wallet, act_challenge("appeal", *wallet, q.case_id, q.nonce), q.signature))
    return answer_err(kBadSig);
  const uint64_t ts = bridge_->court_time();
  return under_court(*bridge_, [&](SupremeCourt& court) {
    auto appealing = court.appeal(*case_id, *wallet, ts);
    if (!appealing.ok()) return Outcome::refuse(appealing.error().text());
    return Outcome::data(
        Obj()
            .text("appealing", hex_lower(*appealing))
            .text("case", q.case_id)
            .hexes("en_banc", court.bench().en_banc(*case_id))
            .text("next", "POST /v1/court/case/decide_appeal")
            .text("note", "reversal takes a simple majority; overruling the precedent takes two thirds (Art. VII)")
            .done());
  });
}

Response CourtActs::decide_appeal(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<DecideReq>(r);
  if (!body.ok()) return body.error().response();
  const DecideReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto case_id = hex32(q.case_id);
  if (!case_id) return answer_err("case must be 64 hex");
  if (q.holding.size() > kMaxHoldingBytes) return answer_err(holding_too_long());
  std::string subject;
  subject.reserve(q.case_id.size() + 1 + q.holding.size());
  // No verdict is part of this subject, because the request names none: the outcome follows from
  // the votes.
  subject.append(q.case_id).append("|").append(q.holding);
  if (!verify_wallet_sig(*wallet, act_challenge("decide-appeal", *wallet, subject, q.nonce), q.signature))
    return answer_err(kBadSig);
  auto votes = read_votes(q.votes);
  if (auto* bad = std::get_if<std::string>(&votes)) return answer_err(*bad);
  const auto& vote_list = std::get<std::vector<ormek_court::Vote>>(votes);
  const uint64_t ts = bridge_->court_time();
  return under_court(*bridge_, [&](SupremeCourt& court) {
    auto rank = court.bench().rank_of(*wallet);
    // The bar is higher than for hear and rule: a Magistrate may submit a panel's ruling but is
    // refused here.
    if (!rank || *rank < Rank::Justice)
      return Outcome::refuse("only a Justice of this court may submit an en banc decision");
    // The result carries two answers: ok() tells whether the court took the decision, and the
    // value inside tells whether the ruling was reversed. Testing the value without ok() first
    // would confuse a refusal with an outcome.
    auto reversed = court.decide_appeal(*case_id, vote_list, q.holding, ts);
    if (!reversed.ok()) return Outcome::refuse(reversed.error().text());
    return Outcome::data(Obj()
                             .text("case", q.case_id)
                             .text("status", "Final")
                             .text("verdict", *reversed ? "Reversed" : "Upheld")
                             .done());
  });
}

}  // namespace ormek_api::court
