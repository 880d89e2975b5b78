// The DNS anchor line over any resolver answer: always one line that names the anchor's
// state, never a crash, never "verified" without a key.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_host/release_anchor_webhook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string line = ormek_top::release::dns_anchor_line(body, std::nullopt);
  if (line.rfind("✗ DNS anchor: ", 0) != 0 && line.rfind("⚠ DNS anchor: ", 0) != 0) __builtin_trap();
  if (line.rfind("✓", 0) == 0) __builtin_trap();
  return 0;
}
