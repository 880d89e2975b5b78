// scan on any bytes: sorted, disjoint, in range, and on UTF-8 character boundaries
// whenever the text is valid UTF-8 around the span's ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormek_veil/veil.hpp"

namespace {
// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    size_t n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 9;
    if (n == 9) return false;
    if (i + n >= t.size() && n > 0) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool continuation(std::string_view t, size_t p) {
  return p < t.size() && (static_cast<unsigned char>(t[p]) & 0xC0) == 0x80;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto spans = ormek_veil::scan(t);
  const bool utf8 = valid_utf8(t);
  size_t last_end = 0;
  for (const auto& s : spans) {
    if (s.start >= s.end || s.end > t.size() || s.start < last_end) std::abort();
    last_end = s.end;
    if (!utf8) continue;
    // Every rule starts and ends a span at an ASCII byte or the end of the text.
    if (continuation(t, s.start) || continuation(t, s.end)) std::abort();
    if (static_cast<unsigned char>(t[s.start]) >= 0x80 && s.kind != ormek_veil::Kind::PATH) std::abort();
    if (static_cast<unsigned char>(t[s.end - 1]) >= 0x80 && s.kind != ormek_veil::Kind::PATH) std::abort();
  }
  return 0;
}
