// libFuzzer target: encoded public keys and peer ids (bytes and text).
#include <string_view>

#include "fuzz_common.hpp"
#include "vesk_p2p/identity.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  if (auto k = decode_public_key(in)) {
    auto again = decode_public_key(encode_public_key(*k));
    if (!again || again->data != k->data || again->type != k->type) p2p_fuzz::fail("key does not round-trip");
  }
  PeerId id = PeerId::from_public_key(in);
  if (id.bytes().size() > kMaxPeerIdBytes) p2p_fuzz::fail("peer id longer than its bound");
  if (auto p = PeerId::from_bytes(in)) {
    auto text = p->to_base58();
    auto back = PeerId::parse(text);
    if (!back || !(*back == *p)) p2p_fuzz::fail("peer id text does not round-trip");
    (void)p->embedded_public_key();
  }
  (void)PeerId::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
