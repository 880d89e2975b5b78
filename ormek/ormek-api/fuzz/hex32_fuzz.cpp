// Any text through `hex32`: no crash, and the outcome agrees with a plain reading: an
// optional "0x", then exactly 64 hex digits of either case, giving the 32 bytes they spell;
// anything else is refused. Accepted values written back in lower case read the same.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = ormek_api::hex32(text);

  std::string_view body = text.substr(0, 2) == "0x" ? text.substr(2) : text;
  bool ok = body.size() == 64;
  ormek_api::Hash32 want{};
  for (size_t i = 0; ok && i < 64; ++i) {
    char c = body[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) ok = false;
    else want[i / 2] = uint8_t(want[i / 2] | (i % 2 ? v : v << 4));
  }
  if (got.has_value() != ok || (ok && *got != want)) {
    std::fprintf(stderr, "hex32 disagrees with the plain reading on %zu bytes\n", size);
    std::abort();
  }
  if (got) {
    auto again = ormek_api::hex32(ormek_api::hex_lower(*got));
    if (!again || *again != *got) std::abort();
  }
  return 0;
}
