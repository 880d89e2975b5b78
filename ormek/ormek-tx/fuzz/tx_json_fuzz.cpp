// Fuzzes the JSON readers of transactions, signed envelopes and authorised batches: no
// crash, bounded memory, and every accepted transaction re-reads from its canonical text
// to the same value.
#include <cstdlib>

#include "ormek_tx/tx_json.hpp"

using namespace ormek_tx;

static void check_canonical(const OrmekTx& tx) {
  Bytes c = OrmekTx::encode(tx);
  auto again = tx_json::parse_tx(c);
  if (!again || !(*again == tx)) std::abort();
  if (OrmekTx::hash(*again) != OrmekTx::hash(tx)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_core::ByteSpan in(data, size);
  if (auto tx = tx_json::parse_tx(in)) check_canonical(*tx);
  if (auto s = tx_json::parse_signed(in)) check_canonical(s->tx);
  if (auto b = tx_json::parse_batch(in))
    for (const OrmekTx& op : b->ops) check_canonical(op);
  (void)tx_json::parse_signed_list(in);
  return 0;
}
