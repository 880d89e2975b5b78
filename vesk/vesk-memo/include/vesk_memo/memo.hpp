// Memos of shielded notes: at most 512 bytes from sender to recipient, untrusted input
// that ends up on screens. Memo::text refuses to build a text memo that holds a
// hazardous character (controls, direction overrides, invisible and tag characters,
// line/paragraph separators); neutralise() and Memo::display() render any memo so that
// no hazardous character reaches the screen (each is replaced by a visible marker
// naming its code point).
//
// Encoding (the first byte tells the kinds apart; UTF-8 never starts with 0xF5..0xFF):
//   Empty  no bytes (also 0xF6 followed only by zero bytes)
//   Text   the UTF-8 bytes
//   Typed  0xF5 | type byte | payload
//   Raw    bytes that are not valid UTF-8, as they are
//   Opaque lead byte (0xF5 alone, 0xF6 not followed only by zeros, 0xF7..0xFF) | payload
//
// Pure functions on plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_memo {

inline constexpr size_t MAX_MEMO_BYTES = 512;

enum class HazardClass : uint8_t {
  Control = 0,
  DirectionOverride = 1,
  Invisible = 2,
  InvisibleTag = 3,
  LineSeparator = 4,
  Safe = 5,
};

// "control character", "text-direction override", "invisible character", "invisible
// tag character", "line/paragraph separator"; "" for Safe.
const char* hazard_class_name(HazardClass c) noexcept;
HazardClass hazard(char32_t code_point) noexcept;

struct MemoError {
  enum class Kind { TooLong, Hazard };
  Kind kind = Kind::TooLong;
  size_t length = 0;                      // TooLong
  size_t limit = MAX_MEMO_BYTES;          // TooLong
  HazardClass hazard = HazardClass::Safe;  // Hazard
  uint32_t character = 0;                 // Hazard: the code point
  size_t offset = 0;                      // Hazard: byte offset of its first byte
  // "memo is N bytes; the limit is 512" / "memo character U+202E at byte 1 is not allowed
  // (text-direction override)"
  std::string to_string() const;
  bool operator==(const MemoError&) const = default;
};

struct Memo {
  enum class Kind { Empty = 0, Text = 1, Typed = 2, Raw = 3, Opaque = 4 };
  Kind kind = Kind::Empty;
  uint8_t tag = 0;         // Typed: the type byte; Opaque: the lead byte
  vesk_core::Bytes bytes;  // Text: the UTF-8 text; Typed/Opaque: the payload; Raw: the bytes

  // A text memo from UTF-8 text: Empty for no bytes, TooLong above 512 bytes, Hazard
  // for the first hazardous character (a byte sequence that is not UTF-8 counts as a
  // control character U+FFFD at its offset).
  static vesk_core::Result<Memo, MemoError> text(std::string_view utf8);
  // Classifies stored bytes; only TooLong can fail (received text is not screened).
  static vesk_core::Result<Memo, MemoError> decode(vesk_core::ByteSpan bytes);
  vesk_core::Bytes encode() const;
  // One line for people: hazards neutralised, binary kinds summarised.
  std::string display() const;

  bool operator==(const Memo&) const = default;
};

// Replaces every hazardous character by "⟦U+XXXX⟧" (upper-case hex, at least 4 digits).
std::string neutralise(std::string_view utf8);

}  // namespace vesk_memo
