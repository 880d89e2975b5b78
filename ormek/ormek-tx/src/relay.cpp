#include "ormek_tx/relay.hpp"

#include <algorithm>

#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_tx {

// Wire shape (compact form only).
#define ORMEK_RELAY_FIELD(T, m, C) vesk_codec::field<&T::m, C>(#m)
using RelayText = vesk_codec::Text;
using RelayAmt = vesk_codec::AmountU128;
using RelayOptText = vesk_codec::Optional<vesk_codec::Text>;

constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterRequest>) {
  using T = RegisterRequest;
  return vesk_codec::record<T>("RegisterRequest", ORMEK_RELAY_FIELD(T, wallet, RelayText),
                               ORMEK_RELAY_FIELD(T, pk_shield, RelayText), ORMEK_RELAY_FIELD(T, pk_encrypt, RelayText),
                               ORMEK_RELAY_FIELD(T, fee, RelayAmt), ORMEK_RELAY_FIELD(T, sig, RelayText),
                               ORMEK_RELAY_FIELD(T, pk_sqi, RelayOptText), ORMEK_RELAY_FIELD(T, sqi_pop, RelayOptText),
                               ORMEK_RELAY_FIELD(T, req_nonce, vesk_codec::U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldRequest>) {
  using T = ShieldRequest;
  return vesk_codec::record<T>("ShieldRequest", ORMEK_RELAY_FIELD(T, from, RelayText),
                               ORMEK_RELAY_FIELD(T, amount, RelayAmt), ORMEK_RELAY_FIELD(T, cm, RelayText),
                               ORMEK_RELAY_FIELD(T, fee, RelayAmt), ORMEK_RELAY_FIELD(T, sig, RelayText),
                               ORMEK_RELAY_FIELD(T, req_nonce, vesk_codec::U64),
                               ORMEK_RELAY_FIELD(T, note_ciphertext, RelayOptText),
                               ORMEK_RELAY_FIELD(T, blinding, RelayOptText),
                               ORMEK_RELAY_FIELD(T, pk_shield, RelayOptText));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSendRequest>) {
  using T = ShieldedSendRequest;
  return vesk_codec::record<T>("ShieldedSendRequest", ORMEK_RELAY_FIELD(T, anchor, RelayText),
                               ORMEK_RELAY_FIELD(T, nullifier, RelayText),
                               ORMEK_RELAY_FIELD(T, extra_nullifiers, vesk_codec::List<RelayText>),
                               ORMEK_RELAY_FIELD(T, cm_outs, vesk_codec::List<RelayText>),
                               ORMEK_RELAY_FIELD(T, fee, RelayAmt), ORMEK_RELAY_FIELD(T, proof, RelayText),
                               ORMEK_RELAY_FIELD(T, note_ciphertexts, vesk_codec::List<RelayOptText>));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UnshieldRequest>) {
  using T = UnshieldRequest;
  return vesk_codec::record<T>("UnshieldRequest", ORMEK_RELAY_FIELD(T, to, RelayText),
                               ORMEK_RELAY_FIELD(T, amount, RelayAmt), ORMEK_RELAY_FIELD(T, anchor, RelayText),
                               ORMEK_RELAY_FIELD(T, nullifier, RelayText),
                               ORMEK_RELAY_FIELD(T, cm_outs, vesk_codec::List<RelayText>),
                               ORMEK_RELAY_FIELD(T, proof, RelayText), ORMEK_RELAY_FIELD(T, fee, RelayAmt),
                               ORMEK_RELAY_FIELD(T, note_ciphertexts, vesk_codec::List<RelayOptText>));
}
#undef ORMEK_RELAY_FIELD

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedOp>) {
  using vesk_codec::variant;
  return vesk_codec::external_enum<ShieldedOp>("ShieldedOp", variant<RegisterRequest>("Register"),
                                               variant<ShieldRequest>("Shield"),
                                               variant<ShieldedSendRequest>("ShieldedSend"),
                                               variant<UnshieldRequest>("Unshield"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<RelayedTx>) {
  return vesk_codec::external_enum<RelayedTx>(
      "RelayedTx", vesk_codec::newtype_variant<RelayedSignedJson, &RelayedSignedJson::json, vesk_codec::ByteVec>("Tx"),
      vesk_codec::newtype_variant<RelayedShielded, &RelayedShielded::op, vesk_codec::Nested>("Shielded"));
}

static_assert(vesk_codec::field_count<RegisterRequest>() == 8 && vesk_codec::field_count<ShieldRequest>() == 9 &&
              vesk_codec::field_count<ShieldedSendRequest>() == 7 && vesk_codec::field_count<UnshieldRequest>() == 8);

Bytes RelayedTx::encode(const RelayedTx& tx) { return vesk_codec::to_compact(tx); }

std::pair<Hash32, Bytes> RelayedTx::wrap(const RelayedTx& tx) {
  Bytes b = encode(tx);
  Hash32 id = vesk_blake3::hash(b);
  return {id, std::move(b)};
}

vesk_codec::Result<RelayedTx> RelayedTx::decode(vesk_core::ByteSpan bytes) {
  vesk_codec::CompactReader r(bytes);
  RelayedTx v;
  if (!vesk_codec::Nested::compact_read(r, v)) return vesk_core::Err(r.take_error());
  if (r.remaining() != 0)
    return vesk_core::Err(vesk_codec::Error{"trailing bytes after the relayed transaction (" +
                                            std::to_string(r.remaining()) + " bytes)"});
  return v;
}

Bytes StemWireMsg::encode() const {
  Bytes out(41 + payload.size());
  std::copy(id.begin(), id.end(), out.begin());
  out[32] = hop;
  vesk_core::store_le64(out.data() + 33, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 41);
  return out;
}

vesk_codec::Result<StemWireMsg> StemWireMsg::decode(vesk_core::ByteSpan bytes) {
  using vesk_codec::Error;
  if (bytes.size() < 41)
    return vesk_core::Err(Error{"stem message too short: " + std::to_string(bytes.size()) + " bytes, need at least 41"});
  const uint64_t len = vesk_core::load_le64(bytes.data() + 33);
  if (len > kMaxPayload)
    return vesk_core::Err(Error{"stem payload of " + std::to_string(len) + " bytes exceeds the limit of " +
                                std::to_string(kMaxPayload)});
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
