/*
 * Checks a disclosure packet against the court's public key and the known event roots. check_seal
 * tests that the seal's body was signed with that key; check_contents then compares the packet
 * with the body and goes through the records one by one. A record has its place checked first,
 * then its Merkle proof, and then, if it carries the full event, its contents are worked out again
 * from that event. The first failure ends the run with its error.
 */
#include "ormek_court/verify.hpp"

#include <algorithm>
#include <tuple>

#include <vesk_core/hex.hpp>
#include <vesk_sqisign/sqisign.hpp>

#include "export_detail.hpp"
#include "ormek_court/constitution.hpp"
#include "ormek_court/merkle.hpp"

namespace ormek_court {

namespace {

using vesk_core::Err;

// A bare proof accepts a phantom index past the last leaf or an inner node as a leaf, so
// the record must name the place its proof proves, in a block of the known size, within
// the scope. The reason of the first disagreement.
std::optional<std::string> place_fault(const DisclosedRecord& r, const DisclosureOrder& order,
                                       const KnownBlock& block) {
  const Scope& scope = order.request.scope;
  if (r.proof.index != r.index) return "proof index " + std::to_string(r.proof.index) + " is not the record's index";
  // A block of unknown size skips this test; roots_of supplies the size.
  if (block.event_count && r.proof.total != *block.event_count)
    return "proof claims " + std::to_string(r.proof.total) + " events, the block holds " +
           std::to_string(*block.event_count);
  if (r.height < scope.from_height || r.height > scope.to_height) return std::string("height outside the scope");
  const auto kind = event_kind_from_text(r.kind);
  if (!kind || event_kind_code(*kind) != r.tag) return std::string("kind does not match its tag");
  // An empty set of kinds means no restriction.
  if (!scope.kinds.empty() && !scope.kinds.count(r.tag)) return std::string("kind outside the scope");
  return std::nullopt;
}

// A carried event must yield the record's kind, role, fields and redactions (pseudonyms
// by their form: their key stays with the court).
std::optional<std::string> content_fault(const DisclosedRecord& r, const DisclosureOrder& order,
                                         const std::vector<std::string>& subjects) {
  const Scope& scope = order.request.scope;
  const OrmekEvent& e = *r.full_event;
  const auto kind = event_kind_from_text(r.kind);
  if (!kind || e.kind() != *kind) return std::string("full_event is of another kind");
  const auto role = detail::admit(e, scope);
  if (!role) return std::string("full_event is outside the scope");
  if (*role != r.role) return std::string("role does not follow from full_event");
  EventFields f = fields_of(e);
  std::vector<std::string> redacted;
  std::vector<std::string_view> pseudonymised;
  // No key is passed, so the court's pseudonyms cannot be worked out here; the last argument
  // collects the names of the fields that have one. Those are tested by form below and the others
  // by exact value.
  detail::minimize(f, order.minimization, subjects, nullptr, order.id, redacted, &pseudonymised);
  if (redacted != r.redacted) return std::string("redacted list does not follow from full_event");
  // Equal sizes let the loop below check one direction: if each expected key is found, the record
  // can hold no extra one.
  if (f.fields.size() != r.fields.size()) return std::string("fields do not follow from full_event");
  for (const auto& [k, v] : f.fields) {
    const auto it = r.fields.find(k);
    if (it == r.fields.end()) return std::string("fields do not follow from full_event");
    const bool pseud = std::find(pseudonymised.begin(), pseudonymised.end(), k) != pseudonymised.end();
    if (pseud ? !is_pseudonym(it->second) : it->second != v)
      return "field " + k + " does not follow from full_event";
  }
  return std::nullopt;
}

}  // namespace

EventRoots roots_of(std::span<const BlockEvents> blocks) {
  EventRoots out;
  // If two blocks have the same height, the later one replaces the earlier.
  for (const auto& b : blocks) out[b.height] = KnownBlock(b.root, b.events.size());
  return out;
}

vesk_core::Result<void, DisclosureError> check_seal(const DisclosurePacket& p, vesk_core::ByteSpan court_pubkey) {
  if (p.schema != kDisclosureSchema || p.seal.body.schema != kDisclosureSchema)
    return Err(DisclosureError::wrong_schema());
  // The signature is verified with the caller's key, not with the one named in the packet, and a
  // packet naming another key is refused before its signature is decoded.
  if (vesk_core::hex_encode(court_pubkey) != p.seal.court_pubkey_hex)
    return Err(DisclosureError::seal_invalid("court key does not match the pinned key"));
  auto sig = vesk_core::hex_decode(p.seal.sig_hex);
  if (!sig.ok()) return Err(DisclosureError::seal_invalid(sig.error().to_string()));
  const std::string msg = SealBody::signing_bytes(p.seal.body);
  auto ok = vesk_sqisign::verify(vesk_core::as_bytes(msg), sig.value(), court_pubkey);
  // Two different outcomes: the check could not be carried out, or it ran and said no.
  if (!ok.ok()) return Err(DisclosureError::seal_invalid(std::move(ok).error()));
  if (!ok.value()) return Err(DisclosureError::seal_invalid("signature does not verify"));
  return {};
}

vesk_core::Result<PacketVerification, DisclosureError> check_contents(const DisclosurePacket& p,
                                                                      const EventRoots& roots, uint64_t now) {
  const SealBody& body = p.seal.body;
  if (p.order.id != body.order_id) return Err(DisclosureError::seal_invalid("seal is for another order"));
  if (disclosure::order_digest(p.order) != body.order_digest) return Err(DisclosureError::terms_altered());
  if (constitution_hash() != body.constitution_hash)
    return Err(DisclosureError::seal_invalid("sealed under a different constitution"));
  // The moment of expiry is already too late: with expires_ts 100, a now of 100 is refused.
  if (now >= body.expires_ts) return Err(DisclosureError::expired(body.expires_ts, now));
  if (body.records != p.records.size() || body.viewing_grants != p.viewing_grants.size())
    return Err(DisclosureError::seal_invalid("record/grant counts differ from seal"));
  // The records are tied to the signature through this root, which the signed body carries.
  if (DisclosurePacket::packet_root_for(p.order.id, p.records) != body.packet_root)
    return Err(DisclosureError::packet_root_mismatch());

  const std::vector<std::string> subjects = detail::subject_hexes(p.order.request.scope);
  PacketVerification v;
  const DisclosedRecord* prev = nullptr;
  for (const auto& r : p.records) {
    const auto it = roots.find(r.height);
    if (it == roots.end()) return Err(DisclosureError::unknown_event_root(r.height));
    // Strictly ascending, so a repeat fails too: (7, 2) may be followed by (7, 3) or (8, 0), but
    // not by (7, 2). This keeps one event from being counted twice and gives summarize the order
    // it relies on.
    if (prev && std::tie(prev->height, prev->index) >= std::tie(r.height, r.index))
      return Err(DisclosureError::record_inconsistent(r.height, r.index, "records do not ascend by height and index"));
    prev = &r;
    if (auto why = place_fault(r, p.order, it->second))
      return Err(DisclosureError::record_inconsistent(r.height, r.index, std::move(*why)));
    if (!merkle::verify(r.leaf, r.proof, it->second.root)) return Err(DisclosureError::not_proven(r.height, r.index));
    if (r.full_event) {
      // The event must hash to the leaf just proven, or the fields worked out from it would say
      // nothing about the block.
      if (OrmekEvent::leaf_hash(*r.full_event) != r.leaf) return Err(DisclosureError::leaf_mismatch(r.height, r.index));
      if (auto why = content_fault(r, p.order, subjects))
        return Err(DisclosureError::record_inconsistent(r.height, r.index, std::move(*why)));
      ++v.fields_recomputed;
    } else {
      // Without the event the fields cannot be worked out again; this count tells the caller how
      // many records rest on the court's word for them.
      ++v.fields_attested;
    }
    ++v.records_proven;
  }
  if (summarize(p.order, p.records) != p.summary) return Err(DisclosureError::summary_mismatch());
  v.attested_empty = p.records.empty();
  return v;
}

vesk_core::Result<PacketVerification, DisclosureError> verify_packet(const DisclosurePacket& p,
                                                                     const EventRoots& roots,
                                                                     vesk_core::ByteSpan court_pubkey, uint64_t now) {
  // Must come first, because check_contents takes the body's values as given.
  if (auto s = check_seal(p, court_pubkey); !s.ok()) return Err(std::move(s).error());
  return check_contents(p, roots, now);
}

}  // namespace ormek_court
