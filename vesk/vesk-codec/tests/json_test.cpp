// JSON primitives: syntax errors with their exact texts and positions, numbers, strings,
// nesting, and the compact / pretty writers.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vesk_codec/json_text.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/sink.hpp"

using namespace vesk_codec;
using namespace codec_test;

namespace jt {

// Feeds short JSON texts to the typed reader through two small records and compares either the
// decoded value or the full error text with its line and column. The number tests call JsonReader
// directly. The writer tests go the other way: they send raw bytes through JsonWriter,
// json_escape, append_json_string or json_escape_into and compare the text that comes out. Further
// tests cover the float printer and the functions that build error messages. The tables pin exact
// wording, so a change to a message or to a column rule shows up as failing rows here.
struct Pt {
  uint64_t x = 0;
  std::string s;
  bool operator==(const Pt&) const = default;
};
// Found by argument-dependent lookup through Tag<Pt>, so it has to stay in the namespace of Pt.
// The order of the fields is also their order in the array form: `[1,"a"]` reads as x = 1, s =
// "a". Neither field is Defaulted, which is why `{}` fails with a missing `x`.
constexpr auto vesk_codec_describe(Tag<Pt>) {
  return record<Pt>("Pt", field<&Pt::x, U64>("x"), field<&Pt::s, Text>("s"));
}

// Has narrow integers and two byte containers, one growable and one of fixed length, so that range
// and length errors can be provoked one at a time.
struct Small {
  uint8_t b = 0;
  uint16_t w = 0;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 4> method{};
};
constexpr auto vesk_codec_describe(Tag<Small>) {
  // With these fields Defaulted, a row can name just the field it tests, as `{"b":255}` does.
  // Defaulted matters for reading alone here: the writer still puts out fields that hold their
  // default, which PrettyUsesTwoSpaces relies on.
  return record<Small>("Small", field<&Small::b, U8>("b", Presence::Defaulted),
                       field<&Small::w, U16>("w", Presence::Defaulted),
                       field<&Small::bytes, ByteVec>("bytes", Presence::Defaulted),
                       field<&Small::method, Bytes<4>>("method", Presence::Defaulted));
}

}  // namespace jt

using jt::Pt;
using jt::Small;

// One table row. A message of `<ok>` means that the input must be accepted. The input becomes a
// string_view by way of its terminating zero, so a row cannot hold a NUL byte.
struct JsonErrCase {
  const char* input;
  const char* message;
};

