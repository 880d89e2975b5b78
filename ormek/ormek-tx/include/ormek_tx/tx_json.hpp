// Reading transactions, signed envelopes and authorised batches from JSON.
//
// The readers take a vesk_codec::JsonReader positioned at the value (whitespace before it
// is skipped) and leave it just after the value; failures are stored in the reader with
// the " at line L column C" suffix. The reader's nesting budget (128) covers the whole
// document; the buffered bodies of tagged records are bounded by the reader's arena cap.
// Whole-document entry points refuse anything but whitespace after the value with
// "trailing characters".
#pragma once

#include <string_view>
#include <vector>

#include "ormek_tx/batch.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_codec/error.hpp"
#include "vesk_codec/json.hpp"

namespace ormek_tx::tx_json {

// One transaction in its tagged form: an object holding "kind" or the positional array.
bool read(vesk_codec::JsonReader& r, OrmekTx& out);
// A JSON array of transactions; the first failing element fails the whole list.
bool read_list(vesk_codec::JsonReader& r, std::vector<OrmekTx>& out);
// A JSON array of exactly 32 integers 0..255.
bool read_bytes32(vesk_codec::JsonReader& r, Bytes32& out);

// Whole documents (nesting limit 128, whitespace only after the value).
vesk_codec::Result<OrmekTx> parse_tx(vesk_core::ByteSpan json);
vesk_codec::Result<SignedTx> parse_signed(vesk_core::ByteSpan json);
vesk_codec::Result<std::vector<SignedTx>> parse_signed_list(vesk_core::ByteSpan json);
vesk_codec::Result<AuthorizedBatch> parse_batch(vesk_core::ByteSpan json);

}  // namespace ormek_tx::tx_json
