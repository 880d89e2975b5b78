// libFuzzer target: Heartbeat::decode never crashes, and what it accepts re-encodes to
// a form that decodes to the same heartbeat.
#include <cstdlib>

#include "ormek_net/peer_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = ormek_net::Heartbeat::decode({data, size});
  if (h) {
    auto again = ormek_net::Heartbeat::decode(h->encode());
    if (!again || !(*again == *h)) std::abort();
  }
  (void)ormek_net::hex32({reinterpret_cast<const char*>(data), size});
  return 0;
}
