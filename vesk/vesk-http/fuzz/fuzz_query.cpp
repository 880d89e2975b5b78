// Form decoding and field extraction over arbitrary query text.
#include "vesk_http/query.hpp"
#include "text.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : vesk_http::parse_form(text)) {
    // Decoded names and values are always well-formed UTF-8.
    if (!vesk_http::detail::valid_utf8(k) || !vesk_http::detail::valid_utf8(v)) __builtin_trap();
  }
  auto r = vesk_http::extract_query(text, {{"wallet"}, {"kinds", true}, {"tx"}});
  if (r.ok() && (r.value().size() != 3 || !r.value()[1])) __builtin_trap();
  return 0;
}
