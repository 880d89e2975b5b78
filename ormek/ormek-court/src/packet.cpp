/*
 * Computes the packet's record root and writes a packet out as CSV or JSON. The root is a Merkle
 * root over the record leaves, with a separate hash for an order that yielded no records. The seal
 * body has a single writer, used both for the bytes to be signed and for the body inside the
 * packet's JSON, so the two agree.
 */
#include "ormek_court/packet.hpp"

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>

#include "ormek_court/court_json.hpp"
#include "ormek_court/merkle.hpp"

namespace ormek_court {

namespace {

constexpr std::string_view kEmptyPacketLabel = "ormek-court-empty-packet-v1";

// The key order and number forms here are part of the signed bytes; changing them alters what
// signatures over the body cover.
void write_body(CourtJson& w, const SealBody& b) {
  w.begin_object().key("schema").str(b.schema).key("order_id").bytes32(b.order_id);
  w.key("order_digest").bytes32(b.order_digest).key("packet_root").bytes32(b.packet_root);
  w.key("court_root").bytes32(b.court_root).key("constitution_hash").bytes32(b.constitution_hash);
  w.key("issued_ts").num(b.issued_ts).key("expires_ts").num(b.expires_ts);
  w.key("jurisdiction").str(b.jurisdiction).key("purpose").str(purpose_name(b.purpose));
  w.key("records").num(b.records).key("redacted_fields").num(b.redacted_fields);
  w.key("viewing_grants").num(b.viewing_grants).end_object();
}

// The view points into the record's own map, so it must not outlive the record. A missing key
// gives an empty column.
std::string_view field_or_empty(const DisclosedRecord& r, std::string_view key) {
  const auto it = r.fields.find(key);
  return it == r.fields.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string SealBody::signing_bytes(const SealBody& body) {
  CourtJson w;
  write_body(w, body);
  return w.take();
}

Hash32 DisclosurePacket::packet_root(std::span<const DisclosedRecord> records) {
  std::vector<Hash32> leaves;
  leaves.reserve(records.size());
  // Leaves are recomputed from the records rather than read from their `leaf` member, and the
  // record order fixes each position in the tree.
  for (const auto& r : records) leaves.push_back(DisclosedRecord::record_leaf(r));
  return merkle::root(leaves);
}

Hash32 DisclosurePacket::packet_root_for(const Hash32& order_id, std::span<const DisclosedRecord> records) {
  // Hashing the order id with a label gives empty packets of different orders different roots.
  if (!records.empty()) return packet_root(records);
  auto h = vesk_blake3::Hasher();
  h.update(kEmptyPacketLabel).update(order_id);
  return h.finalize();
}

std::string DisclosurePacket::tax_csv(const DisclosurePacket& p) {
  std::string out = "height,index,kind,role,token,amount,fee,counterparty,leaf\n";
  for (const auto& r : p.records) {
    out += std::to_string(r.height);
    out += ',';
    out += std::to_string(r.index);
    out += ',';
    out += r.kind;
    out += ',';
    out += r.role;
    out += ',';
    out += field_or_empty(r, "token");
    out += ',';
    out += field_or_empty(r, "amount");
    out += ',';
    out += field_or_empty(r, "fee");
    out += ',';
    // The counterparty is the other side of the transfer: `to` for a sender or treasury, `from`
    // for a recipient. Other roles, such as "any", leave the column empty but keep its comma.
    if (r.role == "sender" || r.role == "treasury") {
      out += field_or_empty(r, "to");
    } else if (r.role == "recipient") {
      out += field_or_empty(r, "from");
    }
    out += ',';
    out += vesk_core::hex_encode(r.leaf);
    out += '\n';
  }
  return out;
}

std::string packet_json(const DisclosurePacket& p) {
  // Records carry their events' own encodings, so the packet is joined from top-level
  // values each written by the court writer, with the member names between them.
  std::string out;
  // Lends the text built so far to a writer and takes it back extended. While `write` runs, `out`
  // is moved from, so the callbacks must write through `w` alone.
  const auto value = [&out](auto&& write) {
    CourtJson w(std::move(out));
    write(w);
    out = w.take();
  };
  out += "{\"schema\":";
  value([&](CourtJson& w) { w.str(p.schema); });
  out += ",\"order\":";
  value([&](CourtJson& w) { write_json(w, p.order); });
  out += ",\"records\":[";
  for (size_t i = 0; i < p.records.size(); ++i) {
    if (i) out += ',';
    // Appended straight to `out`, outside the helper, because a record includes an encoding that
    // is already finished.
    append_record_json(out, p.records[i]);
  }
  out += "],\"summary\":";
  value([&](CourtJson& w) {
    write_json(w, p.summary);
  });
  out += ",\"viewing_grants\":";
  value([&](CourtJson& w) {
    w.begin_array();
    for (const auto& g : p.viewing_grants)
      w.begin_object().key("subject").str(g.subject).key("viewing_key_hex").str(g.viewing_key_hex).end_object();
    w.end_array();
  });
  out += ",\"seal\":";
  value([&](CourtJson& w) {
    w.begin_object().key("body");
    write_body(w, p.seal.body);
    w.key("court_pubkey_hex").str(p.seal.court_pubkey_hex).key("sig_hex").str(p.seal.sig_hex).end_object();
  });
  out += '}';
  return out;
}

}  // namespace ormek_court
