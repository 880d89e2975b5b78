// libFuzzer target: multiaddresses in binary form (as peers send them) and text.
#include <string_view>

#include "fuzz_common.hpp"
#include "vesk_p2p/multiaddr.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  if (auto m = Multiaddr::from_bytes(in)) {
    if (m->to_bytes() != Bytes(in.begin(), in.end())) p2p_fuzz::fail("binary form does not round-trip");
    auto text = m->to_string();
    auto back = Multiaddr::parse(text);
    if (!back || !(*back == *m)) p2p_fuzz::fail("text form does not round-trip");
    (void)m->tcp_target();
    (void)m->peer_id();
  }
  if (auto t = Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto back = Multiaddr::from_bytes(t->to_bytes());
    if (!back || !(*back == *t)) p2p_fuzz::fail("parsed address does not round-trip through bytes");
  }
  return 0;
}
