/*
 * Thin entry points tying the codec's JSON reading to the transaction types: the read functions
 * continue on a reader the caller already holds and answer with a bool, while the parse functions
 * start from bytes and return a value or an error.
 */
#include "ormek_tx/tx_json.hpp"

#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_tx::tx_json {

bool read(vesk_codec::JsonReader& r, OrmekTx& out) { return vesk_codec::read_json(r, out); }

bool read_list(vesk_codec::JsonReader& r, std::vector<OrmekTx>& out) {
  // A list needs its element codec spelled out; a single transaction does not.
  return vesk_codec::read_json<vesk_codec::List<vesk_codec::Nested>>(r, out);
}

bool read_bytes32(vesk_codec::JsonReader& r, Bytes32& out) {
  return vesk_codec::read_json<vesk_codec::Bytes<32>>(r, out);
}

vesk_codec::Result<OrmekTx> parse_tx(vesk_core::ByteSpan json) { return vesk_codec::from_json<OrmekTx>(json); }

vesk_codec::Result<SignedTx> parse_signed(vesk_core::ByteSpan json) { return vesk_codec::from_json<SignedTx>(json); }

vesk_codec::Result<std::vector<SignedTx>> parse_signed_list(vesk_core::ByteSpan json) {
  return vesk_codec::from_json<std::vector<SignedTx>, vesk_codec::List<vesk_codec::Nested>>(json);
}

vesk_codec::Result<AuthorizedBatch> parse_batch(vesk_core::ByteSpan json) {
  return vesk_codec::from_json<AuthorizedBatch>(json);
}

}  // namespace ormek_tx::tx_json
