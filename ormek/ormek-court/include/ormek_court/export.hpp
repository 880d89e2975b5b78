// Answering a granted disclosure order: the order's events picked from archived blocks,
// proven, minimised, summarised and sealed with the court's key. Pure: the court root,
// keys and time come from the caller.
#pragma once

#include <cstdint>
#include <span>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>

#include "ormek_court/packet.hpp"

namespace ormek_court {

// A viewing key offered with an export, for one of the order's subjects.
struct OfferedGrant {
  Hash32 subject{};
  Hash32 viewing_key{};
};

// What sealing needs of the court's keys: the SQIsign pair (secret 705 bytes, public 129)
// and the pseudonym key (pseudonym_key_from_seed). The spans must outlive the call.
struct ExportKeys {
  vesk_core::ByteSpan secret_key;
  vesk_core::ByteSpan public_key;
  Hash32 pseudonym_key{};
};

namespace disclosure {

// The whole export: refusals (spend key, expiry, empty scope, grants for non-subjects),
// archive checks (each height in range held by exactly one block whose events hash to its
// root), records in ascending height and event order, summary, grants, seal body and
// signature.
vesk_core::Result<DisclosurePacket, DisclosureError> export_packet(const DisclosureOrder& order,
                                                                   std::span<const BlockEvents> blocks,
                                                                   std::span<const OfferedGrant> grants,
                                                                   const Hash32& court_root, const ExportKeys& keys,
                                                                   uint64_t now);

// Everything export_packet does but the signature: the seal's body is filled, its key and
// signature texts are left empty.
vesk_core::Result<DisclosurePacket, DisclosureError> prepare_packet(const DisclosureOrder& order,
                                                                    std::span<const BlockEvents> blocks,
                                                                    std::span<const OfferedGrant> grants,
                                                                    const Hash32& court_root,
                                                                    const Hash32& pseudonym_key, uint64_t now);

// Signs the packet's seal body with the pair; SealInvalid with the signer's text on failure.
vesk_core::Result<void, DisclosureError> sign_packet(DisclosurePacket& packet, vesk_core::ByteSpan secret_key,
                                                     vesk_core::ByteSpan public_key);

}  // namespace disclosure
}  // namespace ormek_court
