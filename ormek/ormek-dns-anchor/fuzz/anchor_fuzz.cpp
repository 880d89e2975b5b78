// libFuzzer target: decode and the checks of verify_signed_anchor that run before the
// signature never crash on any record text.
#include "ormek_dns_anchor/anchor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = ormek_dns_anchor::decode(text)) (void)ormek_dns_anchor::signed_message(*a);
  (void)ormek_dns_anchor::decode_base64(text);
  return 0;
}
