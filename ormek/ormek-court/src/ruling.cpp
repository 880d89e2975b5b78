/*
 * Keeps the court's register of cases, rulings and precedents, and computes the hashes that commit
 * to them. A case is filed, then heard, then takes its next status from record_ruling, and it can
 * be appealed while it is Decided. hear and appeal check the current status and return a
 * RulingError without touching the case; record_ruling checks nothing and takes the status its
 * caller gives. The ids and roots are BLAKE3 hashes over a label and then the fields in a set
 * order, so changing that order changes them.
 */
#include "ormek_court/ruling.hpp"

#include <algorithm>
#include <array>

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {

namespace {

// Indexed by the enumerator's value, so the order must follow CaseStatus.
constexpr std::array<std::string_view, 5> kStatuses = {"Filed", "Heard", "Decided", "OnAppeal", "Final"};

// Feeds the low bytes of v, lowest first: 300 in 4 bytes is 2c 01 00 00. bytes may be 8 at most,
// the size of the buffer, and higher bits of v that do not fit are dropped.
void update_le(vesk_blake3::Hasher& h, uint64_t v, int bytes) {
  std::array<uint8_t, 8> b{};
  for (int i = 0; i < bytes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  h.update(vesk_core::ByteSpan(b.data(), static_cast<size_t>(bytes)));
}

void append_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<uint8_t>(v >> (8 * i))));
}

}  // namespace

std::string_view case_status_name(CaseStatus s) noexcept { return kStatuses[static_cast<size_t>(s)]; }

RulingError RulingError::wrong_status(CaseStatus is, CaseStatus needs) {
  RulingError e(Kind::WrongStatus);
  e.is = is;
  e.needs = needs;
  return e;
}

// The factories share the slots a, b and id, whose meaning depends on the kind, and text() must
// read them the same way. Here a is the size needed and b the size given; for unproven evidence
// they are height and index.
RulingError RulingError::panel_too_small(uint64_t need, uint64_t got) {
  RulingError e(Kind::PanelTooSmall);
  e.a = need;
  e.b = got;
  return e;
}

RulingError RulingError::not_on_panel(const Hash32& wallet) {
  RulingError e(Kind::NotOnPanel);
  e.id = wallet;
  return e;
}

RulingError RulingError::missing_votes(uint64_t got, uint64_t of) {
  RulingError e(Kind::MissingVotes);
  e.a = got;
  e.b = of;
  return e;
}

RulingError RulingError::verdict_contradicts_vote(Verdict v, uint64_t votes_for, uint64_t votes_against) {
  RulingError e(Kind::VerdictContradictsVote);
  e.verdict = v;
  e.a = votes_for;
  e.b = votes_against;
  return e;
}

RulingError RulingError::unknown_precedent(const Hash32& id) {
  RulingError e(Kind::UnknownPrecedent);
  e.id = id;
  return e;
}

RulingError RulingError::evidence_not_proven(uint64_t height, uint64_t index, std::string reason) {
  RulingError e(Kind::EvidenceNotProven);
  e.a = height;
  e.b = index;
  e.reason = std::move(reason);
  return e;
}

std::string RulingError::text() const {
  using std::to_string;
  switch (kind) {
    case Kind::NoSuchCase: return "no such case";
    case Kind::WrongStatus:
      return "case is " + std::string(case_status_name(is)) + "; this act needs " +
             std::string(case_status_name(needs));
    case Kind::EvidenceNotProven:
      return "Art. V: evidence at height " + to_string(a) + " index " + to_string(b) +
             " is not proven against the block's event_log_root (" + reason + ")";
    case Kind::PanelTooSmall:
      return "a panel needs at least " + to_string(a) + " members, got " + to_string(b);
    case Kind::NotOnPanel:
      return "vote from " + vesk_core::hex_encode(id) + " is not from a panel member (or is a duplicate)";
    case Kind::MissingVotes: return "every panel member must vote: " + to_string(a) + " of " + to_string(b);
    case Kind::VerdictContradictsVote:
      return "verdict " + std::string(verdict_name(verdict)) + " contradicts the vote (" + to_string(a) + "-" +
             to_string(b) + ")";
    case Kind::UnknownPrecedent: return "cites an overruled or unknown precedent " + vesk_core::hex_encode(id);
    case Kind::NotAParty: return "Art. VI: only a party may appeal";
    case Kind::AlreadyAppealed: return "Art. VI: a case may be appealed once";
    case Kind::NoSuchRuling: return "no such ruling";
    case Kind::CaseIdTaken: return "another case already has this id \xe2\x80\x94 change the claim or the time";
  }
  return {};
}

