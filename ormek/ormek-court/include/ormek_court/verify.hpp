// Checking a sealed disclosure packet end to end against a pinned court key and the
// blocks' event-log roots. Pure; reads its arguments only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>

#include "ormek_court/packet.hpp"

namespace ormek_court {

// What the verifier knows of one block: its event-log root and, when known, how many
// events it holds (a proof must then claim exactly that many leaves).
struct KnownBlock {
  Hash32 root{};
  std::optional<uint64_t> event_count;

  KnownBlock() = default;
  KnownBlock(const Hash32& r) : root(r) {}  // NOLINT: a bare root converts
  KnownBlock(const Hash32& r, uint64_t n) : root(r), event_count(n) {}
};
using EventRoots = std::map<uint64_t, KnownBlock>;

// Roots and event counts of archived blocks.
EventRoots roots_of(std::span<const BlockEvents> blocks);

struct PacketVerification {
  uint32_t records_proven = 0;
  uint32_t fields_recomputed = 0;  // records whose full event re-derived their content
  uint32_t fields_attested = 0;    // records resting on the proof and the seal alone
  bool attested_empty = false;
  friend bool operator==(const PacketVerification&, const PacketVerification&) = default;
};

// Schema, key pin, signature text and signature (the first four checks), then
// check_contents.
vesk_core::Result<PacketVerification, DisclosureError> verify_packet(const DisclosurePacket& packet,
                                                                     const EventRoots& roots,
                                                                     vesk_core::ByteSpan court_pubkey, uint64_t now);

// The seal alone: schema, key pin, signature text, signature.
vesk_core::Result<void, DisclosureError> check_seal(const DisclosurePacket& packet, vesk_core::ByteSpan court_pubkey);

// Everything after the signature: order binding, terms, constitution, expiry, counts,
// packet root, each record (root known, its place in its block and the scope, proof, full
// event against the record) and the summary.
vesk_core::Result<PacketVerification, DisclosureError> check_contents(const DisclosurePacket& packet,
                                                                      const EventRoots& roots, uint64_t now);

}  // namespace ormek_court