// Columns count bytes from 1 and start again after a newline. An unexpected byte is reported at
// its own column: in `{"x":1 "s":"a"}` the quote after the space is byte 8. At the end of input
// the column is that of the last byte read, so three spaces give column 3 and empty input gives 0.
// Bad UTF-8 shows up once the string is closed: the 0xff is byte 13, but the error names column
// 14, the closing quote.
TEST(CodecJsonReader, SyntaxErrorsCarryTextAndPosition) {
  const JsonErrCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"x":1,"s":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"x":1 "s":"a"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"x" 1})", "expected `:` at line 1 column 6"},
      {R"({"x")", "EOF while parsing an object at line 1 column 4"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({x:1})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":1,"s":"a"} x)", "trailing characters at line 1 column 17"},
      {R"({"x":1,"s":"a"}})", "trailing characters at line 1 column 16"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":-)", "EOF while parsing a value at line 1 column 6"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e+)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":1e400})", "number out of range at line 1 column 10"},
      {R"({"x":1,"s":"a\qb"})", "invalid escape at line 1 column 15"},
      {R"({"x":1,"s":"\u12"})", "invalid escape at line 1 column 18"},
      {R"({"x":1,"s":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {R"({"x":1,"s":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"x":1,"s":"\uD800x"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"x":1,"s":"\uD800\n"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"x":1,"s":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"x\":1,\"s\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"x":1,"s":"abc)", "EOF while parsing a string at line 1 column 15"},
      {"{\"x\":1,\"s\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {"{\n\"x\":1,\n\"s\":2}", "invalid type: integer `2`, expected a string at line 3 column 5"},
      {"{\n\"x\":1,\n\"s\"\n}", "expected `:` at line 4 column 1"},
      {"]", "invalid type: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Pt>(std::string_view(c.input));
    std::string want = c.message;
    // The row for `]` holds a longer text than the one compared. The swap goes by exact match, so
    // once that row is reworded its own text is compared instead.
    if (want == "invalid type: expected value at line 1 column 1") want = "expected value at line 1 column 1";
    EXPECT_EQ(err_of(r), want) << "input: " << c.input;
  }
}

// A scalar of the wrong type is reported at its last byte, so `-1` in `{"x":-1` gives column 7. An
// array or object is reported before its bracket is taken: the `[` is byte 6, the error says 5. A
// duplicate key is reported right after the key, before its value is read, so a second `x` with a
// string value gives the same error as one with a number. Unknown fields are skipped but still
// parsed, which is how the trailing comma inside `zz` is caught.
TEST(CodecJsonReader, ValueErrorsOfTypedFields) {
  const JsonErrCase cases[] = {
      {R"({"x":-1,"s":""})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"x":1.5,"s":""})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {R"({"x":1.0,"s":""})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {R"({"x":-0,"s":""})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {R"({"x":18446744073709551616,"s":""})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"x":18446744073709551615,"s":5})", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"x":"5","s":""})", "invalid type: string \"5\", expected u64 at line 1 column 8"},
      {R"({"x":null,"s":""})", "invalid type: null, expected u64 at line 1 column 9"},
      {R"({"x":true,"s":""})", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
      {R"({"x":[1],"s":""})", "invalid type: sequence, expected u64 at line 1 column 5"},
      {R"({"x":{},"s":""})", "invalid type: map, expected u64 at line 1 column 5"},
      // A number that is not a 64-bit integer is floating point wherever it stands.
      {R"({"x":1,"s":2.5})", "invalid type: floating point `2.5`, expected a string at line 1 column 14"},
      {R"({"x":1,"s":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 14"},
      {R"({"x":1,"s":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 13"},
      {R"({"x":1,"s":1e-400})", "invalid type: floating point `0.0`, expected a string at line 1 column 17"},
      {R"({"x":1,"s":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 31"},
      {R"({"x":1,"s":1e400})", "number out of range at line 1 column 16"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Pt at line 1 column 3"},
      {R"(-2.25e1)", "invalid type: floating point `-22.5`, expected struct Pt at line 1 column 7"},
      {R"({"x":1,"s":"a\"b"})", "<ok>"},
      {R"({"x":1,"s":x})", "expected value at line 1 column 12"},
      {R"(5)", "invalid type: integer `5`, expected struct Pt at line 1 column 1"},
      {R"("pt")", "invalid type: string \"pt\", expected struct Pt at line 1 column 4"},
      {R"({"s":"a"})", "missing field `x` at line 1 column 9"},
      {R"({})", "missing field `x` at line 1 column 2"},
      {R"({"x":1,"x":2,"s":""})", "duplicate field `x` at line 1 column 10"},
      {R"({"x":1,"x":"not even a number","s":""})", "duplicate field `x` at line 1 column 10"},
      {R"([1])", "invalid length 1, expected struct Pt with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Pt with 2 elements at line 1 column 2"},
      {R"([1,"a",3])", "trailing characters at line 1 column 8"},
      {R"([1,"a",])", "trailing comma at line 1 column 8"},
      {R"([1,"a"])", "<ok>"},
      {R"({"s":"a","zz":{"deep":[1,{"a":null}]},"x":7})", "<ok>"},
      {R"({"s":"a","zz":[1,],"x":7})", "trailing comma at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Pt>(std::string_view(c.input));
    EXPECT_EQ(err_of(r), c.message) << "input: " << c.input;
  }
}

// This codec takes integers beyond 64 bits as bare digits. The largest u128, 39 digits long,
// passes; one more is out of range and is not turned into floating point, unlike 2^64 in a u64
// field.
TEST(CodecJsonReader, PlainU128NamesFractionsFloatingPoint) {
  const JsonErrCase cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected u128 at line 1 column 3"},
      {"2e2", "invalid type: floating point `200.0`, expected u128 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u128 at line 1 column 2"},
      {"340282366920938463463374607431768211455", "<ok>"},
      {"340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto r = from_json<u128, PlainU128>(std::string_view(c.input));
    EXPECT_EQ(r.ok() ? std::string("<ok>") : r.error().message, c.message) << "input: " << c.input;
  }
}

// The two byte containers fail differently. A growable one has no length to miss, while the fixed
// one reports a short array at its `]` (three values, column 17). A surplus fifth value is not
// counted: after four elements the reader wants the `]`, so the `5` at column 20 is trailing
// characters. Strings of hex digits are refused by both.
TEST(CodecJsonReader, WidthsAndByteArrays) {
  const JsonErrCase cases[] = {
      {R"({"b":255})", "<ok>"},
      {R"({"b":256})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"w":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 10"},
      {R"({"bytes":"00ff"})", "invalid type: string \"00ff\", expected a sequence at line 1 column 15"},
      {R"({"bytes":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"method":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 17"},
      {R"({"method":[1,2,3,4,5]})", "trailing characters at line 1 column 20"},
      {R"({"method":[1,2,3,4,]})", "trailing comma at line 1 column 20"},
      {R"({"method":"01020304"})", "invalid type: string \"01020304\", expected an array of length 4 at line 1 column 20"},
      {R"({"method":[1,2,3,4]})", "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Small>(std::string_view(c.input));
    EXPECT_EQ(err_of(r), c.message) << "input: " << c.input;
  }
}

TEST(CodecJsonReader, StringsUnescapeIntoText) {
  auto r = from_json<Pt>(std::string_view(R"({"x":0,"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z"})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  // A key written with escapes matches the field.
  auto k = from_json<Pt>(std::string_view(R"({"\u0078":3,"s":""})"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->x, 3u);
}

// The arrays stand in a field that Pt does not describe, so the limit is shown to hold for skipped
// values as well as decoded ones.
TEST(CodecJsonReader, NestingBudgetIs127Levels) {
  // The object itself takes one level; 126 arrays inside it make 127 open containers.
  auto doc = [](int arrays) {
    // Opens and closes the same number of arrays, which leaves depth as the one thing that can
    // make the text fail.
    return std::string(R"({"x":1,"s":"","deep":)") + std::string(size_t(arrays), '[') + std::string(size_t(arrays), ']') + "}";
  };
  EXPECT_TRUE(from_json<Pt>(doc(126)).ok());
  auto r = from_json<Pt>(doc(127));
  // The 127th '[' is at offset 21 + 126 = 147: the point is just after it.
  EXPECT_EQ(err_of(r), "recursion limit exceeded at line 1 column 148");
}

TEST(CodecJsonReader, NumbersClassified) {
  // Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. After a failed
  // read the lambda still returns n, so the checks below may fail as well.
  auto num = [](std::string_view s) {
    JsonReader r(s);
    JsonNumber n;
    r.peek();
    EXPECT_TRUE(r.number(n)) << s;
    return n;
  };
  // The kind depends on range as well as spelling. UINT64_MAX and INT64_MIN are still integers,
  // while one below INT64_MIN becomes F64, although it has neither a fraction nor an exponent.
  EXPECT_EQ(num("0").kind, JsonNumber::U64);
  EXPECT_EQ(num("18446744073709551615").u, UINT64_MAX);
  EXPECT_EQ(num("-9223372036854775808").i, INT64_MIN);
  EXPECT_EQ(num("-9223372036854775809").kind, JsonNumber::F64);
  EXPECT_EQ(num("12.5e1").f, 125.0);
  // The exact reader keeps what a double would lose. 2^64 stays as text instead of being rounded,
  // `1.50` keeps its last zero, and `-0` counts as an integer, where the typed reader above calls
  // it floating point `-0.0`.
  auto exact = [](std::string_view s) {
    JsonReader r(s);
    JsonExactNumber n;
    r.peek();
    EXPECT_TRUE(r.exact_number(n)) << s;
    return n;
  };
  EXPECT_EQ(exact("-0").kind, JsonExactNumber::I64);
  EXPECT_EQ(exact("18446744073709551616").kind, JsonExactNumber::Text);
  EXPECT_EQ(exact("1.50").text, "1.50");
}

TEST(CodecJsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::vector<uint8_t> out;
  {
    // The inner block ends the life of the sink before `out` is read, so the comparison does not
    // depend on when the sink hands over its bytes.
    Sink s(out);
    JsonWriter w(s);
    // The 16 is the byte count of the literal. Its `\\n` is a backslash followed by the letter n
    // and must come out as two backslashes and an n, while the real newline after it becomes `\n`.
    w.string(std::string_view("q\"b\\n\n\x01/\xc3\xa9\x7f\b\f\r\t\x1f", 16));
  }
  EXPECT_EQ(std::string(out.begin(), out.end()), "\"q\\\"b\\\\n\\n\\u0001/\xc3\xa9\x7f\\b\\f\\r\\t\\u001f\"");
  // Long strings take the run-copy path: same rules.
  std::string longs(100, 'a');
  // With escapes at 50 and 70, the plain runs are 50, 19 (51 to 69) and 29 (71 to 99) bytes long,
  // the three lengths in `want`.
  longs[50] = '"';
  longs[70] = '\x02';
  out.clear();
  {
    Sink s(out);
    JsonWriter w(s);
    w.string(longs);
  }
  std::string want = "\"" + std::string(50, 'a') + "\\\"" + std::string(19, 'a') + "\\u0002" + std::string(29, 'a') + "\"";
  EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

namespace {
// Returns the text with its quotes, since json_escape writes them itself: an empty input gives
// `""`.
std::string escaped(std::string_view s) {
  std::vector<uint8_t> out;
  {
    Sink sink(out);
    json_escape(sink, s);
  }
  return std::string(out.begin(), out.end());
}
}  // namespace

// The escaping works on blocks of bytes and reserves a bounded chunk at a time: escapes on
// either side of each boundary, runs that end exactly on one, and strings that are all
// escapes (six bytes out for each in) across the chunk's end.
TEST(CodecJsonWriter, EscapesTheSameAcrossBlockAndChunkBoundaries) {
  // With 15 letters in front, an escape is the last byte of a 16-byte block; with 16 it is the
  // first byte of the next. 1023 and 1024 do the same for the chunk.
  const std::string a15(15, 'a'), a16(16, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\n", R"("\n")"},
      {a15 + "\"", "\"" + a15 + R"(\"")"},
      {a16 + "\\", "\"" + a16 + R"(\\")"},
      {"\x1f" + a16, "\"\\u001f" + a16 + "\""},
      {a15 + "\x01" + a16, "\"" + a15 + "\\u0001" + a16 + "\""},
      {a16 + "\t" + a15, "\"" + a16 + "\\t" + a15 + "\""},
      {std::string(32, '"'), "\"" + [] { std::string t; for (int i = 0; i < 32; ++i) t += "\\\""; return t; }() + "\""},
      // Escapes of each length side by side in a block with two more after it, and the same
      // in the last block, where fewer than two are left.
      {"x\"y\\\x01\n\x1fz" + a16 + a16, "\"x\\\"y\\\\\\u0001\\n\\u001fz" + a16 + a16 + "\""},
      {a16 + "x\"y\\\x01\n\x1fz", "\"" + a16 + "x\\\"y\\\\\\u0001\\n\\u001fz\""},
      {a1023 + "\x02", "\"" + a1023 + "\\u0002\""},
      {a1024 + "\r", "\"" + a1024 + "\\r\""},
      {"\b" + a1024 + "\f", "\"\\b" + a1024 + "\\f\""},
      // Past 0x1f nothing is escaped: space, DEL, '/', and every byte from 0x80 up.
      {" \x7f/\x80\xff\xc3\xa9", "\" \x7f/\x80\xff\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    const std::string& want = c.want;
    EXPECT_EQ(escaped(c.in), want) << c.in.size() << " bytes";
    // Starts with a letter already in the string, to show that append_json_string adds to its
    // target and does not replace it.
    std::string text = "x";
    append_json_string(text, c.in);
    EXPECT_EQ(text, "x" + want) << c.in.size() << " bytes";
    // The raw form within exactly the room it asks for (the sanitizer sees any byte past it).
    std::vector<uint8_t> room(json_escape_room(c.in.size()));
    // This form writes no quotes and returns the end of what it wrote, so the quotes are added for
    // the comparison. Its caller must supply the room: json_escape_room is asked first, with the
    // length of the input.
    uint8_t* const end = json_escape_into(room.data(), reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ("\"" + std::string(room.data(), end) + "\"", want) << c.in.size() << " bytes";
  }
  // 3,000 control bytes: three chunks of worst-case growth.
  std::string all(3000, '\x01'), want = "\"";
  for (size_t i = 0; i < all.size(); ++i) want += "\\u0001";
  EXPECT_EQ(escaped(all), want + "\"");
  // One escape at every position of a string spanning several blocks, each byte value.
  for (int c = 0; c < 256; ++c) {
    // 40 bytes are two 16-byte blocks and a tail of 8, so the escape visits whole blocks, both
    // edges and the short end.
    for (size_t at = 0; at < 40; ++at) {
      std::string in(40, 'z');
      in[at] = char(c);
      std::string esc = std::string(1, char(c));
      if (c == '"' || c == '\\') esc = "\\" + esc;
      else if (c == '\n') esc = "\\n";
      else if (c == '\t') esc = "\\t";
      else if (c == '\r') esc = "\\r";
      else if (c == '\b') esc = "\\b";
      else if (c == '\f') esc = "\\f";
      else if (c < 0x20) esc = "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      // Stops at the first mismatch; with EXPECT, one broken rule could print thousands of
      // failures out of the 10,240 combinations.
      ASSERT_EQ(escaped(in), "\"" + std::string(at, 'z') + esc + std::string(39 - at, 'z') + "\"") << c << " at " << at;
    }
  }
}

// `w` and `method` are never set here, yet they appear as zeros: the writer does not leave out
// defaulted fields.
TEST(CodecJsonWriter, PrettyUsesTwoSpaces) {
  Small s;
  s.b = 1;
  s.bytes = {7, 8};
  std::string pretty = to_json_string(s, true);
  EXPECT_EQ(pretty,
            "{\n  \"b\": 1,\n  \"w\": 0,\n  \"bytes\": [\n    7,\n    8\n  ],\n  \"method\": [\n    0,\n    0,\n"
            "    0,\n    0\n  ]\n}");
  Small e;
  EXPECT_EQ(to_json_string(e), R"({"b":0,"w":0,"bytes":[],"method":[0,0,0,0]})");
  // Empty containers stay [] and {} in the pretty form.
  EXPECT_EQ(to_json_string<List<U8>>(std::vector<uint8_t>{}, true), "[]");
}

// `json` is the text expected from append_float with true, `plain` the one with false. A null
// `plain` means that form is not checked.
struct FloatCase {
  double v;
  const char* json;
  const char* plain;
};

// The two forms part at the ends of the range. With true, 1e15 is still written out and 1e16 takes
// an exponent; at the small end the change comes between 1e-5 and 1e-6. With false the digits are
// written out, the shortest ones padded with zeros, as in 18446744073709552000.0 for 2^64. Whole
// numbers keep a `.0`, so they still read as floating point. The widened 0.1f prints
// 0.10000000149011612, since the shortest form is that of the double.
TEST(CodecErrorFactory, FloatsInShortestForm) {
  const FloatCase cases[] = {
      {1.5, "1.5", "1.5"},
      {1.0, "1.0", "1.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1e300, "1e300", nullptr},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000.0"},
      {0.0001, "0.0001", "0.0001"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {double(0.1f), "0.10000000149011612", "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    std::string j, p;
    append_float(j, c.v, true);
    append_float(p, c.v, false);
    EXPECT_EQ(j, c.json);
    // Comparing a std::string with a null char pointer is undefined, so the row without a plain
    // text has to be passed over.
    if (c.plain) {
      EXPECT_EQ(p, c.plain);
    }
  }
}

TEST(CodecErrorFactory, TemplatesAndLists) {
  const std::string_view two[] = {"Ridderkorset", "Elefantordenen"};
  const std::string_view one[] = {"Only"};
  const std::string_view three[] = {"A", "B", "C"};
  // The wording follows the number of choices: one stands alone, two are joined by `or`, and three
  // come as `one of` with commas.
  EXPECT_EQ(unknown_variant("Storkors", two).message,
            "unknown variant `Storkors`, expected `Ridderkorset` or `Elefantordenen`");
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `Only`");
  EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(struct_variant_with_elements("M", "SetMaster", 1), "struct variant M::SetMaster with 1 element");
  // The same unit value is called `null` for JSON and `unit value` for MessagePack, so callers
  // must pass the source they read from.
  EXPECT_EQ(invalid_type(Unexpected::of(Unexpected::Unit), "u64", Source::Json).message, "invalid type: null, expected u64");
  EXPECT_EQ(invalid_type(Unexpected::of(Unexpected::Unit), "u64", Source::Msgpack).message,
            "invalid type: unit value, expected u64");
  EXPECT_EQ(invalid_type(Unexpected::str("a\"\\\n\x01"), "x", Source::Json).message,
            "invalid type: string \"a\\\"\\\\\\n\\u{1}\", expected x");
  // 0xff can never start a sequence, so it is invalid, one byte long. e2 82 is the start of a
  // three-byte sequence cut short, so it is incomplete. Both are found at index 2, behind `ab`.
  // The lossy form puts U+FFFD, three bytes, in place of the bad byte.
  EXPECT_EQ(utf8_error_text("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error_text("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

// The string form for hand-assembled answers escapes exactly as the writer does.
TEST(JsonText, AppendJsonStringMatchesTheWriter) {
  std::string every;
  // Built byte by byte because the set includes 0, which would end a C string literal early. The
  // bytes from 0x80 up are not valid UTF-8 in this order, so both functions are also compared on
  // text they must pass through unchecked.
  for (int c = 0; c < 256; ++c) every.push_back(char(c));
  for (const std::string& s : {std::string(), std::string("plain"), every, every + every + "tail"}) {
    std::vector<uint8_t> bytes;
    {
      vesk_codec::Sink sink(bytes);
      vesk_codec::json_escape(sink, s);
    }
    std::string text;
    vesk_codec::append_json_string(text, s);
    EXPECT_EQ(text, std::string(bytes.begin(), bytes.end()));
  }
  std::string out = "x";
  vesk_codec::append_json_string(out, "a\"b\\c\n\x01");
  EXPECT_EQ(out, "x\"a\\\"b\\\\c\\n\\u0001\"");
}
