// Fuzzes the relayed-transaction decoder: no crash, bounded memory, and every accepted
// message re-encodes to a message that decodes to the same value.
#include <cstdlib>

#include "ormek_tx/relay.hpp"

using namespace ormek_tx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = RelayedTx::decode(vesk_core::ByteSpan(data, size));
  if (!r) return 0;
  Bytes again = RelayedTx::encode(*r);
  auto back = RelayedTx::decode(again);
  if (!back || !(*back == *r)) std::abort();
  return 0;
}
