// libFuzzer target: the identify message a peer sends about itself.
#include "fuzz_common.hpp"
#include "identify.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PeerId peer = PeerId::random();
  auto info = identify::decode(ByteSpan(data, size), peer);
  if (!info) return 0;
  if (info->listen_addrs.size() > identify::kMaxListenAddrs || info->protocols.size() > identify::kMaxProtocols)
    p2p_fuzz::fail("identify lists beyond their caps");
  return 0;
}
