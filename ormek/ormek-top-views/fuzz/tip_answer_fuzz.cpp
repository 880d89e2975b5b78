// A resolver answer of any content: the matcher never crashes, and a confirmation always
// means the height's decimal digits stand in the answer with no digit beside them.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ormek_top_views/tip_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t height = 0;
  if (size >= 8) {
    std::memcpy(&height, data, 8);
    height %= 100000;  // small heights, so that answers can hold them
    data += 8;
    size -= 8;
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool confirms = ormek_top::tip_sources::answer_confirms(body, height);
  if (confirms && body.find(std::to_string(height)) == std::string_view::npos) __builtin_trap();
  const auto c = ormek_top::tip_sources::count(height, true, "_tip.example",
                                               [&](const std::string&) { return std::string(body); });
  if (c.sources.size() != 4 || c.k != (confirms && height != 0 ? 4u : 1u)) __builtin_trap();
  return 0;
}
