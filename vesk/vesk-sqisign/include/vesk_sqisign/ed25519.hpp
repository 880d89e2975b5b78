// Ed25519 for the whole project: key pairs from 32-byte seeds, signing, and two
// verification modes.
//   plain  — cofactorless RFC 8032 check with canonical S; small-order public keys are
//            accepted (the semantics of OpenSSL 3). Headers, transactions, batches.
//   strict — plain, and also refuses small-order A and R and non-canonical point
//            encodings (the semantics of libsodium). Hybrid signature legs.
// Batch verification accepts exactly the set the plain single check accepts.
// All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace vesk_sqisign::ed25519 {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// A key pair. The seed is secret and wiped when the pair is destroyed.
struct KeyPair {
  Seed seed{};
  PublicKey public_key{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { vesk_core::secure_wipe(seed); }
};

KeyPair keypair_from_seed(const Seed& seed) noexcept;
Signature sign(const KeyPair& key, vesk_core::ByteSpan message) noexcept;

bool verify_plain(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;
bool verify_strict(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept;
// verify_plain's verdict, for keys that sign many messages (pinned block producers):
// each key's multiples are precomputed on first use (60 KiB, at most 32 keys kept
// process-wide, the oldest replaced), after which a valid signature costs about 0.4 of
// libsodium's check. Refusals are settled by verify_plain itself.
bool verify_plain_repeated_key(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig);
// verify_strict's verdict, for signers that are not chosen by us but mostly repeat (gossip
// authors): a key gets its own table (a separate cache of 32) only once it is seen a second
// time among the last 256 keys without one, and at most one table is built per 10 ms, so a
// flood of fresh keys costs what verify_strict costs. Refusals are settled by verify_strict.
bool verify_strict_repeated_key(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig);

// Whether 32 bytes decode to a point on the curve (the compressed-point decoding).
bool is_valid_point(const PublicKey& encoded) noexcept;
// Whether 32 bytes decode (as is_valid_point) to a point whose eightfold is not the
// neutral element, i.e. a point that is not of small order. The last comparison runs in
// constant time.
bool has_large_order(const PublicKey& encoded) noexcept;

struct BatchItem {
  PublicKey public_key;
  vesk_core::ByteSpan message;
  Signature signature;
};
// One result per item, in order: exactly verify_plain of each item. Uses up to
// `threads` workers (0 = one per logical processor), joined before returning.
std::vector<bool> verify_batch_plain(std::span<const BatchItem> items, unsigned threads = 0);

}  // namespace vesk_sqisign::ed25519
