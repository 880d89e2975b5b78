// libFuzzer target: the Kademlia message decoder and the request handler.
#include "fuzz_common.hpp"
#include "kad.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = kad::decode(ByteSpan(data, size));
  if (!m) return 0;
  Bytes once = kad::encode(*m);
  auto again = kad::decode(once);
  if (!again) p2p_fuzz::fail("re-encoded message does not decode");
  if (kad::encode(*again) != once) p2p_fuzz::fail("message re-encoding differs");
  static const PeerId local = PeerId::random(), from = PeerId::random();
  kad::RoutingTable table(local);
  for (auto& p : m->closer_peers) table.insert(p.id, p.addrs);
  kad::Store store(16, 1024, 16);
  (void)kad::handle_request(*m, from, table, store, local);
  return 0;
}
