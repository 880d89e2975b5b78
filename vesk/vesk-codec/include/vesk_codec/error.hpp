// The one error factory of the codec kernel: every decoding failure of every format is
// one message text built here, so the same fault reads the same way everywhere.
//
// Templates (placeholders in braces):
//   "invalid type: {found}, expected {exp}"     invalid_type
//   "invalid value: {found}, expected {exp}"    invalid_value
//   "invalid length {n}, expected {exp}"        invalid_length
//   "missing field `{name}`"                    missing_field
//   "duplicate field `{name}`"                  duplicate_field
//   "unknown variant `{name}`, expected {list}" unknown_variant (list: "`a`", "`a` or `b`",
//                                               "one of `a`, `b`, `c`")
// The found part depends on the source format only in two places: a null/nil reads
// "null" from JSON and "unit value" from MessagePack, and a float reads in the shortest
// round-trip form with an exponent for very large/small values from JSON ("1e300") and
// in plain positional digits with ".0" from MessagePack ("1.0").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vesk_codec/path.hpp"
#include "vesk_core/result.hpp"

namespace vesk_codec {

// What kind of fault a failure is: the value did not fit the type (data), the text is
// not JSON (syntax), or the input ended inside a value (end of input).
enum class Category : uint8_t { Data, Syntax, Eof };

// The category of a failure message: "EOF while parsing ..." is end of input, the fixed
// texts of the JSON grammar are syntax, everything else (type, value, length, field and
// custom texts) is data.
Category category_of(std::string_view message) noexcept;

// A decoding (or, rarely, encoding) failure: the text shown to the caller. A JSON error
// already carries its " at line L column C" suffix when it leaves the JSON reader, and
// then also its category, line and column (line 0: no position) and, when the reader was
// tracking paths, the path of the innermost value being decoded. Two errors compare equal
// when their texts do.
struct Error {
  std::string message;
  Category category = Category::Data;
  uint64_t line = 0;
  uint64_t column = 0;
  FieldPath path;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  explicit Error(const char* m) : message(m) {}
  bool operator==(const Error& o) const { return message == o.message; }

  // The text with its path first: "tx.kind: invalid type: ... at line 1 column 40", or
  // the message alone when the path has no member or element segment.
  std::string with_path() const;
};

template <class T>
using Result = vesk_core::Result<T, Error>;
using Status = vesk_core::Result<void, Error>;

// Which reader produced a value: decides the wording of nulls and floats in messages.
enum class Source : uint8_t { Json, Msgpack, Compact };

// What was found where something else was expected (the first placeholder of the
// invalid-type and invalid-value templates).
struct Unexpected {
  enum Kind : uint8_t {
    Bool, Unsigned, Signed, Float, Char, Str, Bytes, Unit, Option, NewtypeStruct, Seq, Map,
    UnitVariant, NewtypeVariant, StructVariant, Number /* JSON non-integer number */, Other
  };
  Kind kind = Other;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view s;  // Str text, Char (UTF-8 of the character), Other text

  static Unexpected boolean(bool v) { Unexpected x; x.kind = Bool; x.b = v; return x; }
  static Unexpected unsigned_(uint64_t v) { Unexpected x; x.kind = Unsigned; x.u = v; return x; }
  static Unexpected signed_(int64_t v) { Unexpected x; x.kind = Signed; x.i = v; return x; }
  static Unexpected float_(double v) { Unexpected x; x.kind = Float; x.f = v; return x; }
  static Unexpected str(std::string_view v) { Unexpected x; x.kind = Str; x.s = v; return x; }
  static Unexpected of(Kind k) { Unexpected x; x.kind = k; return x; }
  static Unexpected other(std::string_view text) { Unexpected x; x.kind = Other; x.s = text; return x; }
};

// The found part of a message, e.g. "integer `5`", "string \"a\\\"b\"", "map".
std::string describe(const Unexpected& u, Source src);

Error invalid_type(const Unexpected& found, std::string_view expected, Source src);
Error invalid_value(const Unexpected& found, std::string_view expected, Source src);
Error invalid_length(uint64_t n, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error custom(std::string_view message);

// "{n} elements in sequence", or "1 element in sequence".
std::string elements_in_sequence(uint64_t n);
// "struct {name} with {n} elements" / "... with 1 element"; the variant form is
// "struct variant {enum}::{variant} with {n} elements".
std::string struct_with_elements(std::string_view name, uint64_t n);
std::string struct_variant_with_elements(std::string_view enum_name, std::string_view variant, uint64_t n);
// "variant index 0 <= i < {n}".
std::string variant_index_text(uint64_t n);

// Text as Rust's `{:?}` shows a string: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
void append_debug_str(std::string& out, std::string_view s);

// Shortest round-trip decimal of a double. JSON style (`json_style`): "1.0", "1e300",
// "1.5e-7"; plain style: positional digits with ".0" when integral ("1.0", "1000...0.0").
void append_float(std::string& out, double v, bool json_style);
// A finite double as a JSON answer writes it: the JSON style of append_float with the
// exponent always signed ("1.0", "0.1", "1e+16", "1.5e-7").
void append_json_f64(std::string& out, double v);
// The same into `out` (room for 32 bytes); returns the length written.
size_t format_json_f64(double v, char* out) noexcept;

// The first invalid UTF-8 sequence of `s` described as "invalid utf-8 sequence of {n}
// bytes from index {i}" / "incomplete utf-8 byte sequence from index {i}"; empty when valid.
std::string utf8_error_text(std::string_view s);
bool valid_utf8(const uint8_t* p, size_t n) noexcept;
// Replaces every invalid sequence with U+FFFD (for messages that show foreign bytes).
std::string utf8_lossy(std::string_view s);

}  // namespace vesk_codec
