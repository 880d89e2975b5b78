/*
 * Keeps an append-only docket in which every entry's leaf hashes the leaf before it, so a change
 * to an early entry shows in all later links. append() numbers an event, computes its leaf from
 * the event's JSON, files its number under the case, order and wallets it names, then stores it.
 * verify_chain() repeats the same leaf computation from the start, and root() folds the stored
 * leaves into one Merkle root. Since the JSON is part of what is hashed, a changed key, kind name
 * or field order makes existing entries fail verification.
 */
#include "ormek_court/docket.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <vesk_blake3/blake3.hpp>

#include "ormek_court/court_json.hpp"
#include "ormek_court/merkle.hpp"

namespace ormek_court {

namespace {

using namespace events;

// The variant's index selects the name, so this order must follow the order of alternatives in
// CourtEvent::Variant. The assertion below compares the counts and cannot notice two names that
// are swapped.
constexpr std::array<std::string_view, 20> kKinds = {
    "CaseFiled",          "EvidenceAdmitted",    "HearingHeld",       "RulingIssued",      "AppealFiled",
    "AppealDecided",      "PrecedentSet",        "PrecedentOverruled", "JusticeAppointed",  "Promoted",
    "Recused",            "ExamSat",             "CredentialConferred", "DisclosureOrdered", "DisclosureExported",
    "DisclosureRefused",  "DisclosureRevoked",   "ContemptRecorded",  "Superseded",        "HonourConferred",
};
static_assert(std::variant_size_v<CourtEvent::Variant> == kKinds.size());

// Opens the leaf input, so the hash of a docket entry starts from different bytes than the other
// hashes of this court.
constexpr std::string_view kLeafLabel = "ormek-court/docket";

// One overload per event type writes the members that follow "kind". The order of the calls is the
// order in the hashed text, and an absent defendant is written as null rather than left out.
void fields(CourtJson& w, const CaseFiled& e) {
  w.key("case").bytes32(e.case_id).key("plaintiff").bytes32(e.plaintiff).key("defendant").opt_bytes32(e.defendant);
  w.key("article").str(article_name(e.article)).key("claim").str(e.claim);
}
void fields(CourtJson& w, const EvidenceAdmitted& e) {
  w.key("case").bytes32(e.case_id).key("height").num(e.height).key("index").num(e.index);
  w.key("leaf").bytes32(e.leaf).key("tag").num(e.tag).key("proven").boolean(e.proven);
}
void fields(CourtJson& w, const HearingHeld& e) {
  w.key("case").bytes32(e.case_id).key("panel").bytes32_list(e.panel).key("presiding").bytes32(e.presiding);
}
void fields(CourtJson& w, const RulingIssued& e) {
  w.key("case").bytes32(e.case_id).key("ruling").bytes32(e.ruling).key("verdict").str(verdict_name(e.verdict));
  w.key("article").str(article_name(e.article)).key("votes_for").num(e.votes_for);
  w.key("votes_against").num(e.votes_against).key("cites").bytes32_list(e.cites);
}
void fields(CourtJson& w, const AppealFiled& e) {
  w.key("case").bytes32(e.case_id).key("appellant").bytes32(e.appellant).key("of_ruling").bytes32(e.of_ruling);
}
void fields(CourtJson& w, const AppealDecided& e) {
  w.key("case").bytes32(e.case_id).key("ruling").bytes32(e.ruling).key("verdict").str(verdict_name(e.verdict));
  w.key("votes_for").num(e.votes_for).key("bench").num(e.bench);
}
void fields(CourtJson& w, const PrecedentSet& e) {
  w.key("ruling").bytes32(e.ruling).key("article").str(article_name(e.article)).key("holding").str(e.holding);
}
void fields(CourtJson& w, const PrecedentOverruled& e) {
  w.key("ruling").bytes32(e.ruling).key("by").bytes32(e.by).key("votes_for").num(e.votes_for);
  w.key("bench").num(e.bench);
}
void fields(CourtJson& w, const JusticeAppointed& e) {
  w.key("justice").bytes32(e.justice).key("rank").str(rank_name(e.rank));
}
void fields(CourtJson& w, const Promoted& e) {
  w.key("justice").bytes32(e.justice).key("from").str(rank_name(e.from)).key("to").str(rank_name(e.to));
  w.key("votes_for").num(e.votes_for).key("electorate").num(e.electorate);
}
void fields(CourtJson& w, const Recused& e) {
  w.key("justice").bytes32(e.justice).key("case").bytes32(e.case_id).key("reason").str(e.reason);
}
void fields(CourtJson& w, const ExamSat& e) {
  w.key("candidate").bytes32(e.candidate).key("course").str(course_name(e.course));
  w.key("score_bps").num(e.score_bps).key("passed").boolean(e.passed);
}
void fields(CourtJson& w, const CredentialConferred& e) {
  w.key("holder").bytes32(e.holder).key("credential");
  // The credential writes itself as the value of the key just opened, so it has to produce exactly
  // one JSON value.
  e.credential.write_json(w);
  w.key("source").str(e.source);
}
void fields(CourtJson& w, const DisclosureOrdered& e) {
  w.key("order").bytes32(e.order).key("jurisdiction").str(e.jurisdiction).key("purpose").str(purpose_name(e.purpose));
  // subjects, and panel below, are written as plain numbers; the docket line does not list who
  // they are.
  w.key("subjects").num(e.subjects).key("from_height").num(e.from_height).key("to_height").num(e.to_height);
  w.key("expires_ts").num(e.expires_ts).key("votes_for").num(e.votes_for).key("panel").num(e.panel);
}
void fields(CourtJson& w, const DisclosureExported& e) {
  w.key("order").bytes32(e.order).key("packet_root").bytes32(e.packet_root).key("records").num(e.records);
  w.key("redacted_fields").num(e.redacted_fields).key("viewing_grants").num(e.viewing_grants);
}
void fields(CourtJson& w, const DisclosureRefused& e) {
  w.key("order").bytes32(e.order).key("article").str(article_name(e.article)).key("reason").str(e.reason);
}
void fields(CourtJson& w, const DisclosureRevoked& e) {
  w.key("order").bytes32(e.order).key("reason").str(e.reason);
}
void fields(CourtJson& w, const ContemptRecorded& e) {
  w.key("wallet").bytes32(e.wallet).key("case").bytes32(e.case_id).key("reason").str(e.reason);
}
void fields(CourtJson& w, const Superseded& e) { w.key("seq").num(e.seq).key("reason").str(e.reason); }
void fields(CourtJson& w, const HonourConferred& e) {
  w.key("order").str(e.order).key("rank").str(e.rank).key("recipient").bytes32(e.recipient);
  w.key("citation").str(e.citation).key("conferred_by").bytes32(e.conferred_by);
  w.key("approvals").num(e.approvals).key("operator_cosigned").boolean(e.operator_cosigned);
}

// Writes exactly eight bytes, lowest first, so the caller must have that much room at out.
void put_u64_le(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string_view CourtEvent::kind() const noexcept { return kKinds[v.index()]; }

void CourtEvent::write_json(CourtJson& w) const {
  w.begin_object().key("kind").str(kind());
  // Overload resolution picks the matching fields(), so a new event type without an overload fails
  // to compile.
  std::visit([&w](const auto& e) { fields(w, e); }, v);
  w.end_object();
}

std::string CourtEvent::encode() const {
  CourtJson w;
  write_json(w);
  return w.take();
}

namespace {

// Calls `f` on every wallet the event names, in field order (no list built: the docket
// indexes each one as it comes).
template <class F>
void for_each_wallet(const CourtEvent& event, F&& f) {
  std::visit(
      [&f](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The chain has no final else: an event type that is not listed yields no wallet and
        // compiles without complaint. A new type that names wallets therefore needs a branch here,
        // or it will be missing from the wallet index.
        if constexpr (std::is_same_v<T, CaseFiled>) {
          f(e.plaintiff);
          if (e.defendant) f(*e.defendant);
        } else if constexpr (std::is_same_v<T, HearingHeld>) {
          for (const Hash32& w : e.panel) f(w);
          f(e.presiding);
        } else if constexpr (std::is_same_v<T, AppealFiled>) {
          f(e.appellant);
        } else if constexpr (std::is_same_v<T, JusticeAppointed> || std::is_same_v<T, Promoted> ||
                             std::is_same_v<T, Recused>) {
          f(e.justice);
        } else if constexpr (std::is_same_v<T, ExamSat>) {
          f(e.candidate);
        } else if constexpr (std::is_same_v<T, CredentialConferred>) {
          f(e.holder);
        } else if constexpr (std::is_same_v<T, ContemptRecorded>) {
          f(e.wallet);
        } else if constexpr (std::is_same_v<T, HonourConferred>) {
          f(e.recipient);
          f(e.conferred_by);
        }
      },
      event.v);
}

}  // namespace

// Keeps field order and does not remove repeats.
std::vector<Hash32> CourtEvent::wallets() const {
  std::vector<Hash32> out;
  for_each_wallet(*this, [&out](const Hash32& w) { out.push_back(w); });
  return out;
}

std::optional<Hash32> CourtEvent::case_key() const {
  return std::visit(
      [](const auto& e) -> std::optional<Hash32> {
        using T = std::decay_t<decltype(e)>;
        // Recused and ContemptRecorded also carry a case, so they turn up under it beside the
        // filings and rulings. Types outside this list, such as PrecedentSet, are not filed under
        // a case.
        if constexpr (std::is_same_v<T, CaseFiled> || std::is_same_v<T, EvidenceAdmitted> ||
                      std::is_same_v<T, HearingHeld> || std::is_same_v<T, RulingIssued> ||
                      std::is_same_v<T, AppealFiled> || std::is_same_v<T, AppealDecided> ||
                      std::is_same_v<T, Recused> || std::is_same_v<T, ContemptRecorded>)
          return e.case_id;
        else
          return std::nullopt;
      },
      v);
}

std::optional<Hash32> CourtEvent::order_key() const {
  return std::visit(
      [](const auto& e) -> std::optional<Hash32> {
        using T = std::decay_t<decltype(e)>;
        // Only the four disclosure events belong to a disclosure order. HonourConferred also has a
        // member called order, but that one is text and is left out.
        if constexpr (std::is_same_v<T, DisclosureOrdered> || std::is_same_v<T, DisclosureExported> ||
                      std::is_same_v<T, DisclosureRefused> || std::is_same_v<T, DisclosureRevoked>)
          return e.order;
        else
          return std::nullopt;
      },
      v);
}

Hash32 DocketEntry::compute_leaf(const Hash32& prev, uint64_t seq, uint64_t ts, const CourtEvent& event) {
  // One contiguous input: the fixed head, then the event's JSON written straight after it,
  // in a per-thread buffer kept between calls (no allocation once it has grown).
  thread_local std::string scratch;
  // The head is 66 bytes: the 18 of the label, 32 for prev, 8 for seq and 8 for ts. Resizing also
  // cuts off the JSON left by the previous call, while the capacity stays.
  scratch.resize(kLeafLabel.size() + 32 + 16);
  auto* p = reinterpret_cast<uint8_t*>(scratch.data());
  std::copy(kLeafLabel.begin(), kLeafLabel.end(), p);
  p += kLeafLabel.size();
  std::copy(prev.begin(), prev.end(), p);
  put_u64_le(p + 32, seq);
  put_u64_le(p + 40, ts);
  // The writer takes over the buffer and adds the JSON from byte 66 on. From here p must not be
  // used, since the string it points into has been moved and may grow.
  CourtJson w(std::move(scratch));
  event.write_json(w);
  const Hash32 leaf = vesk_blake3::hash(w.text());
  // Handing the buffer back keeps its capacity for the next call. It has to come after the hash,
  // because take() empties the writer.
  scratch = w.take();
  return leaf;
}

void DocketEntries::make_room() {
  // A block gets its full capacity when it is created, so filling it does not move the entries
  // already inside. That matters because lookup() hands out pointers to entries.
  if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
  // A copied docket's last block holds only its entries: give it its full room once.
  if (blocks_.back().capacity() < kBlock) blocks_.back().reserve(kBlock);
}

uint64_t Docket::append(uint64_t ts, CourtEvent event) {
  // An entry's number equals its position, starting at 0. With three entries stored, the next gets
  // seq 3 and links to the leaf of entry 2.
  const uint64_t seq = entries_.size();
  // The first entry has no predecessor and links to the all-zero hash, the same value
  // verify_chain() starts from.
  const Hash32 prev = entries_.empty() ? Hash32{} : entries_.back().leaf;
  const Hash32 leaf = DocketEntry::compute_leaf(prev, seq, ts, event);
  // The leaf and the three indexes read the event, so they must come before the std::move that
  // stores it. Numbers are added in rising order, which leaves each index list sorted by age.
  if (auto k = event.case_key()) by_case_[*k].push_back(seq);
  if (auto k = event.order_key()) by_order_[*k].push_back(seq);
  for_each_wallet(event, [this, seq](const Hash32& w) { by_wallet_[w].push_back(seq); });
  entries_.emplace_back(seq, ts, std::move(event), prev, leaf);
  return seq;
}

// Reports the first break it meets, with its position and the failing check. An empty docket
// passes.
vesk_core::Result<void, ChainBreak> Docket::verify_chain() const {
  Hash32 expected{};
  for (uint64_t i = 0; i < entries_.size(); ++i) {
    const DocketEntry& e = entries_[i];
    if (e.seq != i) return vesk_core::Err(ChainBreak{i, "seq"});
    if (e.prev != expected) return vesk_core::Err(ChainBreak{i, "prev link"});
    // The leaf is recomputed from the expected link and position, not from the stored leaf.
    // Altering the time or event of entry 4 is thus reported at 4 as "leaf".
    const Hash32 leaf = DocketEntry::compute_leaf(expected, i, e.ts, e.event);
    if (leaf != e.leaf) return vesk_core::Err(ChainBreak{i, "leaf"});
    // Carries the recomputed leaf forward as the link the next entry must hold.
    expected = leaf;
  }
  return {};
}

// Collects the leaves in seq order and rebuilds the root on every call, so the cost grows with the
// docket.
Hash32 Docket::root() const {
  std::vector<Hash32> leaves;
  leaves.reserve(entries_.size());
  for (const DocketEntry& e : entries_) leaves.push_back(e.leaf);
  return merkle::root(leaves);
}

// Gives plain byte-by-byte order on a little-endian machine, comparing the first eight bytes as
// one number. The swap makes the first byte weigh most: keys starting 01 00 and 00 02 load as 1
// and 512, yet the second must sort first, and after the swap it does. memcpy avoids any alignment
// demand on the key.
bool Docket::KeyLess::operator()(const Hash32& a, const Hash32& b) const noexcept {
  uint64_t x, y;
  std::memcpy(&x, a.data(), 8);
  std::memcpy(&y, b.data(), 8);
  if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  // Reached only when the first eight bytes are equal, so the remaining 24 decide.
  return std::memcmp(a.data() + 8, b.data() + 8, 24) < 0;
}

// Returns entries oldest first, or an empty list for an unknown key. The pointers refer to entries
// owned by the docket, so they must not be used after it is gone.
std::vector<const DocketEntry*> Docket::lookup(const Index& index, const Hash32& key) const {
  std::vector<const DocketEntry*> out;
  auto it = index.find(key);
  if (it == index.end()) return out;
  out.reserve(it->second.size());
  for (uint64_t seq : it->second) out.push_back(&entries_[seq]);
  return out;
}

std::vector<const DocketEntry*> Docket::by_case(const Hash32& case_id) const { return lookup(by_case_, case_id); }
std::vector<const DocketEntry*> Docket::by_order(const Hash32& order) const { return lookup(by_order_, order); }
std::vector<const DocketEntry*> Docket::by_wallet(const Hash32& wallet) const { return lookup(by_wallet_, wallet); }

// Counts stored entries as they are: a superseded entry still counts, and Superseded has a count
// of its own. Kinds that never occurred are absent rather than zero.
std::map<std::string, uint32_t, std::less<>> Docket::histogram() const {
  std::map<std::string, uint32_t, std::less<>> h;
  for (const DocketEntry& e : entries_) {
    const std::string_view k = e.event.kind();
    // std::less<> lets the map search by string_view, so a std::string is built only the first
    // time a kind appears.
    auto it = h.find(k);
    if (it == h.end()) it = h.emplace(std::string(k), 0).first;
    ++it->second;
  }
  return h;
}

}  // namespace ormek_court
