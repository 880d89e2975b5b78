// A tip proof: "on network N, at height H, the ledger's four state roots were R", with a
// signature whose kind is the proof's flavor. Built by the tip-proof signer (SQIsign) and
// the one-shot block command (BLAKE3 fingerprint); checked by the dashboard's status feed.
//
// Signing bytes (all integers little-endian), 142 + n bytes:
//   version u16 | n u32 | network_id (n) | height u64 | wallet, dex, event-log, contract roots (32 each)
// Neither the flavor nor the signature enters them.
//
// A TipProof is a plain value: every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_header/small_records.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_tip_proof {

using ormek_header::aux::StateRoots;
using ormek_header::aux::TipProofError;
using ormek_header::aux::TipProofFlavor;

// The network id both constructors put in a proof.
inline constexpr std::string_view NETWORK_ID = "ormek-g3";
// The gossip topic on which proofs travel (JSON form).
inline constexpr std::string_view TOPIC = "/ormek/g3/tip-proofs";
// A proof is small; these bound what a reader of peer or feed input will hold.
inline constexpr size_t MAX_JSON_BYTES = 64 * 1024;
inline constexpr size_t MAX_BYTE_LIST = 4096;

struct TipProof {
  uint16_t version = 0;
  vesk_core::Bytes network_id;
  uint64_t height = 0;
  StateRoots roots;
  TipProofFlavor flavor = TipProofFlavor::Blake3Fingerprint;
  vesk_core::Bytes signature;

  bool operator==(const TipProof&) const = default;

  // Version 0, network "ormek-g3", flavor Blake3Fingerprint, signature = BLAKE3 of the
  // signing bytes. Cannot fail.
  static TipProof new_blake3(uint64_t height, const StateRoots& roots);
  // Version 0, network "ormek-g3", flavor SqiSignBlob, signed with vesk_sqisign::sign;
  // the keys' lengths are the signer's to check. A signer error comes back unchanged
  // as SqiSignBackend.
  static vesk_core::Result<TipProof, TipProofError> new_sqisign(uint64_t height, const StateRoots& roots,
                                                                vesk_core::ByteSpan secret_key,
                                                                vesk_core::ByteSpan public_key);

  vesk_core::Bytes signing_bytes() const;
  // BLAKE3 of the signing bytes; shared by every flavor of one statement.
  std::array<uint8_t, 32> fingerprint() const;
  // Checks, first failure decides: version 0, network id, flavor Blake3Fingerprint,
  // 32-byte signature, signature = fingerprint. SqiSignBlob proofs are not verified here
  // (NotImplemented), however well signed.
  vesk_core::Result<void, TipProofError> verify(vesk_core::ByteSpan expected_network_id) const;

  // Compact JSON, byte fields as arrays of numbers. Never fails (empty on a writer fault).
  vesk_core::Bytes encode_json() const;
  // Object (keys in any order, unknown keys skipped) or six-element array. Error texts
  // name the problem and end with its line and column. Input over 64 KiB, or a
  // `network_id` / `signature` over 4,096 bytes, is refused.
  static vesk_core::Result<TipProof, std::string> decode_json(vesk_core::ByteSpan json);
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<TipProof>) {
  using namespace vesk_codec;
  return record<TipProof>("TipProof", field<&TipProof::version, U16>("version"),
                          field<&TipProof::network_id, ByteVec>("network_id"),
                          field<&TipProof::height, U64>("height"), field<&TipProof::roots, Nested>("roots"),
                          field<&TipProof::flavor, Nested>("flavor"),
                          field<&TipProof::signature, ByteVec>("signature"));
}

}  // namespace ormek_tip_proof
