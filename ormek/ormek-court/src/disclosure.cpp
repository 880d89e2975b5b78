/*
 * Turns disclosure requests and orders into fixed JSON, derives an order's scope, expiry, id and
 * digest, and builds the errors that a refused disclosure reports. Both hashes run over the JSON
 * written here, so a renamed key, a new field or a different field order changes them. order_id()
 * works from the request and the issue data, before an order exists; order_digest() covers the
 * finished order, id included. The error factories fill only the members their kind needs, and
 * text() reads those same members back.
 */
#include "ormek_court/disclosure.hpp"

#include <algorithm>
#include <limits>

#include <vesk_blake3/blake3.hpp>

#include "ormek_court/court_json.hpp"

namespace ormek_court {

namespace {

// A std::set iterates in sorted order, so two equal sets give the same JSON however they were
// filled, which keeps the hashes over it stable.
void write_set(CourtJson& w, const std::set<Hash32>& s) {
  w.begin_array();
  for (const auto& h : s) w.bytes32(h);
  w.end_array();
}

// Writes eight bytes, lowest first, on any machine: 258 becomes 02 01 and six zero bytes.
void le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_scope(CourtJson& w, const Scope& s) {
  w.begin_object().key("subjects");
  write_set(w, s.subjects);
  w.key("kinds").begin_array();
  for (uint8_t k : s.kinds) w.num(k);
  w.end_array();
  w.key("from_height").num(s.from_height).key("to_height").num(s.to_height).key("tokens");
  // An unset token filter is written as null and an empty one as [], because they mean different
  // things: null admits any token, an empty set admits none.
  if (s.tokens) {
    write_set(w, *s.tokens);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string_view key_kind_name(KeyKind k) noexcept { return k == KeyKind::Viewing ? "Viewing" : "Spend"; }

void write_json(CourtJson& w, const DisclosureRequest& r) {
  w.begin_object().key("jurisdiction").begin_object();
  w.key("country").str(r.jurisdiction.country).key("authority").str(r.jurisdiction.authority).end_object();
  w.key("purpose").str(purpose_name(r.purpose)).key("scope");
  write_scope(w, r.scope);
  w.key("key_kind");
  // A request that asks for no key is written with null, so the key_kind member is present either
  // way.
  if (r.key_kind) {
    w.str(key_kind_name(*r.key_kind));
  } else {
    w.null();
  }
  w.key("reason").str(r.reason).key("requested_ts").num(r.requested_ts).key("ttl_secs").num(r.ttl_secs);
  w.end_object();
}

void write_json(CourtJson& w, const DisclosureOrder& o) {
  w.begin_object().key("id").bytes32(o.id).key("request");
  write_json(w, o.request);
  // An order without a case gets null here, which keeps the member in the text that is hashed.
  w.key("case").opt_bytes32(o.case_id).key("issued_height").num(o.issued_height);
  w.key("issued_ts").num(o.issued_ts).key("expires_ts").num(o.expires_ts);
  w.key("panel").bytes32_list(o.panel).key("votes_for").num(o.votes_for);
  w.key("minimization").begin_object();
  w.key("reveal_counterparties").boolean(o.minimization.reveal_counterparties);
  w.key("reveal_amounts").boolean(o.minimization.reveal_amounts);
  w.key("carry_full_event").boolean(o.minimization.carry_full_event);
  w.end_object().end_object();
}

std::string request_json(const DisclosureRequest& request) {
  CourtJson w;
  write_json(w, request);
  return w.take();
}

std::string order_json(const DisclosureOrder& order) {
  CourtJson w;
  write_json(w, order);
  return w.take();
}

namespace disclosure {

// Leaves tokens at its default and names one subject, so an event must be of a listed kind and
// also involve that subject to be admitted.
Scope tax_scope(const Hash32& subject, uint64_t from_height, uint64_t to_height) {
  Scope s;
  s.subjects = {subject};
  s.kinds = {0, 1, 2, 7, 13, 14, 19, 21};
  s.from_height = from_height;
  s.to_height = to_height;
  return s;
}

// Names no subjects, so admission rests on kind and height, and admitted records carry the role
// "any". With an empty subject set, prepare_packet() turns down any offered grant.
Scope bank_scope(uint64_t from_height, uint64_t to_height) {
  Scope s;
  s.kinds = {7, 15, 16, 17, 18, 19, 21};
  s.from_height = from_height;
  s.to_height = to_height;
  return s;
}

Minimization minimization_for(Purpose p) noexcept {
  // There is no default case, so a compiler can warn when a Purpose is added without a choice
  // here. A value outside the enum falls through to the struct's own defaults.
  switch (p) {
    case Purpose::Tax: return {false, true, false};
    case Purpose::Aml: return {true, true, false};
    case Purpose::CourtOrder: return {true, true, true};
    case Purpose::Audit: return {false, true, false};
  }
  return {};
}

uint64_t expiry_of(const DisclosureRequest& r, uint64_t issued_ts) noexcept {
  uint64_t out = 0;
  // The requested lifetime is capped first, then added. If the sum would wrap, the expiry sticks
  // at the largest uint64_t instead of landing in the past: with issued_ts 5 below the maximum and
  // a ttl of 10, the result is the maximum, not 4.
  if (__builtin_add_overflow(issued_ts, std::min(r.ttl_secs, kMaxOrderTtlSecs), &out))
    return std::numeric_limits<uint64_t>::max();
  return out;
}

Hash32 order_id(const DisclosureRequest& request, uint64_t issued_height, uint64_t issued_ts) {
  // The label is placed in the writer first, so the JSON follows it directly in the hashed input.
  CourtJson w(std::string("ormek-court/order"));
  write_json(w, request);
  std::string in = w.take();
  // Height and time take a fixed 16 bytes at the end, so the point where the JSON stops is never
  // in doubt. The same request issued at the same height and time gives the same id.
  le64(in, issued_height);
  le64(in, issued_ts);
  return vesk_blake3::hash(std::string_view(in));
}

Hash32 order_digest(const DisclosureOrder& order) {
  const std::string json = order_json(order);
  std::string in("ormek-court/order-digest/v3");
  in.reserve(in.size() + 8 + json.size());
  // The JSON's length goes in ahead of it, so the input states where the order ends. The 8 in the
  // reserve above is for these bytes.
  le64(in, json.size());
  in += json;
  return vesk_blake3::hash(std::string_view(in));
}

}  // namespace disclosure

DisclosureError DisclosureError::unconstitutional(Article a, std::string reason) {
  DisclosureError e;
  e.kind = Kind::Unconstitutional;
  e.article = a;
  e.reason = std::move(reason);
  return e;
}
// The expiry time travels in the height member; text() prints it from there for this kind, so
// height is not a block height here.
DisclosureError DisclosureError::expired(uint64_t expires_ts, uint64_t now) {
  DisclosureError e;
  e.kind = Kind::Expired;
  e.height = expires_ts;
  e.now = now;
  return e;
}
// Sets no kind, so it depends on a default-constructed DisclosureError having kind Revoked.
DisclosureError DisclosureError::revoked() { return DisclosureError{}; }
DisclosureError DisclosureError::event_root_mismatch(uint64_t height) {
  DisclosureError e;
  e.kind = Kind::EventRootMismatch;
  e.height = height;
  return e;
}
DisclosureError DisclosureError::unknown_event_root(uint64_t height) {
  DisclosureError e;
  e.kind = Kind::UnknownEventRoot;
  e.height = height;
  return e;
}
DisclosureError DisclosureError::seal_invalid(std::string reason) {
  DisclosureError e;
  e.kind = Kind::SealInvalid;
  e.reason = std::move(reason);
  return e;
}
DisclosureError DisclosureError::terms_altered() {
  DisclosureError e;
  e.kind = Kind::TermsAltered;
  return e;
}
DisclosureError DisclosureError::wrong_schema() {
  DisclosureError e;
  e.kind = Kind::WrongSchema;
  return e;
}
DisclosureError DisclosureError::packet_root_mismatch() {
  DisclosureError e;
  e.kind = Kind::PacketRootMismatch;
  return e;
}
DisclosureError DisclosureError::not_proven(uint64_t height, uint32_t index) {
  DisclosureError e;
  e.kind = Kind::NotProven;
  e.height = height;
  e.index = index;
  return e;
}
DisclosureError DisclosureError::leaf_mismatch(uint64_t height, uint32_t index) {
  DisclosureError e;
  e.kind = Kind::LeafMismatch;
  e.height = height;
  e.index = index;
  return e;
}
DisclosureError DisclosureError::summary_mismatch() {
  DisclosureError e;
  e.kind = Kind::SummaryMismatch;
  return e;
}
DisclosureError DisclosureError::empty_scope() {
  DisclosureError e;
  e.kind = Kind::EmptyScope;
  return e;
}
// The subject's hex is kept in reason, which text() places in the middle of its sentence.
DisclosureError DisclosureError::not_a_subject(std::string subject_hex) {
  DisclosureError e;
  e.kind = Kind::NotASubject;
  e.reason = std::move(subject_hex);
  return e;
}
DisclosureError DisclosureError::record_inconsistent(uint64_t height, uint32_t index, std::string reason) {
  DisclosureError e;
  e.kind = Kind::RecordInconsistent;
  e.height = height;
  e.index = index;
  e.reason = std::move(reason);
  return e;
}
DisclosureError DisclosureError::archive_gap(uint64_t height) {
  DisclosureError e;
  e.kind = Kind::ArchiveGap;
  e.height = height;
  return e;
}

std::string DisclosureError::text() const {
  using std::to_string;
  switch (kind) {
    // Gives, for example, "Art. III: a spend key is not disclosable by any Order".
    case Kind::Unconstitutional: return article_display(article) + ": " + reason;
    // The numeral is written out here rather than read from the Articles table, so renumbering the
    // table means changing this line too.
    case Kind::Expired: return "Art. XI: order expired at " + to_string(height) + ", now " + to_string(now);
    case Kind::Revoked: return "order was revoked";
    case Kind::EventRootMismatch:
      return "block " + to_string(height) + ": supplied event_log_root does not match its events";
    case Kind::UnknownEventRoot: return "block " + to_string(height) + ": no event_log_root known to the verifier";
    case Kind::SealInvalid: return "seal invalid: " + reason;
    case Kind::TermsAltered: return "the order's terms were altered after it was sealed";
    case Kind::WrongSchema: return "packet schema is not " + std::string(kDisclosureSchema);
    case Kind::PacketRootMismatch: return "packet root does not match its records";
    case Kind::NotProven:
      return "record at height " + to_string(height) + " index " + to_string(index) +
             " is not proven under the block root";
    case Kind::LeafMismatch:
      return "record at height " + to_string(height) + " index " + to_string(index) +
             ": full_event leaf != record leaf";
    case Kind::SummaryMismatch: return "summary does not recompute from the records";
    case Kind::EmptyScope: return "scope is empty: to_height < from_height";
    case Kind::NotASubject: return "viewing key offered for " + reason + ", which is not a subject of the order";
    case Kind::RecordInconsistent:
      return "record at height " + to_string(height) + " index " + to_string(index) + ": " + reason;
    // The escaped bytes are a UTF-8 dash. The space after them also ends the last hex escape; a
    // hex digit in its place would be read as part of it.
    case Kind::ArchiveGap:
      return "block " + to_string(height) +
             ": not held once in the court's archive \xE2\x80\x94 the scope cannot be attested";
  }
  return {};
}

}  // namespace ormek_court
