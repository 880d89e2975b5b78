/*
 * Builds a sealed disclosure packet from an order and the archived blocks. export_packet() runs
 * prepare_packet(), which checks the order, the grants and the completeness of the block range,
 * then passes each block to disclose_block(). There admit() selects events, Merkle proofs tie them
 * to the block's root, and minimize() cuts down their fields. The seal's body is filled from the
 * finished records, and sign_packet() signs it last, because the signature covers the body's bytes
 * as they stand at that moment.
 */
#include "ormek_court/export.hpp"

#include <algorithm>
#include <limits>

#include <vesk_core/hex.hpp>
#include <vesk_sqisign/sqisign.hpp>

#include "export_detail.hpp"
#include "ormek_court/constitution.hpp"
#include "ormek_court/merkle.hpp"

namespace ormek_court {

namespace detail {

// minimize() compares these strings with field values as text, so both sides must spell the hex
// the same way.
std::vector<std::string> subject_hexes(const Scope& scope) {
  std::vector<std::string> out;
  out.reserve(scope.subjects.size());
  for (const auto& s : scope.subjects) out.push_back(vesk_core::hex_encode(s));
  return out;
}

// Returns the role under which an event is disclosed, or nothing if it falls outside the scope.
// Height is not looked at here; prepare_packet() has already limited the blocks.
std::optional<std::string_view> admit(const OrmekEvent& e, const Scope& scope) {
  // An empty kinds set means no filter on kind.
  if (!scope.kinds.empty() && !scope.kinds.count(event_kind_code(e.kind()))) return std::nullopt;
  if (scope.tokens) {
    const auto t = event_token(e);
    // Once a token filter is set, an event without a token is left out as well, and an empty
    // filter lets nothing through.
    if (!t || !scope.tokens->count(*t)) return std::nullopt;
  }
  if (scope.subjects.empty()) return std::string_view("any");
  // The first subject with a role decides, in the set's order. An event between two subjects is
  // therefore disclosed once, under the role of the one that sorts first.
  for (const auto& s : scope.subjects)
    if (auto role = involvement(e, s)) return role;
  return std::nullopt;
}

// Changes f in place and adds the name of each affected field to redacted. Counterparties are
// replaced and stay present, amounts are removed altogether.
void minimize(EventFields& f, const Minimization& m, const std::vector<std::string>& subjects,
              const Hash32* pseudonym_key, const Hash32& order_id, std::vector<std::string>& redacted,
              std::vector<std::string_view>* pseudonymised) {
  if (!m.reveal_counterparties) {
    for (std::string_view k : f.counterparty_keys) {
      auto it = f.fields.find(k);
      if (it == f.fields.end()) continue;
      // A subject of the order may also stand in a counterparty field; that value stays readable
      // and is not listed as redacted.
      if (std::find(subjects.begin(), subjects.end(), it->second) != subjects.end()) continue;
      // With a null key the value stays as it is and the field is only listed.
      if (pseudonym_key) it->second = pseudonym(*pseudonym_key, order_id, it->second);
      // This list holds views, so it must not outlive the strings that counterparty_keys refers
      // to.
      if (pseudonymised) pseudonymised->push_back(k);
      redacted.emplace_back(k);
    }
  }
  if (!m.reveal_amounts) {
    for (std::string_view k : f.amount_keys) {
      auto it = f.fields.find(k);
      if (it == f.fields.end()) continue;
      f.fields.erase(it);
      redacted.emplace_back(k);
    }
  }
}

}  // namespace detail

namespace disclosure {

namespace {

constexpr std::string_view kSpendReason = "a spend key is not disclosable by any Order";

// Disclosed events of one in-range block, appended to `out`; EventRootMismatch when the
// events do not hash to the block's root. Each block's tree is built once for the root
// check and all its proofs.
std::optional<DisclosureError> disclose_block(const BlockEvents& b, const DisclosureOrder& order,
                                              const std::vector<std::string>& subjects,
                                              const Hash32& pseudonym_key, std::vector<DisclosedRecord>& out) {
  // Leaves are computed for all events of the block, not just the admitted ones, because root and
  // proofs depend on the full list.
  const Scope& scope = order.request.scope;
  std::vector<Hash32> leaves;
  leaves.reserve(b.events.size());
  for (const auto& e : b.events) leaves.push_back(OrmekEvent::leaf_hash(e));

  std::vector<std::pair<uint32_t, std::string_view>> picked;  // (index, role)
  for (uint32_t i = 0; i < b.events.size(); ++i)
    if (auto role = detail::admit(b.events[i], scope)) picked.emplace_back(i, *role);

  if (picked.empty()) {
    // A block without matches is still checked against its root, so altered events cannot pass as
    // a block that had nothing to disclose.
    if (merkle::root(leaves) != b.root) return DisclosureError::event_root_mismatch(b.height);
    return std::nullopt;
  }
  std::vector<MerkleProof> proofs = merkle::prove_all(leaves);
  // proofs[0] folds leaf 0 up to this tree's root: equal to the block's root exactly when
  // the events hash to it.
  if (proofs.empty() || !merkle::verify(leaves[0], proofs[0], b.root))
    return DisclosureError::event_root_mismatch(b.height);

  const Minimization& m = order.minimization;
  for (const auto& [i, role] : picked) {
    const OrmekEvent& e = b.events[i];
    DisclosedRecord r;
    r.height = b.height;
    r.index = i;
    r.kind = std::string(event_kind_text(e.kind()));
    r.tag = event_kind_code(e.kind());
    r.role = std::string(role);
    EventFields f = fields_of(e);
    // Only the field copy is cut down. The leaf below remains the hash of the unchanged event, so
    // the proof still holds after redaction.
    detail::minimize(f, m, subjects, &pseudonym_key, order.id, r.redacted, nullptr);
    r.fields = std::move(f.fields);
    r.leaf = leaves[i];
    // Each index was picked once, so its proof can be moved out; the check on proofs[0] is already
    // done by then.
    r.proof = std::move(proofs[i]);
    if (m.carry_full_event) r.full_event = e;
    out.push_back(std::move(r));
  }
  return std::nullopt;
}

}  // namespace

vesk_core::Result<DisclosurePacket, DisclosureError> prepare_packet(const DisclosureOrder& order,
                                                                    std::span<const BlockEvents> blocks,
                                                                    std::span<const OfferedGrant> grants,
                                                                    const Hash32& court_root,
                                                                    const Hash32& pseudonym_key, uint64_t now) {
  using vesk_core::Err;
  const DisclosureRequest& req = order.request;
  const Scope& scope = req.scope;
  // key_kind is optional, and an empty one never equals Spend, so a request without a key goes on.
  // This refusal comes before the expiry check, so an expired order for a spend key is still
  // answered with the Article.
  if (req.key_kind == KeyKind::Spend)
    return Err(DisclosureError::unconstitutional(Article::SpendKeysNeverLeave, std::string(kSpendReason)));
  // The expiry second itself is already too late: with expires_ts 1000, a now of 999 passes and
  // 1000 is refused.
  if (now >= order.expires_ts) return Err(DisclosureError::expired(order.expires_ts, now));
  if (scope.to_height < scope.from_height) return Err(DisclosureError::empty_scope());
  // Grants are checked even when the request asks for no viewing key, in which case they are not
  // copied into the packet.
  for (const auto& g : grants)
    if (!scope.subjects.count(g.subject)) return Err(DisclosureError::not_a_subject(vesk_core::hex_encode(g.subject)));

  // In-range blocks by height, stable; every height of the range must be held exactly
  // once, or a missing block would read as one without matching events.
  std::vector<const BlockEvents*> in_range;
  for (const auto& b : blocks)
    if (b.height >= scope.from_height && b.height <= scope.to_height) in_range.push_back(&b);
  std::stable_sort(in_range.begin(), in_range.end(),
                   [](const BlockEvents* a, const BlockEvents* b) { return a->height < b->height; });
  // Walks the sorted blocks against the height due next. For the range 5 to 7, blocks 5 and 7 fail
  // with a gap at 6, a second 5 fails at 5, and 5 and 6 alone fail at 7 after the loop.
  uint64_t expected = scope.from_height;
  bool complete = false;  // every height up to to_height is held
  for (const BlockEvents* b : in_range) {
    if (complete || b->height < expected) return Err(DisclosureError::archive_gap(b->height));  // held twice
    if (b->height > expected) return Err(DisclosureError::archive_gap(expected));              // not held
    // The last height sets a flag instead of raising expected, which would wrap to 0 if to_height
    // were the largest uint64_t. The flag also catches a second copy of the last block.
    if (b->height == scope.to_height) {
      complete = true;
    } else {
      ++expected;
    }
  }
  if (!complete) return Err(DisclosureError::archive_gap(expected));

  DisclosurePacket p;
  const std::vector<std::string> subjects = detail::subject_hexes(scope);
  // Records are added in height order, then by index within a block. One bad block ends the
  // export, and the records gathered so far are dropped with p.
  for (const BlockEvents* b : in_range)
    if (auto e = disclose_block(*b, order, subjects, pseudonym_key, p.records)) return Err(std::move(*e));

  // From here on the records must not change: the summary, the packet root and the counts in the
  // body all derive from them.
  p.summary = summarize(order, p.records);
  if (req.key_kind == KeyKind::Viewing) {
    for (const auto& g : grants)
      p.viewing_grants.push_back({vesk_core::hex_encode(g.subject), vesk_core::hex_encode(g.viewing_key)});
  }
  SealBody& body = p.seal.body;
  body.order_id = order.id;
  body.order_digest = order_digest(order);
  // The order's id goes into the root together with the records, so the root belongs to this
  // order.
  body.packet_root = DisclosurePacket::packet_root_for(order.id, p.records);
  body.court_root = court_root;
  body.constitution_hash = constitution_hash();
  // The time of sealing, not the issued_ts of the order; the expiry is the order's own.
  body.issued_ts = now;
  body.expires_ts = order.expires_ts;
  body.jurisdiction = req.jurisdiction.country + "/" + req.jurisdiction.authority;
  body.purpose = req.purpose;
  body.records = static_cast<uint32_t>(p.records.size());
  body.redacted_fields = p.summary.redacted_fields;
  body.viewing_grants = static_cast<uint32_t>(p.viewing_grants.size());
  p.order = order;
  return p;
}

// Expects a complete body from prepare_packet(); changing the body afterwards leaves a signature
// that no longer matches it. The records are not signed directly but are covered through
// packet_root, and the order through order_digest. If signing fails, both hex members are left
// untouched.
vesk_core::Result<void, DisclosureError> sign_packet(DisclosurePacket& p, vesk_core::ByteSpan secret_key,
                                                     vesk_core::ByteSpan public_key) {
  const std::string msg = SealBody::signing_bytes(p.seal.body);
  auto sig = vesk_sqisign::sign(vesk_core::as_bytes(msg), secret_key, public_key);
  if (!sig.ok()) return vesk_core::Err(DisclosureError::seal_invalid(std::move(sig).error()));
  p.seal.court_pubkey_hex = vesk_core::hex_encode(public_key);
  p.seal.sig_hex = vesk_core::hex_encode(sig.value());
  return {};
}

vesk_core::Result<DisclosurePacket, DisclosureError> export_packet(const DisclosureOrder& order,
                                                                   std::span<const BlockEvents> blocks,
                                                                   std::span<const OfferedGrant> grants,
                                                                   const Hash32& court_root, const ExportKeys& keys,
                                                                   uint64_t now) {
  // The steps share p, so signing works on the very packet that is returned. If either step fails,
  // the caller receives the error and no unsigned packet.
  auto p = prepare_packet(order, blocks, grants, court_root, keys.pseudonym_key, now);
  if (!p.ok()) return p;
  auto s = sign_packet(p.value(), keys.secret_key, keys.public_key);
  if (!s.ok()) return vesk_core::Err(std::move(s).error());
  return p;
}

}  // namespace disclosure
}  // namespace ormek_court
