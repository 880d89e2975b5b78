// The canonical encoding and id of a transaction: the codec kernel's compact JSON form of
// OrmekTx, then the one cut that drops a Shield's absent note.
#include <algorithm>
#include <cstring>

#include "ormek_tx/tx_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/engine.hpp"
#include "vesk_codec/json.hpp"

namespace ormek_tx {
namespace {

constexpr std::string_view kAbsentNote = ",\"note_ciphertext\":null";  // 23 bytes

void encode_into(const OrmekTx& tx, Bytes& out) {
  {
    vesk_codec::Sink sink(out);
    vesk_codec::JsonWriter w(sink);
    vesk_codec::Nested::json_write(w, tx);
  }
  // Only a Shield without a note writes the text; every quotation mark inside a string
  // value is escaped, so it cannot occur inside one.
  if (tx.kind() != TxKind::Shield) return;
  auto it = std::search(out.begin(), out.end(), kAbsentNote.begin(), kAbsentNote.end());
  if (it != out.end()) out.erase(it, it + kAbsentNote.size());
}

}  // namespace

Bytes OrmekTx::encode(const OrmekTx& tx) {
  Bytes out;
  out.reserve(256);
  encode_into(tx, out);
  return out;
}

Hash32 OrmekTx::hash(const OrmekTx& tx) {
  // One buffer per thread: ids are computed on hot paths (mempool, parallel checks).
  thread_local Bytes buf;
  buf.clear();
  encode_into(tx, buf);
  Hash32 h = vesk_blake3::hash(buf);
  if (buf.capacity() > (size_t(1) << 20)) Bytes().swap(buf);  // do not pin a huge one
  return h;
}

}  // namespace ormek_tx
