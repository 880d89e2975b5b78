/*
 * Runs the court's appointments, honours, cases, rulings and appeals through the bench and the
 * register, and logs the results in the docket. A call that can be refused makes its checks first,
 * changes the bench or register next and appends its docket event last, so a refusal here leaves
 * no event. A case passes through file_case, hear and rule, and may go on to appeal and
 * decide_appeal; rule needs a heard case and decide_appeal one on appeal. Errors from the parts
 * are wrapped in one CourtError, and court_root condenses the parts and the orders into one hash.
 */
#include "ormek_court/lib.hpp"

#include <algorithm>
#include <array>

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>
#include <vesk_core/text.hpp>
#include <vesk_sqisign/sqisign.hpp>

namespace ormek_court {

namespace {

using vesk_core::Err;

// Feeds the low `bytes` bytes of v, least significant first, so the hash does not depend on the
// machine's byte order: 258 in 4 bytes goes in as 2, 1, 0, 0. `bytes` must not exceed 8, the size
// of the buffer.
void hash_le(vesk_blake3::Hasher& h, uint64_t v, int bytes) {
  std::array<uint8_t, 8> b{};
  for (int i = 0; i < bytes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  h.update(vesk_core::ByteSpan(b.data(), static_cast<size_t>(bytes)));
}

}  // namespace

CourtKeys CourtKeys::from_seed(const Hash32& seed) {
  vesk_sqisign::SqiKeyPair pair = vesk_sqisign::keygen_from_seed(seed);
  return CourtKeys{std::move(pair.public_key), std::move(pair.secret_key)};
}

// Like the factories below, sets `kind` and just the payload that kind uses. text() picks the
// payload by the same `kind`, so a new kind needs both a factory and a case there.
CourtError CourtError::refused(Article a, std::string reason) {
  CourtError e;
  e.kind = Kind::Refused;
  e.article = a;
  e.reason = std::move(reason);
  return e;
}

CourtError CourtError::of(BenchError b) {
  CourtError e;
  e.kind = Kind::Bench;
  e.bench = std::move(b);
  return e;
}

CourtError CourtError::of(RulingError r) {
  CourtError e;
  e.kind = Kind::Ruling;
  e.ruling = std::move(r);
  return e;
}

CourtError CourtError::of(DisclosureError d) {
  CourtError e;
  e.kind = Kind::Disclosure;
  e.disclosure = std::move(d);
  return e;
}

CourtError CourtError::no_such_order() {
  CourtError e;
  e.kind = Kind::NoSuchOrder;
  return e;
}

CourtError CourtError::no_majority(uint32_t votes_for, uint32_t panel) {
  CourtError e;
  e.kind = Kind::NoMajority;
  e.votes_for = votes_for;
  e.panel = panel;
  return e;
}

// The name of the offending field travels in `reason`, the member Refused uses for its
// explanation; `kind` tells the two uses apart.
CourtError CourtError::bad_text(std::string field) {
  CourtError e;
  e.kind = Kind::BadText;
  e.reason = std::move(field);
  return e;
}

CourtError CourtError::request_time(uint64_t requested_ts, uint64_t now) {
  CourtError e;
  e.kind = Kind::RequestTime;
  e.requested_ts = requested_ts;
  e.now = now;
  return e;
}

std::string CourtError::text() const {
  switch (kind) {
    case Kind::Refused: return article_display(article) + ": " + reason;
    case Kind::Bench: return bench.text();
    case Kind::Ruling: return ruling.text();
    case Kind::Disclosure: return disclosure.text();
    case Kind::NoSuchOrder: return "no such order";
    case Kind::NoMajority:
      return "Art. II: a disclosure order needs a panel majority of at least three Magistrates (" +
             std::to_string(votes_for) + " of " + std::to_string(panel) + ")";
    case Kind::BadText: return reason + " is not valid UTF-8";
    case Kind::RequestTime:
      return "requested_ts " + std::to_string(requested_ts) + " is more than " +
             std::to_string(disclosure::kRequestClockSkewSecs) + " s from the court's clock (" + std::to_string(now) +
             ")";
  }
  // Reached only when `kind` holds a value outside the cases above; the text is then empty.
  return {};
}

// The pseudonym key and the bench's panel key both come from the seed, while the signing keys are
// handed in. with_keys can therefore supply other signing keys without changing where those two
// come from.
SupremeCourt::SupremeCourt(const Hash32& seed, CourtKeys keys)
    : keys_(std::move(keys)), pseudonym_key_(pseudonym_key_from_seed(seed)), bench_(Bench::panel_key_from_seed(seed)) {}

SupremeCourt SupremeCourt::from_seed(const Hash32& seed) { return SupremeCourt(seed, CourtKeys::from_seed(seed)); }

SupremeCourt SupremeCourt::with_keys(const Hash32& seed, CourtKeys keys) { return SupremeCourt(seed, std::move(keys)); }

SupremeCourt::Result<void> SupremeCourt::appoint(const Hash32& wallet, Rank rank, uint64_t ts) {
  // The bench decides first; if it refuses, the function returns before the docket is touched.
  if (auto r = bench_.appoint(wallet, rank, ts); !r.ok()) return Err(CourtError::of(std::move(r).error()));
  docket_.append(ts, events::JusticeAppointed{wallet, rank});
  return {};
}

void SupremeCourt::record_contempt(const Hash32& wallet, const Hash32& case_id, std::string_view reason,
                                   uint64_t ts) {
  docket_.append(ts, events::ContemptRecorded{wallet, case_id, std::string(reason)});
}

SupremeCourt::Result<void> SupremeCourt::confer_honour(events::HonourConferred honour, uint64_t ts) {
  if (auto r = bench_.record_honour(honour.recipient); !r.ok()) return Err(CourtError::of(std::move(r).error()));
  docket_.append(ts, std::move(honour));
  return {};
}

SupremeCourt::Result<Hash32> SupremeCourt::file_case(const Hash32& plaintiff, const std::optional<Hash32>& defendant,
                                                     Article article, std::string_view claim, uint64_t ts) {
  if (!vesk_core::is_valid_utf8(claim)) return Err(CourtError::bad_text("claim"));
  if (auto r = register_.file(plaintiff, defendant, article, claim, ts); !r.ok()) {
    return Err(CourtError::of(std::move(r).error()));
  }
  // Derived from the same five values the register was given, timestamp included, so the same
  // claim filed at another time is hashed from different input.
  const Hash32 id = ruling::case_id(plaintiff, defendant, article, claim, ts);
  docket_.append(ts, events::CaseFiled{id, plaintiff, defendant, article, std::string(claim)});
  return id;
}

SupremeCourt::Result<std::vector<Hash32>> SupremeCourt::hear(const Hash32& case_id, uint64_t panel_size,
                                                             uint64_t ts) {
  // Requests below three seats are raised to three: 1 becomes 3, while 5 stays 5.
  auto drawn = bench_.select_panel(case_id, std::max<uint64_t>(panel_size, 3));
  if (!drawn.ok()) return Err(CourtError::of(std::move(drawn).error()));
  std::vector<Hash32> panel = std::move(drawn).value();
  // The register must accept the hearing before bench_.record_panel runs, otherwise a refused
  // hearing would still be credited to the drawn panel.
  if (auto r = register_.hear(case_id, panel); !r.ok()) return Err(CourtError::of(std::move(r).error()));
  const Hash32 presiding = bench_.presiding(panel).value_or(Hash32{});
  bench_.record_panel(panel);
  docket_.append(ts, events::HearingHeld{case_id, panel, presiding});
  return panel;
}

// Checks text, case status, votes and citations before anything is changed, so an error return
// leaves register and docket as they were. Only then is the ruling built, hashed and stored.
SupremeCourt::Result<Hash32> SupremeCourt::rule(const Hash32& case_id, Verdict verdict, std::string_view holding,
                                                std::span<const Vote> votes, std::span<const Hash32> cites,
                                                uint64_t ts) {
  if (!vesk_core::is_valid_utf8(holding)) return Err(CourtError::bad_text("holding"));
  const Case* c = register_.find_case(case_id);
  if (c == nullptr) return Err(CourtError::of(RulingError(RulingError::Kind::NoSuchCase)));
  if (c->status != CaseStatus::Heard) {
    return Err(CourtError::of(RulingError::wrong_status(c->status, CaseStatus::Heard)));
  }
  auto counted = Register::tally(c->panel, votes);
  if (!counted.ok()) return Err(CourtError::of(std::move(counted).error()));
  const auto [votes_for, votes_against] = counted.value();
  // The verdict needs more votes for than against. A tie is refused like a defeat, and the case
  // stays Heard so that it can be ruled on again.
  if (votes_for <= votes_against) {
    return Err(CourtError::of(RulingError::verdict_contradicts_vote(verdict, votes_for, votes_against)));
  }
  // A ruling may cite only precedents the register knows and that no later ruling has overruled.
  for (const Hash32& cited : cites) {
    const Precedent* p = register_.precedent(cited);
    if (p == nullptr || p->overruled_by) return Err(CourtError::of(RulingError::unknown_precedent(cited)));
  }

  Ruling r;
  r.case_id = case_id;
  r.ts = ts;
  r.verdict = verdict;
  r.article = c->article;
  r.holding = std::string(holding);
  r.panel = c->panel;
  r.votes_for = votes_for;
  r.votes_against = votes_against;
  r.cites.assign(cites.begin(), cites.end());
  r.en_banc = false;
  // Computed once the other fields are filled in; the hash then serves as the ruling's id, so a
  // field set after this point would not be reflected in it.
  r.hash = Ruling::compute_hash(r);
  const Hash32 id = r.hash;
  const Article article = r.article;
  const bool sets_precedent = verdict != Verdict::Dismissed;
  if (sets_precedent) register_.set_precedent({id, case_id, article, r.holding, ts, std::nullopt});
  // Built before `r` is moved into the register, because the event needs its own copy of the
  // citations. The id and article were copied out above for the same reason.
  events::RulingIssued issued{case_id, id, verdict, article, votes_for, votes_against, r.cites};
  register_.record_ruling(std::move(r), CaseStatus::Decided);

  docket_.append(ts, std::move(issued));
  if (sets_precedent) docket_.append(ts, events::PrecedentSet{id, article, std::string(holding)});
  return id;
}

SupremeCourt::Result<Hash32> SupremeCourt::appeal(const Hash32& case_id, const Hash32& appellant, uint64_t ts) {
  auto of_ruling = register_.appeal(case_id, appellant);
  if (!of_ruling.ok()) return Err(CourtError::of(std::move(of_ruling).error()));
  docket_.append(ts, events::AppealFiled{case_id, appellant, of_ruling.value()});
  return of_ruling.value();
}

// Votes are cast for or against reversal by the whole en-banc bench. The result is true for
// reversed and false for upheld; both are successes, and errors mean that no decision was made.
SupremeCourt::Result<bool> SupremeCourt::decide_appeal(const Hash32& case_id, std::span<const Vote> votes,
                                                       std::string_view holding, uint64_t ts) {
  if (!vesk_core::is_valid_utf8(holding)) return Err(CourtError::bad_text("holding"));
  const std::vector<Hash32> bench = bench_.en_banc(case_id);
  const uint64_t k = bench.size();
  if (k < 3) return Err(CourtError::of(RulingError::panel_too_small(3, k)));
  const Case* c = register_.find_case(case_id);
  if (c == nullptr) return Err(CourtError::of(RulingError(RulingError::Kind::NoSuchCase)));
  if (c->status != CaseStatus::OnAppeal) {
    return Err(CourtError::of(RulingError::wrong_status(c->status, CaseStatus::OnAppeal)));
  }
  if (c->rulings.empty()) return Err(CourtError::of(RulingError(RulingError::Kind::NoSuchRuling)));
  // Copied before the appeal's own ruling is recorded, since the last entry is the ruling under
  // appeal only until then.
  const Hash32 of_ruling = c->rulings.back();
  auto counted = Register::tally(bench, votes);
  if (!counted.ok()) return Err(CourtError::of(std::move(counted).error()));
  const auto [f, a] = counted.value();
  // A tie does not reverse: 2 to 2 leaves the ruling upheld.
  const bool reversed = f > a;

  Ruling r;
  r.case_id = case_id;
  r.ts = ts;
  r.verdict = reversed ? Verdict::Reversed : Verdict::Upheld;
  r.article = c->article;
  r.holding = std::string(holding);
  r.panel = bench;
  r.votes_for = f;
  r.votes_against = a;
  r.cites = {of_ruling};
  r.en_banc = true;
  r.hash = Ruling::compute_hash(r);
  const Hash32 id = r.hash;
  const Verdict verdict = r.verdict;

  // Two thirds of the en-banc bench, rounded up, and a majority overrule.
  const bool two_thirds = uint64_t{f} * 3 >= 2 * k;
  // With a bench of 5, four votes overrule (12 >= 10), but three only reverse (9 < 10), leaving
  // the old precedent in force. A ruling that set no precedent, such as a dismissal, has nothing
  // to overrule.
  const bool overrules = two_thirds && reversed && register_.precedent(of_ruling) != nullptr;
  if (overrules) {
    register_.overrule(of_ruling, id);
    register_.set_precedent({id, case_id, r.article, r.holding, ts, std::nullopt});
  }
  register_.record_ruling(std::move(r), CaseStatus::Final);

  bench_.record_panel(bench);
  // The outcome is credited to the panel that gave the appealed ruling, not to the en-banc bench,
  // whose sitting was recorded just above.
  if (const Ruling* appealed = register_.ruling(of_ruling); appealed != nullptr) {
    if (reversed) {
      bench_.record_reversed(appealed->panel);
    } else {
      bench_.record_upheld(appealed->panel);
    }
  }
  const auto bench_size = static_cast<uint32_t>(k);
  docket_.append(ts, events::AppealDecided{case_id, id, verdict, f, bench_size});
  if (overrules) docket_.append(ts, events::PrecedentOverruled{of_ruling, id, f, bench_size});
  return reversed;
}

SupremeCourt::Result<void> SupremeCourt::revoke_disclosure(const Hash32& order_id, std::string_view reason,
                                                           uint64_t ts) {
  if (!vesk_core::is_valid_utf8(reason)) return Err(CourtError::bad_text("reason"));
  // The order itself stays in orders_. export_disclosure looks in revoked_ before anything else,
  // so later exports fail as revoked, and orders_root changes through the revoked flag.
  revoked_.insert(order_id);
  docket_.append(ts, events::DisclosureRevoked{order_id, std::string(reason)});
  return {};
}

// Each order adds the same 77 bytes: id 32, expiry 8, votes 4, packet root 32 and revoked flag 1.
// The fixed widths keep neighbouring entries apart without separators.
Hash32 SupremeCourt::orders_root() const {
  vesk_blake3::Hasher h;
  h.update("ormek-court/orders");
  static constexpr Hash32 kZero{};
  for (const auto& [id, order] : orders_) {
    h.update(id);
    hash_le(h, order.expires_ts, 8);
    hash_le(h, order.votes_for, 4);
    const auto it = exported_.find(id);
    // An order not yet exported contributes 32 zero bytes, which keeps the entry's width; a
    // repeated export replaces the earlier root.
    h.update(it == exported_.end() ? kZero : it->second);
    const uint8_t revoked = revoked_.count(id) != 0 ? 1 : 0;
    h.update(vesk_core::ByteSpan(&revoked, 1));
  }
  return h.finalize();
}

// The label and the sequence of parts define the value, so reordering, adding or dropping an
// update changes the root of an unchanged court. Exports place this root in the seal.
Hash32 SupremeCourt::court_root() const {
  vesk_blake3::Hasher h;
  h.update("ormek-court/root/v3");
  h.update(constitution_hash());
  h.update(docket_.root());
  h.update(bench_.root());
  h.update(register_.cases_root());
  h.update(register_.precedent_root());
  h.update(orders_root());
  return h.finalize();
}

std::string SupremeCourt::court_root_hex() const { return vesk_core::hex_encode(court_root()); }

}  // namespace ormek_court
