// Hybrid signature bundles: several schemes sign one 32-byte binding digest that
// commits to the message, the bundle version, the set of schemes and every leg's
// public key, so no leg can be moved to another message or key set.
//
// Wire form (lengths little-endian): version (1) | leg count (1) | legs, each
//   scheme (1) | signature length L (2) | signature (L) | public key length K (2) | key (K)
// An SQIsign + Ed25519 bundle is 2 + 426 + 101 = 529 bytes.
//
// All functions are pure (apart from the randomness of SQIsign signing) and thread-safe.
#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/secret.hpp"

namespace vesk_sqisign::hybrid {

enum class SchemeId : uint8_t { SQIsign = 1, Dilithium5 = 2, Ed25519 = 3 };

// "SQIsign", "Dilithium5", "Ed25519".
const char* scheme_name(SchemeId id) noexcept;
// A list as "[SQIsign, Ed25519]".
std::string schemes_display(std::span<const SchemeId> ids);

inline constexpr uint8_t HYBRID_VERSION = 1;
inline constexpr size_t SQI_ED25519_BUNDLE_BYTES = 529;

struct SchemeSignature {
  SchemeId scheme = SchemeId::Ed25519;
  vesk_core::Bytes signature;
  vesk_core::Bytes public_key;
  bool verified = false;  // set only on the copies hybrid_verify returns
  bool operator==(const SchemeSignature&) const = default;
};

struct HybridSignature {
  uint8_t version = HYBRID_VERSION;
  std::vector<SchemeSignature> legs;  // in the order the signer requested the schemes
  bool operator==(const HybridSignature&) const = default;
};

struct HybridResult {
  bool ok = false;
  std::vector<SchemeSignature> legs;
  std::vector<SchemeId> passed;
  std::vector<SchemeId> failed;
  std::string reason;  // empty unless refused before any leg was verified
};

// Per scheme: the secret (705-byte SQIsign secret key, or the 32-byte Ed25519 seed) and
// the public key (129 or 32 bytes).
struct KeyMaterial {
  SecretBytes secret;
  vesk_core::Bytes public_key;
};
using HybridKeys = std::map<SchemeId, KeyMaterial>;

using KeyEntry = std::pair<SchemeId, vesk_core::ByteSpan>;

// BLAKE3("vesk-ormek/hybrid-provenance/v1" | version | entry count (1) | per entry,
// sorted stably by scheme id: id (1) | key length (2, LE) | key | message length (4, LE)
// | message). Public keys longer than 65535 bytes and more than 255 entries are outside
// the format.
vesk_core::Hash32 build_binding(uint8_t version, std::span<const KeyEntry> keys, vesk_core::ByteSpan message);

// Error texts: "hybrid_sign: at least one scheme required", "hybrid_sign: no key for
// <name>", the SQIsign sign texts, "Dilithium5 signing: lattice leg integration
// pending", "ed25519: sk must be 32 bytes, got N".
vesk_core::Result<HybridSignature, std::string> hybrid_sign(vesk_core::ByteSpan message, const HybridKeys& keys,
                                                            std::span<const SchemeId> schemes);

// Never fails: a refusal is a result with ok false and a reason. An SQIsign leg passes
// only in canonical form.
HybridResult hybrid_verify(vesk_core::ByteSpan message, const HybridSignature& bundle,
                           std::span<const SchemeId> required);

HybridResult refused(std::vector<SchemeSignature> legs, std::string reason);

// Cannot fail for bundles within the format (at most 255 legs, lengths up to 65535).
vesk_core::Bytes serialize_hybrid(const HybridSignature& bundle);
// Error texts: "hybrid sig too short", "truncated hybrid sig (header)", "unknown scheme
// id: N", "truncated signature", "truncated public key". Bytes after the last leg are
// ignored.
vesk_core::Result<HybridSignature, std::string> deserialize_hybrid(vesk_core::ByteSpan bytes);

// Ok when `bytes` are the one encoding hybrid_sign gives for a bundle of `schemes`:
// version 1, exactly these legs in this order, nothing after the last leg, every SQIsign
// leg in canonical form (is_canonical_signature). Such a bundle has no second encoding
// that verifies alike, so ids over it are unique. No signature is verified here. Error
// texts start "hybrid signature not canonical: ".
vesk_core::Result<void, std::string> check_canonical(vesk_core::ByteSpan bytes, std::span<const SchemeId> schemes);

}  // namespace vesk_sqisign::hybrid
