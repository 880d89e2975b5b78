// The relay's request reader over any bytes, split into reads at fuzzer-chosen points,
// then routing: never more than the caps hold, and a read body never longer than 1 MiB or
// its announced length.
#include <cstdint>
#include <cstring>
#include <string>

#include "ormek_top_host/mining_relay.hpp"
#include "relay_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  size_t calls = 0;
  auto r = ormek_top::mining_relay::read_request([&](char* buf, size_t n) -> long {
    ++calls;
    const size_t take = std::min({n, chunk, text.size() - pos});
    std::memcpy(buf, text.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  });
  if (r) {
    if (r->body.size() > ormek_top::mining_relay::kMaxBodyBytes) __builtin_trap();
    if (r->method.size() + r->target.size() > ormek_top::mining_relay::kMaxLineBytes) __builtin_trap();
    const auto t = ormek_top::mining_relay::split_target(r->target);
    if (t.path.size() > r->target.size()) __builtin_trap();
  }
  // The reader reads each byte once: the pieces given, plus at most one end-of-stream read
  // for each of the request line, the headers and the body.
  if (calls > (text.size() + chunk - 1) / chunk + 3) __builtin_trap();
  return 0;
}
