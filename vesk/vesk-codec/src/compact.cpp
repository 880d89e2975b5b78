#include "vesk_codec/compact.hpp"

namespace vesk_codec {

bool CompactReader::boolean(bool& v) {
  uint8_t b;
  if (!u8(b)) return false;
  if (b > 1) return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
  v = b == 1;
  return true;
}

bool CompactReader::bytes(std::span<const uint8_t>& out) {
  uint64_t n;
  if (!u64(n)) return false;
  const uint8_t* d = nullptr;
  if (n > remaining()) {
    p_ = end_;
    return fail("io error: failed to fill whole buffer");
  }
  if (!take(size_t(n), d)) return false;
  out = {d, size_t(n)};
  return true;
}

bool CompactReader::str(std::string_view& out) {
  std::span<const uint8_t> b;
  if (!bytes(b)) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!valid_utf8(b.data(), b.size())) return fail("string is not valid utf8: " + utf8_error_text(s));
  out = s;
  return true;
}

}  // namespace vesk_codec
