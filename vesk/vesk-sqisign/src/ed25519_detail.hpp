// The verification engines behind ed25519.hpp (private; the benchmark compares them).
#pragma once

#include <optional>

#include "vesk_sqisign/ed25519.hpp"

namespace vesk_sqisign::ed25519::detail {

// OpenSSL 3's Ed25519 verification alone: the definition of the plain mode.
bool openssl_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;
// libsodium's crypto_sign_verify_detached: the strict mode.
bool sodium_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;

// h = SHA-512(R || A || message) reduced modulo L: the scalar every check multiplies A by.
void challenge(const Signature& sig, const PublicKey& pk, vesk_core::ByteSpan message, uint8_t h[32]) noexcept;
// A small-order point or a y of p or more: libsodium refuses such an A or R, the plain
// mode may not.
bool strict_only_encoding(const uint8_t point[32]) noexcept;
// Either of A and R is such an encoding: only there may the two modes disagree.
bool strict_only_refusal_possible(const PublicKey& pk, const Signature& sig) noexcept;
// The fixed-base table engine behind verify_plain_repeated_key, alone: none where it
// does not decide (A or R a strict-only encoding, A not a point), else the plain verdict.
std::optional<bool> table_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig);
// The half-size-scalar engine alone: none where it does not decide (A or R a
// strict-only encoding, or a rare hash whose short lattice vector is long), else the
// verdict both libsodium and OpenSSL give.
std::optional<bool> half_scalar_verify(const PublicKey& pk, vesk_core::ByteSpan message,
                                       const Signature& sig) noexcept;
// Its equation alone for a given h (below L), for A and R already free of strict-only
// encodings and S below L: whether [S]B - [h]A == R, none for a rare long lattice vector.
std::optional<bool> half_scalar_equation(const PublicKey& pk, const Signature& sig, const uint8_t h[32]) noexcept;
// verify_strict_repeated_key's own cache: tables built so far, and whether a key has one.
uint64_t gossip_tables_built();
bool gossip_table_cached(const PublicKey& pk);

}  // namespace vesk_sqisign::ed25519::detail
