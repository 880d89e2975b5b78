// Fuzzes the relay decoders: the relayed transaction (every accepted message re-encodes
// to a message that decodes to the same value) and the stem message (its layout has one
// encoding, so an accepted input re-encodes to itself). No crash, bounded memory.
#include <algorithm>
#include <cstdlib>

#include "ormek_tx/relay.hpp"

using namespace ormek_tx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_core::ByteSpan in(data, size);
  if (auto r = RelayedTx::decode(in)) {
    Bytes again = RelayedTx::encode(*r);
    auto back = RelayedTx::decode(again);
    if (!back || !(*back == *r)) std::abort();
  }
  if (auto m = StemWireMsg::decode(in)) {
    Bytes again = m->encode();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    (void)RelayedTx::decode(m->payload);
  }
  return 0;
}