// An absent defendant adds no bytes and no lengths are mixed in, so an equal id alone does not
// prove two filings equal. Register::file therefore compares the fields as well.
Hash32 ruling::case_id(const Hash32& plaintiff, const std::optional<Hash32>& defendant, Article article,
                       std::string_view claim, uint64_t ts) {
  vesk_blake3::Hasher h;
  h.update("ormek-court/case");
  h.update(plaintiff);
  if (defendant) h.update(*defendant);
  h.update(article_numeral(article));
  h.update(claim);
  update_le(h, ts, 8);
  return h.finalize();
}

// r.hash is not an input, since it is the value being computed. The case id and time go first as
// raw bytes, and the JSON array after them keeps texts and lists apart by its own punctuation. The
// panel is hashed in the order given, so reordering it gives another hash.
Hash32 Ruling::compute_hash(const Ruling& r) {
  std::string head = "ormek-court/ruling";
  head.append(reinterpret_cast<const char*>(r.case_id.data()), r.case_id.size());
  append_le(head, r.ts, 8);
  CourtJson w(std::move(head));
  w.begin_array()
      .str(verdict_name(r.verdict))
      .str(article_name(r.article))
      .str(r.holding)
      .bytes32_list(r.panel)
      .num(r.votes_for)
      .num(r.votes_against)
      .bytes32_list(r.cites)
      .boolean(r.en_banc)
      .end_array();
  return vesk_blake3::hash(std::string_view(w.text()));
}

vesk_core::Result<std::pair<uint32_t, uint32_t>, RulingError> Register::tally(std::span<const Hash32> panel,
                                                                              std::span<const Vote> votes) {
  std::vector<Hash32> members(panel.begin(), panel.end());
  std::sort(members.begin(), members.end());
  // A wallet listed twice has one seat. A panel of three entries naming two wallets, with one yes
  // and one no, returns {1, 1}.
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<bool> voted(members.size(), false);
  uint32_t yes = 0, no = 0;
  size_t voters = 0;
  for (const Vote& v : votes) {
    const auto it = std::lower_bound(members.begin(), members.end(), v.wallet);
    // lower_bound needs the sorted list and gives the next larger member when the wallet is
    // absent, hence the second test.
    if (it == members.end() || *it != v.wallet) return vesk_core::Err(RulingError::not_on_panel(v.wallet));
    const auto at = static_cast<size_t>(it - members.begin());
    if (voted[at]) return vesk_core::Err(RulingError::not_on_panel(v.wallet));
    voted[at] = true;
    ++voters;
    ++(v.yes ? yes : no);
  }
  // Each counted vote belongs to a different member, so equal counts mean the whole panel has
  // voted.
  if (voters != members.size()) return vesk_core::Err(RulingError::missing_votes(voters, members.size()));
  return std::pair{yes, no};
}

vesk_core::Result<bool, RulingError> Register::file(const Hash32& plaintiff, const std::optional<Hash32>& defendant,
                                                    Article article, std::string_view claim, uint64_t ts) {
  const Hash32 id = ruling::case_id(plaintiff, defendant, article, claim, ts);
  const auto it = cases_.find(id);
  if (it != cases_.end()) {
    // An exact repeat returns false and changes nothing; true is kept for a new case. Different
    // fields under the same id are an error, because an id stands for one case.
    const Case& c = it->second;
    const bool same = c.plaintiff == plaintiff && c.defendant == defendant && c.article == article &&
                      c.claim == claim && c.ts == ts;
    if (!same) return vesk_core::Err(RulingError(RulingError::Kind::CaseIdTaken));
    return false;
  }
  Case c;
  c.id = id;
  c.plaintiff = plaintiff;
  c.defendant = defendant;
  c.article = article;
  c.claim = std::string(claim);
  c.ts = ts;
  cases_.emplace(id, std::move(c));
  return true;
}

vesk_core::Result<void, RulingError> Register::hear(const Hash32& case_id, std::vector<Hash32> panel) {
  // The size is tested before the case is looked up, and the checks precede the writes, so a
  // refused hearing leaves the case as it was.
  if (panel.size() < 3) return vesk_core::Err(RulingError::panel_too_small(3, panel.size()));
  const auto it = cases_.find(case_id);
  if (it == cases_.end()) return vesk_core::Err(RulingError(RulingError::Kind::NoSuchCase));
  Case& c = it->second;
  if (c.status != CaseStatus::Filed) return vesk_core::Err(RulingError::wrong_status(c.status, CaseStatus::Filed));
  c.panel = std::move(panel);
  c.status = CaseStatus::Heard;
  return {};
}

