// Any bytes as the receipt settings' texts: a seed text we accept is, after white space
// and one "0x" are dropped, 64 hex digits that decode to the same 32 bytes by an
// independent reading; a numeric setting is the fallback unless the trimmed text is an
// optional "+" and digits within 64 bits. No crash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/receipts.hpp"
#include "vesk_core/text.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "receipt_settings_fuzz: %s\ninput: %.*s\n", what, int(input.size()), input.data());
  std::abort();
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view t = vesk_core::trim_unicode_whitespace(text);
  if (t.size() >= 2 && t.substr(0, 2) == "0x") t.remove_prefix(2);

  auto seed = ormek_api::receipt::seed_from_hex(text);
  bool all_hex = t.size() == 64;
  for (size_t i = 0; all_hex && i < 64; ++i) all_hex = nibble(t[i]) >= 0;
  if (seed.has_value() != all_hex) fail("seed accepted unlike 64 hex digits", text);
  if (seed)
    for (size_t i = 0; i < 32; ++i)
      if ((*seed)[i] != uint8_t(nibble(t[2 * i]) << 4 | nibble(t[2 * i + 1]))) fail("seed bytes differ", text);

  constexpr uint64_t kFallback = 0x5eed;
  uint64_t got = ormek_api::receipt::parse_u64_setting(text, kFallback);
  std::string_view n = vesk_core::trim_unicode_whitespace(text);
  if (!n.empty() && n[0] == '+') n.remove_prefix(1);
  // Leading zeros are allowed in any number; the value must fit in 64 bits.
  unsigned __int128 v = 0;
  bool digits = !n.empty();
  for (size_t i = 0; digits && i < n.size(); ++i) {
    digits = n[i] >= '0' && n[i] <= '9';
    if (v <= UINT64_MAX) v = v * 10 + unsigned(n[i] - '0');
  }
  uint64_t want = digits && v <= UINT64_MAX ? uint64_t(v) : kFallback;
  if (got != want) fail("numeric setting differs", text);
  return 0;
}
