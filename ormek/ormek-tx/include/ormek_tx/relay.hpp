// RelayedTx: a transaction relayed between nodes outside a block, in the compact binary
// form (little-endian integers, u64-length-prefixed texts and sequences, u32 variant
// indexes, 0/1-tagged optional values, amounts as decimal text). Its relay id is BLAKE3
// of its complete encoded bytes.
//
// Layout: u32 variant (0 Tx: the JSON text of one SignedTx as a byte string; 1 Shielded:
// u32 ShieldedOp index 0..3, then the request's fields in order). Decoding refuses
// bytes after the record, so one transaction cannot circulate under endless ids.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "ormek_tx/tx.hpp"
#include "vesk_codec/error.hpp"

namespace ormek_tx {

struct RegisterRequest {
  std::string wallet;
  std::string pk_shield;
  std::string pk_encrypt;
  u128 fee = 0;
  std::string sig;
  std::optional<std::string> pk_sqi;
  std::optional<std::string> sqi_pop;
  uint64_t req_nonce = 0;
  bool operator==(const RegisterRequest&) const = default;
};
struct ShieldRequest {
  std::string from;
  u128 amount = 0;
  std::string cm;
  u128 fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  std::optional<std::string> note_ciphertext;
  std::optional<std::string> blinding;
  std::optional<std::string> pk_shield;
  bool operator==(const ShieldRequest&) const = default;
};
struct ShieldedSendRequest {
  std::string anchor;
  std::string nullifier;
  std::vector<std::string> extra_nullifiers;
  std::vector<std::string> cm_outs;
  u128 fee = 0;
  std::string proof;  // hexadecimal
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const ShieldedSendRequest&) const = default;
};
struct UnshieldRequest {
  std::string to;
  u128 amount = 0;
  std::string anchor;
  std::string nullifier;
  std::vector<std::string> cm_outs;
  std::string proof;  // hexadecimal
  u128 fee = 0;
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const UnshieldRequest&) const = default;
};

// The shielded operation; index = its wire number (Register 0 .. Unshield 3).
using ShieldedOp = std::variant<RegisterRequest, ShieldRequest, ShieldedSendRequest, UnshieldRequest>;

// The JSON text of one SignedTx, carried as bytes.
struct RelayedSignedJson {
  Bytes json;
  bool operator==(const RelayedSignedJson&) const = default;
};

// A shielded operation as relayed.
struct RelayedShielded {
  ShieldedOp op;
  bool operator==(const RelayedShielded&) const = default;
};

// index 0 Tx, index 1 Shielded.
struct RelayedTx : std::variant<RelayedSignedJson, RelayedShielded> {
  using std::variant<RelayedSignedJson, RelayedShielded>::variant;
  RelayedTx() = default;

  // The exact encoded size, then one buffer of that size.
  static Bytes encode(const RelayedTx& tx);
  // (relay id, bytes): the id is BLAKE3 of the bytes.
  static std::pair<Hash32, Bytes> wrap(const RelayedTx& tx);
  // Reads exactly one RelayedTx; trailing bytes, a bad variant index or option tag,
  // invalid UTF-8, an unparsable amount or a short input fail with the codec's texts.
  static vesk_codec::Result<RelayedTx> decode(vesk_core::ByteSpan bytes);
};

// One stem hop of the Dandelion relay, sent to one chosen peer as a request on the
// backfill protocol: 32-byte relay id, u8 hop count, then the encoded RelayedTx as a
// u64-length byte string (41 + payload bytes in all).
struct StemWireMsg {
  // A stem longer than one gossip message could never be fluffed: refused on both ends.
  static constexpr size_t kMaxPayload = size_t(1) << 20;

  Hash32 id{};
  uint8_t hop = 0;
  Bytes payload;
  bool operator==(const StemWireMsg&) const = default;

  Bytes encode() const;
  // Reads id, hop and payload in that order; a payload above kMaxPayload, a short
  // input or bytes after the payload are refused before anything is copied.
  static vesk_codec::Result<StemWireMsg> decode(vesk_core::ByteSpan bytes);
};

}  // namespace ormek_tx
