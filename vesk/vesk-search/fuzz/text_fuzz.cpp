// libFuzzer target for the tokenizer and the text helpers on arbitrary bytes (valid and
// invalid UTF-8 alike): nothing throws or crashes, every term keeps the tokenizer's
// promises, folding stays within the size a full lower-case mapping can reach, and the
// scalar helpers agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_search/semantic.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_search;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& term : tokenize(text)) {
    check(term.size() >= 2 && term.size() <= 64);
    check(valid_utf8(term));
    check(!is_hex_like(term));
  }

  const std::string folded = fold_case(text);
  check(valid_utf8(folded));
  // One UTF-8 byte becomes at most three U+FFFD bytes, and a lower-case mapping at most
  // triples a character's UTF-16 length.
  check(folded.size() <= 9 * size + 3);

  const std::size_t chars = scalar_count(text);
  check(chars <= size);
  check(scalar_prefix(text, chars) == text);
  check(scalar_count(scalar_prefix(text, chars / 2)) == chars / 2);

  const auto v = semantic::embed_text(text, 128);
  check(v.size() == 128);
  const double c = semantic::closeness(v, v);
  check(c == 0.0 || (c > 0.99 && c <= 1.0));
  return 0;
}
