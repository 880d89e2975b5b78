// The sealed disclosure packet: the order, the records, their summary, viewing grants and
// the court's seal over a small body; its JSON (an output format, fixed to the byte), the
// signed bytes, the packet root and the tax CSV.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ormek_court/disclosure.hpp"
#include "ormek_court/records.hpp"
#include "ormek_court/summary.hpp"

namespace ormek_court {

struct ViewingGrant {
  std::string subject;          // 64 lower-case hex digits
  std::string viewing_key_hex;  // 64 lower-case hex digits
  friend bool operator==(const ViewingGrant&, const ViewingGrant&) = default;
};

struct SealBody {
  std::string schema{kDisclosureSchema};
  Hash32 order_id{};
  Hash32 order_digest{};
  Hash32 packet_root{};
  Hash32 court_root{};
  Hash32 constitution_hash{};
  uint64_t issued_ts = 0;
  uint64_t expires_ts = 0;
  std::string jurisdiction;  // country "/" authority
  Purpose purpose = Purpose::Tax;
  uint32_t records = 0;
  uint32_t redacted_fields = 0;
  uint32_t viewing_grants = 0;

  // The body's compact JSON: the exact message the seal signs (no label, no hash).
  static std::string signing_bytes(const SealBody& body);
  friend bool operator==(const SealBody&, const SealBody&) = default;
};

struct Seal {
  SealBody body;
  std::string court_pubkey_hex;  // 258 hex digits
  std::string sig_hex;           // 584 hex digits
  friend bool operator==(const Seal&, const Seal&) = default;
};

struct DisclosurePacket {
  std::string schema{kDisclosureSchema};
  DisclosureOrder order;
  std::vector<DisclosedRecord> records;
  Summary summary;
  std::vector<ViewingGrant> viewing_grants;
  Seal seal;

  // merkle::root of the record leaves (for a non-empty list).
  static Hash32 packet_root(std::span<const DisclosedRecord> records);
  // packet_root, or for no records BLAKE3("ormek-court-empty-packet-v1" || order_id).
  static Hash32 packet_root_for(const Hash32& order_id, std::span<const DisclosedRecord> records);
  // "height,index,kind,role,token,amount,fee,counterparty,leaf" and one line per record,
  // each ended by a line feed; values as stored, unquoted.
  static std::string tax_csv(const DisclosurePacket& packet);
  friend bool operator==(const DisclosurePacket&, const DisclosurePacket&) = default;
};

// The packet as compact JSON; its "body" member is signing_bytes of the seal's body.
std::string packet_json(const DisclosurePacket& packet);

}  // namespace ormek_court
