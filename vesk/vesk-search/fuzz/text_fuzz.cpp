// libFuzzer target for the tokenizer and the text helpers on arbitrary bytes, and on valid
// UTF-8 made from them: nothing throws or crashes, every term keeps the tokenizer's
// promises, folding stays within the size a full lower-case mapping can reach, and the
// scalar helpers agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string>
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

// Valid UTF-8 made from the input: each 3 bytes name one scalar value (surrogates
// skipped), a low first byte favouring ASCII and Latin, so the Unicode path sees real
// text and not only replacement characters.
std::string scalars_from(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    std::uint32_t c = (std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2]);
    c = data[i] < 0x80 ? c % 0x300 : c % 0x110000;
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void check_text(std::string_view text);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string valid = scalars_from(data, size);
  check(valid_utf8(valid));
  check_text(valid);
  check(vesk_search::scalar_count(valid) <= size / 3);
  return 0;
}

namespace {

void check_text(std::string_view text) {
  using namespace vesk_search;
  const std::size_t size = text.size();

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
}

}  // namespace