vesk_core::Result<Hash32, RulingError> Register::appeal(const Hash32& case_id, const Hash32& appellant) {
  const auto it = cases_.find(case_id);
  if (it == cases_.end()) return vesk_core::Err(RulingError(RulingError::Kind::NoSuchCase));
  Case& c = it->second;
  // Tested before the status: during an appeal the status is OnAppeal, and a second attempt is
  // then answered with AlreadyAppealed rather than WrongStatus.
  if (c.appealed) return vesk_core::Err(RulingError(RulingError::Kind::AlreadyAppealed));
  if (c.status != CaseStatus::Decided) {
    return vesk_core::Err(RulingError::wrong_status(c.status, CaseStatus::Decided));
  }
  // The defendant is optional, and an empty optional equals no wallet, so a case without one can
  // be appealed by the plaintiff alone.
  if (appellant != c.plaintiff && appellant != c.defendant) {
    return vesk_core::Err(RulingError(RulingError::Kind::NotAParty));
  }
  if (c.rulings.empty()) return vesk_core::Err(RulingError(RulingError::Kind::NoSuchRuling));
  c.appealed = true;
  c.status = CaseStatus::OnAppeal;
  return c.rulings.back();
}

void Register::record_ruling(Ruling r, CaseStatus next) {
  const auto it = cases_.find(r.case_id);
  if (it != cases_.end()) {
    it->second.rulings.push_back(r.hash);
    it->second.status = next;
  }
  // Copied out before r is moved from. The caller must have set r.hash, as it is the key here and
  // the entry in the case's list.
  const Hash32 id = r.hash;
  rulings_.insert_or_assign(id, std::move(r));
}

void Register::set_precedent(Precedent p) {
  const Hash32 id = p.ruling;
  precedents_.insert_or_assign(id, std::move(p));
}

// The first overruling stands: a later one, or an unknown id, changes nothing.
void Register::overrule(const Hash32& of, const Hash32& by) {
  const auto it = precedents_.find(of);
  if (it != precedents_.end() && !it->second.overruled_by) it->second.overruled_by = by;
}

// The pointer leads into the register's own map, so it must not outlive the register; nullptr
// means the id is unknown.
const Case* Register::find_case(const Hash32& id) const {
  const auto it = cases_.find(id);
  return it == cases_.end() ? nullptr : &it->second;
}

const Ruling* Register::ruling(const Hash32& id) const {
  const auto it = rulings_.find(id);
  return it == rulings_.end() ? nullptr : &it->second;
}

const Precedent* Register::precedent(const Hash32& id) const {
  const auto it = precedents_.find(id);
  return it == precedents_.end() ? nullptr : &it->second;
}

std::vector<const Precedent*> Register::live_precedents() const {
  std::vector<const Precedent*> out;
  for (const auto& [id, p] : precedents_) {
    if (!p.overruled_by) out.push_back(&p);
  }
  return out;
}

Hash32 Register::cases_root() const {
  vesk_blake3::Hasher h;
  h.update("ormek-court/cases");
  // Each case goes in as id, status, evidence leaves and ruling hashes, in the map's order. A new
  // ruling or a change of status changes the root, while the panel is not covered.
  for (const auto& [id, c] : cases_) {
    h.update(id);
    const auto status = static_cast<uint8_t>(c.status);
    h.update(vesk_core::ByteSpan(&status, 1));
    for (const EvidenceItem& e : c.evidence) h.update(e.leaf);
    for (const Hash32& r : c.rulings) h.update(r);
  }
  return h.finalize();
}

Hash32 Register::precedent_root() const {
  vesk_blake3::Hasher h;
  h.update("ormek-court/precedents/v3");
  update_le(h, precedents_.size(), 8);
  static constexpr Hash32 kZero{};
  for (const auto& [id, p] : precedents_) {
    h.update(id);
    h.update(p.case_id);
    const uint8_t number = article_number(p.article);
    h.update(vesk_core::ByteSpan(&number, 1));
    // The holding is the one part of varying length, so its length goes in front; without it,
    // where the text ends and the time begins would be unclear.
    update_le(h, p.holding.size(), 4);
    h.update(p.holding);
    update_le(h, p.ts, 8);
    // An absent overruling is written as flag 0 and 32 zero bytes, so an entry has the same layout
    // either way.
    const uint8_t flag = p.overruled_by ? 1 : 0;
    h.update(vesk_core::ByteSpan(&flag, 1));
    h.update(p.overruled_by ? *p.overruled_by : kZero);
  }
  return h.finalize();
}

}  // namespace ormek_court
