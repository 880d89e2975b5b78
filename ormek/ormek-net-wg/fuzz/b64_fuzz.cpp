// libFuzzer target: decode_b64_32 never crashes; what it accepts is exactly 32 bytes whose
// canonical text decodes back to the same key, and the canonical text of any key decodes.
#include <cstdlib>
#include <cstring>

#include "ormek_net_wg/wg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ormek_net_wg::decode_b64_32(text);
  if (key) {
    auto again = ormek_net_wg::decode_b64_32(ormek_net_wg::encode_b64_32(*key));
    if (!again || *again != *key) std::abort();
  } else {
    (void)key.error().to_string();
  }
  if (size >= 32) {
    std::array<uint8_t, 32> raw;
    std::memcpy(raw.data(), data, 32);
    auto round = ormek_net_wg::decode_b64_32(ormek_net_wg::encode_b64_32(raw));
    if (!round || *round != raw) std::abort();
  }
  return 0;
}
