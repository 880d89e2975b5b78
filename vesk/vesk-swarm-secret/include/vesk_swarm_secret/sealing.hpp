// Note sealing: an ephemeral-static Diffie-Hellman box. X25519 agrees a key, BLAKE3 in
// derive-key mode turns (shared secret | ephemeral key | recipient key) into the AEAD
// key, nonce and a one-byte view tag, ChaCha20-Poly1305 (RFC 8439) encrypts. The view
// tag lets a holder skip almost every envelope not meant for it at the cost of one
// X25519 multiplication and one hash.
//
// Stateless; every function is thread-safe. Secrets (ephemeral secrets, shared secrets,
// derived keys, derivation buffers, plaintext copies) are wiped before release.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/result.hpp"

namespace vesk_swarm_secret {

using Key32 = std::array<uint8_t, 32>;

inline constexpr std::string_view SUITE = "x25519-chacha20poly1305-blake3";
inline constexpr std::string_view VIEW_TAG_CONTEXT = "vesk-swarm-secret v1 sealed-box x25519 view-tag";
inline constexpr std::string_view AEAD_KEY_CONTEXT = "vesk-swarm-secret v1 sealed-box x25519 aead-key";
inline constexpr std::string_view AEAD_NONCE_CONTEXT = "vesk-swarm-secret v1 sealed-box x25519 aead-nonce";

// The recipient's X25519 key pair. `sk` is stored unclamped and clamped when used; it
// is wiped when the identity is released.
struct SecretIdentity {
  Key32 sk{};
  Key32 pk{};

  SecretIdentity() = default;
  SecretIdentity(const SecretIdentity&) = default;
  SecretIdentity& operator=(const SecretIdentity&) = default;
  ~SecretIdentity() { vesk_core::secure_wipe(sk); }

  static SecretIdentity from_sk_bytes(const Key32& sk) noexcept;
  // `pk` as 64 lower-case hexadecimal digits.
  std::string public_hex() const;
};

// One sealed payload. JSON members, in writing order: "v", "suite", "eph_pk", "ct" and,
// only when present, "kem_ct".
struct SealedEnvelope {
  uint8_t v = 1;
  std::string suite;
  std::string eph_pk;                 // 64 lower-case hex digits
  std::string ct;                     // hex of ciphertext | 16-byte Poly1305 tag
  std::optional<std::string> kem_ct;  // never set here, ignored by open()
  bool operator==(const SealedEnvelope&) const = default;
};

struct SecretError {
  enum class Kind { AeadOpenFailed, BadHex, MalformedPublicKey, UnsupportedSuite, LowOrderPublicKey };
  Kind kind = Kind::AeadOpenFailed;
  vesk_core::HexError hex;  // BadHex
  size_t length = 0;        // MalformedPublicKey: the decoded length
  std::string suite;        // UnsupportedSuite: the suite found
  // "AEAD open failed (wrong key, tampered ciphertext, or wrong recipient)", "bad hex:
  // <hex error>", "malformed public key: expected 32 bytes, got N", "unsupported suite:
  // <suite>", "recipient public key is a low-order point (the shared secret would be
  // zero)".
  std::string to_string() const;
};

template <class T>
using SecretResult = vesk_core::Result<T, SecretError>;

// Hex (either case) to a 32-byte key: BadHex (odd length first, then the first bad
// character), then MalformedPublicKey with the decoded length.
SecretResult<Key32> parse_pubkey_hex(std::string_view text);

struct KeyNonce {
  Key32 key{};
  std::array<uint8_t, 12> nonce{};
  KeyNonce() = default;
  KeyNonce(const KeyNonce&) = default;
  KeyNonce& operator=(const KeyNonce&) = default;
  ~KeyNonce() { vesk_core::secure_wipe(key); }
};

KeyNonce derive_key_nonce(const Key32& shared, const Key32& eph_pk, const Key32& recipient_pk) noexcept;
uint8_t view_tag_from(const Key32& shared, const Key32& eph_pk, const Key32& recipient_pk) noexcept;
// The tag the holder of `identity` expects for an envelope with ephemeral key `eph_pk`.
uint8_t view_tag(const SecretIdentity& identity, const Key32& eph_pk) noexcept;

struct Sealed {
  SealedEnvelope envelope;
  uint8_t view_tag = 0;
};

// Seals `payload` to `recipient_pk` with fresh OS randomness. Fails only with
// LowOrderPublicKey, for a recipient key whose shared secret is all zero (a note sealed
// to it would be readable by anyone).
SecretResult<Sealed> seal_with_view_tag(vesk_core::ByteSpan payload, const Key32& recipient_pk);

// The payload, or UnsupportedSuite, the errors of parse_pubkey_hex for eph_pk, BadHex
// for ct, or AeadOpenFailed (also for an all-zero shared secret).
SecretResult<vesk_core::Bytes> open(const SealedEnvelope& envelope, const SecretIdentity& identity);

namespace detail {
// The primitives, exposed for their known-answer tests.
// X25519 of RFC 7748 (clamps the scalar). False when the result is all zero.
bool x25519(Key32& out, const Key32& scalar, const Key32& point) noexcept;
// ChaCha20-Poly1305 of RFC 8439: ciphertext | tag.
vesk_core::Bytes aead_seal(const Key32& key, const std::array<uint8_t, 12>& nonce, vesk_core::ByteSpan ad,
                           vesk_core::ByteSpan plaintext);
// The plaintext, or nullopt when the tag does not verify (checked in constant time).
std::optional<vesk_core::Bytes> aead_open(const Key32& key, const std::array<uint8_t, 12>& nonce,
                                          vesk_core::ByteSpan ad, vesk_core::ByteSpan sealed);
}  // namespace detail

}  // namespace vesk_swarm_secret
