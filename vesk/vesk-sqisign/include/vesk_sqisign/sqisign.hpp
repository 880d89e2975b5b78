// The node's single entry to SQIsign signatures at NIST level 5: four byte-oriented
// operations with fixed sizes, every failure turned into a one-line error text.
//
// SQIsign round-2 (NIST level V, p = 27*2^500 - 1): keys and signatures are the
// published scheme's, post-quantum. Key generation and signing are not constant time
// (secret values flow through GMP and lattice code): sign only with the node's own keys.
// SQIsign signatures are malleable: never treat signature bytes as unique. See the
// component's README.
//
// All functions are pure apart from the randomness of keygen() and sign(), keep no
// state and are thread-safe.
#pragma once

#include <array>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_sqisign/secret.hpp"

namespace vesk_sqisign {

inline constexpr size_t PUBLIC_KEY_BYTES = 129;
inline constexpr size_t SIGNATURE_BYTES = 292;
inline constexpr size_t SECRET_MATERIAL_BYTES = 576;
// Secret material followed by the public key.
inline constexpr size_t SECRET_KEY_BYTES = SECRET_MATERIAL_BYTES + PUBLIC_KEY_BYTES;  // 705

using Seed = std::array<uint8_t, 32>;

struct SqiKeyPair {
  SecretBytes secret_key;       // 705 bytes, wiped on release
  vesk_core::Bytes public_key;  // 129 bytes
};

// A key pair from the operating system's randomness. Cannot fail.
SqiKeyPair keygen();
// A key pair derived deterministically from `seed`, the same on every machine: 48 bytes
// of BLAKE3("vesk-sqisign-wallet-key-v1" || seed) (the first 32 are its digest) seed an
// AES-256 CTR DRBG, the key generation's only randomness.
SqiKeyPair keygen_from_seed(const Seed& seed);

// Signs `message` unchanged (no hashing here). Draws fresh randomness, so two
// signatures of one message differ; verifies its own output before returning it. A
// secret key whose public half is not its secret half's is "SQIsign sign:
// MalformedInput"; about 1.4 s a signature.
// Error texts: "SQIsign: pk must be 129 bytes (Level 5), got N", "SQIsign: invalid sk:
// <kind>", "SQIsign: invalid pk: <kind>", "SQIsign sign: <kind>", "SQIsign self-verify:
// <kind>".
vesk_core::Result<vesk_core::Bytes, std::string> sign(vesk_core::ByteSpan message,
                                                      vesk_core::ByteSpan secret_key,
                                                      vesk_core::ByteSpan public_key);

// true when `signature` is valid for `message` under `public_key`; false for a
// well-formed signature that does not match; an error text for malformed input:
// "SQIsign: sig must be 292 bytes (Level 5), got N", "SQIsign: pk must be 129 bytes
// (Level 5), got N", "SQIsign: invalid pk: <kind>", "SQIsign: invalid sig: <kind>".
vesk_core::Result<bool, std::string> verify(vesk_core::ByteSpan message, vesk_core::ByteSpan signature,
                                            vesk_core::ByteSpan public_key);

// True when `signature` is 292 bytes that decode and are in the canonical form, the one
// sign() emits. A valid signature has other encodings that verify alike (the matrix
// negated, some of its entries' top bits changed: docs/malleability.md); verify accepts
// them all, as the published scheme does. Where the bytes must be unique (a block's id
// covers them) callers demand this as well. Arithmetic on the bytes only, no curve.
bool is_canonical_signature(vesk_core::ByteSpan signature);

// True for a public key (129 bytes) or secret key (705 bytes) that an earlier build's
// stand-in signer made (Ed25519 in SQIsign's sizes, not post-quantum): sign and verify
// refuse them like any malformed key; owners of stored keys name the file and its
// replacement instead.
bool is_standin_key(vesk_core::ByteSpan key);

}  // namespace vesk_sqisign
