// Acceptance receipts: the small signed statement a shielded submission handler hands
// back when it has queued a transaction ("accepted, not settled"), with an estimate of
// when it can settle. Signed with Ed25519 by one process-wide signer; anyone can rebuild
// the signed bytes from the receipt's JSON members and check `sig` against
// `node_pubkey`. The node neither stores nor verifies receipts.
//
// Threading: the signer is made once, by the first caller of global() (later callers
// wait for it), and is immutable afterwards; minting reads only the signer and the clock.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/shapes/door.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::receipt {

using Hash32 = std::array<uint8_t, 32>;
using Seed = vesk_sqisign::ed25519::Seed;
// The receipt record; its JSON form (generic value, keys in ascending order) is
// shapes::receipt_value, written by receipt_json.
using AcceptanceReceipt = shapes::AcceptanceReceipt;

// Where the signing key came from.
enum class KeyProvenance : uint8_t {
  DedicatedReceiptKey = 0,   // ORMEK_RECEIPT_SIGNING_SEED_HEX
  ProducerConsensusKey = 1,  // ORMEK_PRODUCER_SIGNING_SEED_HEX
  EphemeralProcessKey = 2,   // drawn from the OS when the signer was first needed
};
std::string_view label(KeyProvenance p);

// What kind of submission a receipt speaks of.
enum class ReceiptKind : uint8_t { Send = 0, Shield = 1, ShieldedSend = 2, Unshield = 3, ShieldedRegister = 4 };
std::string_view label(ReceiptKind k);

inline constexpr std::string_view SIGNING_DOMAIN = "ormek-acceptance-receipt/v1";
inline constexpr uint64_t DEFAULT_FINAL_DEPTH = 512;
inline constexpr uint64_t DEFAULT_BLOCK_RATE_MHZ = 5660;
inline constexpr std::string_view SETTLEMENT_NOTE =
    "This proves the node ACCEPTED and queued the transaction. It is not proof of settlement. The transaction "
    "settles only after it is carried by a block that reaches the braid's finality depth, and it may still be "
    "dropped before then (insufficient balance, or the retry budget expiring).";
inline constexpr std::string_view EPHEMERAL_WARNING =
    "⚠ receipt: no ORMEK_RECEIPT_SIGNING_SEED_HEX or ORMEK_PRODUCER_SIGNING_SEED_HEX configured — acceptance "
    "receipts will be signed by an EPHEMERAL per-process key. They are tamper-evident but attributable to nothing "
    "outside this process.";

// A 32-byte seed from text: Unicode white space around it and one "0x" (lower-case x)
// dropped, then exactly 64 ASCII hex digits of either case. Anything else: nullopt.
std::optional<Seed> seed_from_hex(std::string_view text);

// A setting's text read as u64: surrounding Unicode white space dropped, an optional
// "+", decimal digits, at most 2^64-1. Unset (nullopt), empty or anything else: fallback.
uint64_t parse_u64_setting(std::optional<std::string_view> text, uint64_t fallback);
// parse_u64_setting of the environment variable `name` (a value that is not UTF-8 counts
// as unset).
uint64_t env_u64(const char* name, uint64_t fallback);

struct SelectedKey {
  vesk_sqisign::ed25519::KeyPair key;
  KeyProvenance provenance = KeyProvenance::EphemeralProcessKey;
};
// The receipt seed when it decodes, else the producer seed when it decodes, else a fresh
// seed from the OS. Malformed texts are passed over silently.
SelectedKey select_key(std::optional<std::string_view> receipt_seed_text,
                       std::optional<std::string_view> producer_seed_text);

class ReceiptSigner {
 public:
  // `block_rate_mhz` 0 becomes DEFAULT_BLOCK_RATE_MHZ, so the estimate never divides by 0.
  ReceiptSigner(SelectedKey key, uint64_t final_depth, uint64_t block_rate_mhz);

  // Reads ORMEK_RECEIPT_SIGNING_SEED_HEX, ORMEK_PRODUCER_SIGNING_SEED_HEX,
  // ORMEK_RECEIPT_FINAL_DEPTH and ORMEK_RECEIPT_BLOCK_RATE_MHZ now; with an ephemeral key
  // writes EPHEMERAL_WARNING as one line to `warnings`. The seed texts are wiped after use.
  static ReceiptSigner from_env(std::FILE* warnings = stderr);

  // A signed receipt, accepted now (wall clock, 0 before 1970). Never fails.
  AcceptanceReceipt mint(ReceiptKind kind, const Hash32& tx_id, const std::optional<Hash32>& wallet,
                         std::optional<uint64_t> req_nonce, std::optional<uint64_t> accepted_height) const;
  // The same with the acceptance time given.
  AcceptanceReceipt mint_at(uint64_t accepted_at_ms, ReceiptKind kind, const Hash32& tx_id,
                            const std::optional<Hash32>& wallet, std::optional<uint64_t> req_nonce,
                            std::optional<uint64_t> accepted_height) const;

  const std::string& node_pubkey() const { return node_pubkey_; }
  KeyProvenance provenance() const { return provenance_; }
  uint64_t final_depth() const { return final_depth_; }
  uint64_t block_rate_mhz() const { return block_rate_mhz_; }

 private:
  vesk_sqisign::ed25519::KeyPair key_;
  KeyProvenance provenance_;
  uint64_t final_depth_, block_rate_mhz_;
  std::string node_pubkey_;
};

// The process-wide signer (from_env on first use, warnings to standard error).
const ReceiptSigner& global();

// The signed bytes: texts as a u32 LE length and the bytes, integers as u64 LE, optional
// integers as 0 or 1 + u64, booleans as one byte, in the order domain, schema, finality,
// kind, tx_id, wallet (0, or 1 + text), node_pubkey, key_provenance, req_nonce,
// accepted_at_ms, accepted_at_height, then the settlement's six members. `sig` is not
// part of it.
std::vector<uint8_t> canonical_bytes(const AcceptanceReceipt& r);

// The JSON text of a receipt as it travels under "receipt" (keys in ascending order).
std::string receipt_json(const AcceptanceReceipt& r);

}  // namespace ormek_api::receipt
