/*
 * Turns relayed transactions and stem messages into bytes and back. RelayedTx goes through the
 * codec's compact form as laid down by the descriptions below, and its id is the BLAKE3 hash of
 * exactly those bytes. StemWireMsg is laid out by hand: a 41-byte header of id, hop and payload
 * length, then the payload. Both decoders return an error rather than accept bytes left over.
 */
#include "ormek_tx/relay.hpp"

#include <algorithm>

#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_codec/member_fields.hpp"

namespace ormek_tx {

// Wire shape (compact form only): fields named after their members, each in its type's codec.
constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterRequest>) {
  return VESK_CODEC_RECORD(RegisterRequest, wallet, pk_shield, pk_encrypt, fee, sig, pk_sqi, sqi_pop, req_nonce);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldRequest>) {
  return VESK_CODEC_RECORD(ShieldRequest, from, amount, cm, fee, sig, req_nonce, note_ciphertext, blinding, pk_shield);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSendRequest>) {
  return VESK_CODEC_RECORD(ShieldedSendRequest, anchor, nullifier, extra_nullifiers, cm_outs, fee, proof,
                           note_ciphertexts);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UnshieldRequest>) {
  return VESK_CODEC_RECORD(UnshieldRequest, to, amount, anchor, nullifier, cm_outs, proof, fee, note_ciphertexts);
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedOp>) {
  using vesk_codec::variant;
  return vesk_codec::external_enum<ShieldedOp>("ShieldedOp", variant<RegisterRequest>("Register"),
                                               variant<ShieldRequest>("Shield"),
                                               variant<ShieldedSendRequest>("ShieldedSend"),
                                               variant<UnshieldRequest>("Unshield"));
}
// Each wrapper struct stands for its single member: the signed JSON travels as plain bytes, the
// shielded operation as a nested value.
constexpr auto vesk_codec_describe(vesk_codec::Tag<RelayedTx>) {
  return vesk_codec::external_enum<RelayedTx>(
      "RelayedTx", vesk_codec::newtype_variant<RelayedSignedJson, &RelayedSignedJson::json, vesk_codec::ByteVec>("Tx"),
      vesk_codec::newtype_variant<RelayedShielded, &RelayedShielded::op, vesk_codec::Nested>("Shielded"));
}

// Pins the field counts to the four lists above, so a count that moves stops the build instead of
// showing up as a mismatch between peers.
static_assert(vesk_codec::field_count<RegisterRequest>() == 8 && vesk_codec::field_count<ShieldRequest>() == 9 &&
              vesk_codec::field_count<ShieldedSendRequest>() == 7 && vesk_codec::field_count<UnshieldRequest>() == 8);

Bytes RelayedTx::encode(const RelayedTx& tx) { return vesk_codec::to_compact(tx); }

std::pair<Hash32, Bytes> RelayedTx::wrap(const RelayedTx& tx) {
  Bytes b = encode(tx);
  // The hash is taken before the buffer is moved into the result; the receiver can recompute the
  // id from the bytes alone.
  Hash32 id = vesk_blake3::hash(b);
  return {id, std::move(b)};
}

vesk_codec::Result<RelayedTx> RelayedTx::decode(vesk_core::ByteSpan bytes) {
  vesk_codec::CompactReader r(bytes);
  RelayedTx v;
  if (!vesk_codec::Nested::compact_read(r, v)) return vesk_core::Err(r.take_error());
  // Without this, one transaction could arrive as many byte strings, each hashing to a different
  // id.
  if (r.remaining() != 0)
    return vesk_core::Err(vesk_codec::Error{"trailing bytes after the relayed transaction (" +
                                            std::to_string(r.remaining()) + " bytes)"});
  return v;
}

Bytes StemWireMsg::encode() const {
  // 32 bytes of id, 1 of hop, 8 of little-endian length: a 5-byte payload gives 46 bytes, with its
  // length at offsets 33 to 40.
  Bytes out(41 + payload.size());
  std::copy(id.begin(), id.end(), out.begin());
  out[32] = hop;
  vesk_core::store_le64(out.data() + 33, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 41);
  return out;
}

vesk_codec::Result<StemWireMsg> StemWireMsg::decode(vesk_core::ByteSpan bytes) {
  using vesk_codec::Error;
  // Must come first: it keeps the length read at offset 33 inside the input and the subtraction of
  // 41 below from wrapping.
  if (bytes.size() < 41)
    return vesk_core::Err(Error{"stem message too short: " + std::to_string(bytes.size()) + " bytes, need at least 41"});
  const uint64_t len = vesk_core::load_le64(bytes.data() + 33);
  if (len > kMaxPayload)
    return vesk_core::Err(Error{"stem payload of " + std::to_string(len) + " bytes exceeds the limit of " +
                                std::to_string(kMaxPayload)});
  // The match is exact, neither short nor long: a message of 46 bytes must state a length of 5.
  if (len != bytes.size() - 41)
    return vesk_core::Err(Error{"stem payload length " + std::to_string(len) + " does not match the " +
                                std::to_string(bytes.size() - 41) + " bytes that follow"});
  StemWireMsg m;
  std::copy(bytes.begin(), bytes.begin() + 32, m.id.begin());
  m.hop = bytes[32];
  m.payload.assign(bytes.begin() + 41, bytes.end());
  return m;
}

}  // namespace ormek_tx
