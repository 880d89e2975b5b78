// Exporting a sealed packet under a granted order and recording it in the court.
#include "ormek_court/lib.hpp"

namespace ormek_court {

SupremeCourt::Result<DisclosurePacket> SupremeCourt::export_disclosure(const Hash32& order_id,
                                                                       std::span<const BlockEvents> blocks,
                                                                       std::span<const OfferedGrant> grants,
                                                                       uint64_t ts, uint64_t now) {
  using vesk_core::Err;
  if (revoked_.count(order_id) != 0) return Err(CourtError::of(DisclosureError::revoked()));
  const auto it = orders_.find(order_id);
  if (it == orders_.end()) return Err(CourtError::no_such_order());
  const DisclosureOrder order = it->second;
  // Sealed before this export is recorded: a packet never covers its own export.
  const Hash32 root = court_root();
  const ExportKeys keys{keys_.secret_key.span(), keys_.public_key, pseudonym_key_};
  auto packet = disclosure::export_packet(order, blocks, grants, root, keys, now);
  if (!packet.ok()) return Err(CourtError::of(std::move(packet).error()));

  const SealBody& body = packet.value().seal.body;
  exported_.insert_or_assign(order_id, body.packet_root);
  docket_.append(ts, events::DisclosureExported{order_id, body.packet_root, body.records, body.redacted_fields,
                                                body.viewing_grants});
  return std::move(packet).value();
}

}  // namespace ormek_court
