// libFuzzer target: the gossipsub RPC decoder, and what the router computes from a
// decoded message before trusting it (message id, signature check).
#include "fuzz_common.hpp"
#include "vesk_p2p/gossipsub.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = decode_rpc(ByteSpan(data, size));
  if (!rpc) return 0;
  for (auto& m : rpc->messages) {
    auto id = default_message_id(m);
    if (m.from && m.from->size() > kMaxPeerIdBytes && id.size() > 20) p2p_fuzz::fail("long author encoded");
    (void)verify_signed_message(m);
  }
  // What decodes re-encodes to something that decodes to the same encoding.
  Bytes once = encode_rpc(*rpc);
  auto again = decode_rpc(once);
  if (!again) p2p_fuzz::fail("re-encoded RPC does not decode");
  if (encode_rpc(*again) != once) p2p_fuzz::fail("RPC re-encoding differs");
  return 0;
}
