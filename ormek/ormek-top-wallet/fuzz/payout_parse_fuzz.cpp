// The payout address parser over any bytes: an accepted paste is 64 lower-case hex digits
// of a wallet key that parses to itself again; a refusal is one non-empty sentence of valid
// UTF-8; the words rule and the display forms take anything.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const auto r = ormek_top::payout::parse_address(in);
  if (r.ok()) {
    const std::string &a = r.value();
    if (a.size() != 64) __builtin_trap();
    for (char c : a)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
    if (!ormek_top::payout::is_wallet_key(a)) __builtin_trap();
    const auto again = ormek_top::payout::parse_address(a);
    if (!again.ok() || again.value() != a) __builtin_trap();
  } else {
    const std::string &e = r.error();
    if (e.empty() || e.back() != '.' || !ormek_top::valid_utf8(e)) __builtin_trap();
  }
  (void)ormek_top::payout::looks_like_words(in);
  const std::string text(in);
  const std::string s = ormek_top::payout::short_addr(text);
  if (ormek_top::valid_utf8(text) && !ormek_top::valid_utf8(s)) __builtin_trap();
  const auto rows = ormek_top::payout::rows_of(text);
  if (rows.first.size() + rows.second.size() > text.size() + text.size() / 8 + 1) __builtin_trap();
  return 0;
}
