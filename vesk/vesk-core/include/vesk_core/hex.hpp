// Hexadecimal text: lower-case out; either case in, no prefix, no separators.
#pragma once

#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_core {

// Why a hex text did not decode. to_string() gives the system's texts:
//   OddLength        "Odd number of digits"
//   InvalidLength    "Invalid string length"   (fixed-size targets only)
//   InvalidCharacter "Invalid character 'g' at position 3"
struct HexError {
  enum class Kind { OddLength, InvalidLength, InvalidCharacter };
  Kind kind = Kind::OddLength;
  uint32_t character = 0;  // the offending byte (InvalidCharacter)
  size_t position = 0;     // zero-based byte position (InvalidCharacter)
  std::string to_string() const;
  bool operator==(const HexError&) const = default;
};

std::string hex_encode(ByteSpan bytes);
// Odd length fails before any character is examined; otherwise the first non-digit fails.
Result<Bytes, HexError> hex_decode(std::string_view text);
// Decodes into exactly `out.size()` bytes: odd length first, then "Invalid string
// length" when the digit count is not 2 * out.size(), then the characters.
Result<void, HexError> hex_decode_into(std::string_view text, MutByteSpan out);

template <size_t N>
Result<ByteArray<N>, HexError> hex_decode_array(std::string_view text) {
  ByteArray<N> out{};
  auto r = hex_decode_into(text, out);
  if (!r.ok()) return Err(std::move(r).error());
  return out;
}

}  // namespace vesk_core
