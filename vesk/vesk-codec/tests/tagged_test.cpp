// Internally tagged records: the tag search, the variant name, named and positional
// bodies read from the buffered value, and the positions JSON adds to their errors.
#include <gtest/gtest.h>

#include "example_types.hpp"
#include "test_util.hpp"

using namespace vesk_codec;
using namespace codec_test;
using namespace codec_example;

namespace {

// Both texts are spliced into many inputs, so most expected columns are worked out from the
// finished string instead of being typed as numbers.
const std::string Z32 = json_array(32, 0);
const std::string K = R"("kind":"ValidatorJoined")";

// `extra` lands just before the closing brace and must bring its own leading comma, as in
// `,"x":1`. Without it the result is a valid event with stake 5.
std::string vj(std::string_view extra = "") {
  return "{" + K + R"(,"validator":)" + Z32 + R"(,"stake":"5")" + std::string(extra) + "}";
}

// Column of the point just after the nth occurrence of `needle` (first line only).
size_t after(const std::string& s, std::string_view needle, int nth = 1) {
  // `p` counts from 0 and columns from 1, so p + needle.size() is the column of the needle's last
  // character. In `{"kind":5}` the quoted key is found at 1 and is 6 long, which gives 7, its
  // closing quote.
  size_t p = std::string::npos, from = 0;
  for (int k = 0; k < nth; ++k) {
    p = s.find(needle, from);
    // Going on from p + 1 finds the next occurrence. Callers must pass an `nth` that really occurs
    // in the text.
    from = p + 1;
  }
  return p + needle.size();
}
// The line is fixed at 1, so an input checked with this must not contain a line break.
std::string at(size_t col) { return " at line 1 column " + std::to_string(col); }

struct Case {
  std::string input;
  std::string message;  // "<ok>" for success
};

// err_of gives "<ok>" for a successful read, so good and bad inputs share one table. Only the
// message is compared here, not the decoded event.
void run_events(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(err_of(from_json<Event>(c.input)), c.message) << "input: " << c.input;
}

}  // namespace

TEST(CodecTaggedJson, TagAnywhereAndBothForms) {
  const Event want = ValidatorJoined{Hash{}, 5};
  const std::string forms[] = {
      vj(),
      "{" + std::string(R"("stake":"5","validator":)") + Z32 + "," + K + "}",
      "[\"ValidatorJoined\"," + Z32 + ",\"5\"]",
      "{" + std::string(R"("\u006bind":"ValidatorJoined","validator":)") + Z32 + R"(,"stake":"5"})",
      vj(R"(,"extra":{"any":[1,2.5,null,"x"]})"),
  };
  for (const auto& f : forms) {
    auto r = from_json<Event>(f);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().message;
    EXPECT_EQ(*r, want);
  }
}

TEST(CodecTaggedJson, TagSearchErrors) {
  // The second tag is refused at its key, so the expected column is that key's closing quote and
  // not the end of the input.
  const std::string dup = "{" + K + "," + K + R"(,"validator":)" + Z32 + R"(,"stake":"5"})";
  // A tag of the wrong type is reported at the tag's own value: `{"kind":5` is nine characters
  // long, hence column 9.
  const std::string kind5 = R"({"kind":5})";
  const std::string kind_null = R"({"kind":null})";
  const std::string kind_num = R"({"kind":2.5})";
  const std::string wrong_case = R"({"kind":"send","x":1})";
  // Faults met while looking for the tag point to the place in the text where they arise, unlike
  // the body faults in the next test. A bare 1.5 reports a missing tag instead of a wrong type;
  // with plain messages, tested further down, it is named as a floating point number.
  run_events({
      {"{}", "missing field `kind`" + at(2)},
      {"[]", "missing field `kind`" + at(2)},
      {"1.5", "missing field `kind`" + at(3)},
      {"5", "invalid type: integer `5`, expected internally tagged enum Event" + at(1)},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Event" + at(4)},
      {"null", "invalid type: null, expected internally tagged enum Event" + at(4)},
      {"\"Send\"", "invalid type: string \"Send\", expected internally tagged enum Event" + at(6)},
      {dup, "duplicate field `kind`" + at(after(dup, "\"kind\"", 2))},
      {kind5, "invalid type: integer `5`, expected variant identifier" + at(9)},
      {kind_null, "invalid type: null, expected variant identifier" + at(12)},
      {kind_num, "invalid type: number, expected variant identifier" + at(11)},
      {wrong_case, "unknown variant `send`, expected one of `Send`, `ValidatorJoined`, `HonorConferred`" +
                       at(after(wrong_case, "\"send\""))},
      {"[5]", "invalid type: integer `5`, expected variant identifier" + at(2)},
      {"{\"kind\":\"Send\"", "EOF while parsing an object" + at(14)},
  });
}

// Fields are matched after the whole value has been read into the buffer, so the expected column
// is the input's full length, wherever in the text the fault sits.
TEST(CodecTaggedJson, BodyErrorsPointPastTheTaggedValue) {
  auto vj_pos = [](std::string extra_tail) { return extra_tail; };
  (void)vj_pos;
  // Lengths leave out the tag: the tag plus one element reports length 1, and the next input, with
  // three elements after the tag, reports 3.
  const std::string short_seq = "[\"ValidatorJoined\"," + Z32 + "]";
  const std::string long_seq = "[\"ValidatorJoined\"," + Z32 + ",\"5\",1]";
  // The second validator is an empty array, which would be a fault of its own. That the duplicate
  // is reported shows that the key is checked before its value.
  const std::string dup_validator = vj(R"(,"validator":[])");
  const std::string no_stake = "{" + K + R"(,"validator":)" + Z32 + "}";
  // With both fields missing, the first in declared order is named.
  const std::string none = "{" + K + "}";
  auto with_validator = [](const std::string& v) {
    return "{" + K + R"(,"validator":)" + v + R"(,"stake":"5"})";
  };
  // Too few and too many elements are worded differently: 31 fails when the 32nd is wanted, 33
  // after 32 have been taken and one is left.
  const std::string v31 = with_validator(json_array(31, 0));
  const std::string v33 = with_validator(json_array(33, 0));
  // replace() turns the opening bracket of a 31-element array into a comma, giving
  // `[256,0,...,0]`. With 32 elements the length is right, so the range of 256 is the one fault
  // left.
  const std::string v256 = with_validator("[256" + std::string(json_array(31, 0)).replace(0, 1, ","));
  // 64 hex digits would spell 32 bytes, but this field takes an array of numbers and refuses the
  // string.
  const std::string vhex = with_validator("\"" + std::string(64, '0') + "\"");
  run_events({
      {short_seq, "invalid length 1, expected struct variant Event::ValidatorJoined with 2 elements" + at(short_seq.size())},
      {long_seq, "invalid length 3, expected 2 elements in sequence" + at(long_seq.size())},
      {dup_validator, "duplicate field `validator`" + at(dup_validator.size())},
      {no_stake, "missing field `stake`" + at(no_stake.size())},
      {none, "missing field `validator`" + at(none.size())},
      {v31, "invalid length 31, expected an array of length 32" + at(v31.size())},
      {v33, "invalid length 33, expected 32 elements in sequence" + at(v33.size())},
      {v256, "invalid value: integer `256`, expected u8" + at(v256.size())},
      {vhex, "invalid type: string \"" + std::string(64, '0') + "\", expected an array of length 32" + at(vhex.size())},
  });
}

TEST(CodecTaggedJson, FieldValueReaders) {
  // All but the four scalar fields is fixed and valid, so a fault in a case below can come only
  // from `fields`.
  auto honor = [](std::string_view fields) {
    return std::string(R"({"kind":"HonorConferred","citizen":)") + Z32 + R"(,"order":{"order":"Ridderkorset"},)" +
           std::string(fields) + "}";
  };
  const std::string ok = honor(R"("decimals":8,"slippage_bps":30,"height":7,"ticker":"ABC")");
  auto r = from_json<Event>(ok);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(std::get<HonorConferred>(*r).ticker, "ABC");
  struct F {
    const char* fields;
    const char* message;
  };
  // 1.5 and 18446744073709551616, which is 2^64 and so one past the largest u64, are both reported
  // as a map. An integer that is merely too large for a narrower field is named with its value,
  // such as 300 for a u8.
  const F cases[] = {
      {R"("decimals":8,"slippage_bps":30,"height":-1,"ticker":"A")", "invalid value: integer `-1`, expected u64"},
      {R"("decimals":8,"slippage_bps":30,"height":1.5,"ticker":"A")", "invalid type: map, expected u64"},
      {R"("decimals":8,"slippage_bps":30,"height":18446744073709551616,"ticker":"A")", "invalid type: map, expected u64"},
      {R"("decimals":300,"slippage_bps":30,"height":1,"ticker":"A")", "invalid value: integer `300`, expected u8"},
      {R"("decimals":8,"slippage_bps":70000,"height":1,"ticker":"A")", "invalid value: integer `70000`, expected u16"},
      {R"("decimals":8,"slippage_bps":1,"height":1,"ticker":7)", "invalid type: integer `7`, expected a string"},
      {R"("decimals":8,"slippage_bps":1,"height":1,"ticker":null)", "invalid type: null, expected a string"},
      {R"("decimals":8,"slippage_bps":1,"height":true,"ticker":"A")", "invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) {
    std::string in = honor(c.fields);
    // The table leaves the position out, because each of these faults is placed at the end of the
    // event.
    EXPECT_EQ(err_of(from_json<Event>(in)), std::string(c.message) + at(in.size())) << in;
  }
}

TEST(CodecTaggedJson, NestedOrderTag) {
  auto with_order = [](std::string_view order) {
    return std::string(R"({"kind":"HonorConferred","citizen":)") + Z32 + R"(,"order":)" + std::string(order) +
           R"(,"decimals":0,"slippage_bps":0,"height":0,"ticker":""})";
  };
  struct O {
    const char* order;
    const char* message;  // nullptr: reads as `value`
    Order value;
  };
  // Index 1 picks the second variant; 2 is past the end, while -1 is not accepted as an identifier
  // at all, hence the two different messages. The variants have no fields, so in the array form
  // one element after the tag is already too many.
  const O cases[] = {
      {R"({"order":"Ridderkorset"})", nullptr, Order::Ridderkorset},
      {R"({"x":[1],"order":"Elefantordenen","y":2})", nullptr, Order::Elefantordenen},
      {R"({"order":1})", nullptr, Order::Elefantordenen},
      {R"(["Elefantordenen"])", nullptr, Order::Elefantordenen},
      {R"("Ridderkorset")", "invalid type: string \"Ridderkorset\", expected internally tagged enum Order", {}},
      {R"({"order":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2", {}},
      {R"({"order":-1})", "invalid type: integer `-1`, expected variant identifier", {}},
      {R"({"x":1})", "missing field `order`", {}},
      {R"([])", "missing field `order`", {}},
      {R"({"order":"Ridderkorset","order":"Ridderkorset"})", "duplicate field `order`", {}},
      {R"(["Ridderkorset",1])", "invalid length 1, expected 0 elements in sequence", {}},
      {R"({"order":"Storkors"})", "unknown variant `Storkors`, expected `Ridderkorset` or `Elefantordenen`", {}},
      {R"(null)", "invalid type: null, expected internally tagged enum Order", {}},
  };
  for (const auto& c : cases) {
    std::string in = with_order(c.order);
    auto r = from_json<Event>(in);
    // Without an expected message the read must succeed and `value` is compared; in the failing
    // rows `value` is just a filler.
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
      EXPECT_EQ(std::get<HonorConferred>(*r).order, c.value);
    } else {
      // Even a fault in the inner tag, such as the repeated `order` key, is placed at the end of
      // the outer event, because the inner enum is read from the outer value's buffer. At top
      // level a repeated tag points at the second key.
      EXPECT_EQ(err_of(r), std::string(c.message) + at(in.size())) << in;
    }
  }
}

TEST(CodecTaggedJson, UnknownKindSelectsFallback) {
  struct T {
    std::string input;
    std::string message;
  };
  // The fallback ignores extra members of an object but still counts array elements, so a single
  // one after the tag is refused.
  const std::string seq1 = R"(["Mint",1])";
  const std::string obj = R"({"kind":"Unknown","a":[1,{"b":2}]})";
  // A lower-case `send` is an error for Event, whose enum has no fallback, but here it selects
  // Unknown.
  const T cases[] = {
      {R"({"kind":"send","amount":5})", "<ok>"},
      {R"(["Unknown"])", "<ok>"},
      {obj, "<ok>"},
      {seq1, "invalid length 1, expected 0 elements in sequence" + at(seq1.size())},
  };
  for (const auto& c : cases) {
    auto r = from_json<Tx>(c.input);
    EXPECT_EQ(err_of(r), c.message) << c.input;
    if (r.ok()) {
      EXPECT_TRUE(std::holds_alternative<Unknown>(*r));
    }
  }
  Tx u = Unknown{};
  EXPECT_EQ(to_json_string(u), R"({"kind":"Unknown"})");
}

TEST(CodecTaggedJson, NestingBudgetShared) {
  // The event's object takes one level and each array one more. With 126 arrays that makes 127
  // levels, which pass; 127 arrays make 128, which do not. Buffering must not grant a fresh
  // allowance.
  auto doc = [](int arrays) {
    return vj(R"(,"x":)" + std::string(size_t(arrays), '[') + std::string(size_t(arrays), ']'));
  };
  EXPECT_TRUE(from_json<Event>(doc(126)).ok());
  std::string bad = doc(127);
  // Two brackets in a row first occur at the nested arrays, since the validator begins with `[0`.
  // find() counts from 0, so adding 127 gives the column of the 127th opening bracket, where the
  // limit is hit.
  EXPECT_EQ(err_of(from_json<Event>(bad)), "recursion limit exceeded" + at(bad.find("[[") + 127));
  // Inside a list of events the list's own level counts too.
  std::string in_list = "[" + doc(126) + "]";
  // List, event and 126 arrays add up to 128 levels. The first 24 characters are exactly the
  // message, so the position is left out of the comparison.
  EXPECT_EQ(err_of(from_json<std::vector<Event>, List<Nested>>(in_list)).substr(0, 24), "recursion limit exceeded");
}

TEST(CodecTaggedJson, WrittenWithTagFirst) {
  Event e = Send{Hash{}, Hash{}, 1500, Hash{}, 0};
  std::string j = to_json_string(e);
  // The 22 characters run from the opening brace through the colon after `from`, which pins the
  // tag in front of the first field.
  EXPECT_EQ(j.substr(0, 22), R"({"kind":"Send","from":)");
  EXPECT_NE(j.find(R"(,"amount":"1500","token":)"), std::string::npos);
  EXPECT_EQ(j.substr(j.size() - 10), R"("fee":"0"})");
  Event h = HonorConferred{Hash{}, Order::Elefantordenen, 1, 2, 3, "t"};
  EXPECT_NE(to_json_string(h).find(R"("order":{"order":"Elefantordenen"})"), std::string::npos);
}

// ---------------------------------------------------------------- MessagePack source

namespace {
std::vector<uint8_t> mp_vj_named(bool bin_tag = false) {
  // 0x83 heads a map of three entries, the tag and two fields. The bytes are put together by hand
  // so that the writer can be checked against something it did not produce.
  auto out = B({0x83});
  // A key may also come as a byte string: 0xc4, the length 4, then the letters.
  out = cat(out, bin_tag ? cat(B({0xc4, 4}), str_bytes("kind")) : fixstr("kind"));
  out = cat(out, fixstr("ValidatorJoined"));
  out = cat(out, fixstr("validator"));
  out = cat(out, mp_bytes_array(32, 0));
  out = cat(out, fixstr("stake"));
  out = cat(out, fixstr("5"));
  return out;
}
}  // namespace

TEST(CodecTaggedMsgpack, TagSearchAndBody) {
  const Event want = ValidatorJoined{Hash{}, 5};
  EXPECT_EQ(to_msgpack(want, Form::Named), mp_vj_named());
  // The third input is an array, in which the variant name stands first and no field names appear.
  for (const auto& bytes : {mp_vj_named(), mp_vj_named(true), to_msgpack(want, Form::Positional)}) {
    auto r = from_msgpack<Event>(bytes);
    ASSERT_TRUE(r.ok()) << hex(bytes) << ": " << r.error().message;
    EXPECT_EQ(*r, want);
  }
  // The variant by index, in any unsigned width; past the end it fails.
  auto by_index = cat(cat(B({0x82}), fixstr("kind")), B({0xcd, 0x00, 0x01}));
  by_index = cat(by_index, cat(fixstr("validator"), mp_bytes_array(32, 0)));
  // The head was written for two entries, before stake was added. It must count all three, or the
  // reader would stop before the last one.
  by_index[0] = 0x83;
  by_index = cat(by_index, cat(fixstr("stake"), fixstr("5")));
  EXPECT_TRUE(from_msgpack<Event>(by_index).ok()) << err_of(from_msgpack<Event>(by_index));
  // Event has three variants, so 3 is the first index past the end.
  auto bad_index = cat(cat(B({0x81}), fixstr("kind")), B({0x03}));
  EXPECT_EQ(err_of(from_msgpack<Event>(bad_index)), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err_of(from_msgpack<Event>(B({0x80}))), "missing field `kind`");
  EXPECT_EQ(err_of(from_msgpack<Event>(B({0x90}))), "missing field `kind`");
  // Nil is called a unit value here, where JSON says null, and MessagePack messages carry no
  // position.
  EXPECT_EQ(err_of(from_msgpack<Event>(B({0xc0}))), "invalid type: unit value, expected internally tagged enum Event");
  // The second `kind` holds nil, which would be a wrong type for a tag, yet the duplicate is what
  // gets reported: the key is refused before its value is judged.
  auto dup = cat(cat(cat(B({0x82}), fixstr("kind")), fixstr("Send")), cat(fixstr("kind"), B({0xc0})));
  EXPECT_EQ(err_of(from_msgpack<Event>(dup)), "duplicate field `kind`");
}

TEST(CodecTaggedMsgpack, BufferedBodyRules) {
  // Key and value are passed as encoded bytes, and each must be one complete MessagePack value,
  // because the head promises three entries.
  auto body = [](std::vector<uint8_t> validator_key, std::vector<uint8_t> validator) {
    auto out = cat(B({0x83}), cat(fixstr("kind"), fixstr("ValidatorJoined")));
    out = cat(out, cat(validator_key, validator));
    return cat(out, cat(fixstr("stake"), fixstr("5")));
  };
  // Field keys: fixint and u64 indexes select, u16 / u32 fail, a byte-string name selects.
  EXPECT_TRUE(from_msgpack<Event>(body(B({0x00}), mp_bytes_array(32, 0))).ok());
  EXPECT_TRUE(from_msgpack<Event>(body(B({0xcf, 0, 0, 0, 0, 0, 0, 0, 0}), mp_bytes_array(32, 0))).ok());
  EXPECT_TRUE(from_msgpack<Event>(body(cat(B({0xc4, 9}), str_bytes("validator")), mp_bytes_array(32, 0))).ok());
  // The rule for field keys is narrower than the one for the tag's value, where the test above
  // accepts a u16 as the variant index.
  EXPECT_EQ(err_of(from_msgpack<Event>(body(B({0xcd, 0, 0}), mp_bytes_array(32, 0)))),
            "invalid type: integer `0`, expected field identifier");
  // A key past the last field is ignored; then the validator is missing.
  EXPECT_EQ(err_of(from_msgpack<Event>(body(B({0x07}), mp_bytes_array(32, 0)))), "missing field `validator`");
  // Inside the buffer a bin stays bytes: refused for a 32-byte field.
  std::vector<uint8_t> bin32 = cat(B({0xc4, 32}), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(err_of(from_msgpack<Event>(body(fixstr("validator"), bin32))),
            "invalid type: byte array, expected an array of length 32");
  // Height: -1 and 1.0 refused with the MessagePack wording.
  auto mint = [](std::vector<uint8_t> height) {
    // 0x87 counts seven entries, the tag and six fields; a field added here needs a new head as
    // well.
    auto out = cat(B({0x87}), cat(fixstr("kind"), fixstr("HonorConferred")));
    out = cat(out, cat(fixstr("citizen"), mp_bytes_array(32, 0)));
    // The nested enum is a one-entry map whose tag is given by index, 1 for Elefantordenen.
    out = cat(out, cat(fixstr("order"), cat(B({0x81}), cat(fixstr("order"), B({0x01})))));
    out = cat(out, cat(fixstr("decimals"), B({0x00})));
    out = cat(out, cat(fixstr("slippage_bps"), B({0x00})));
    out = cat(out, cat(fixstr("height"), height));
    // The text field accepts a byte string, here the single byte `T`, although one is refused for
    // the 32-byte field above.
    return cat(out, cat(fixstr("ticker"), cat(B({0xc4, 1}), str_bytes("T"))));
  };
  auto ok = from_msgpack<Event>(mint(B({0x05})));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(std::get<HonorConferred>(*ok).order, Order::Elefantordenen);
  EXPECT_EQ(std::get<HonorConferred>(*ok).ticker, "T");
  // 0xff is the one-byte form of -1, not 255, so the fault is the sign.
  EXPECT_EQ(err_of(from_msgpack<Event>(mint(B({0xff})))), "invalid value: integer `-1`, expected u64");
  // The eight bytes after 0xcb are the double 1.0. A float is not turned into an integer even when
  // it is whole, and it is named as a float, unlike the JSON 1.5 that FieldValueReaders sees
  // reported as a map.
  EXPECT_EQ(err_of(from_msgpack<Event>(mint(B({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})))),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(err_of(from_msgpack<Event>(mint(B({0xc0})))), "invalid type: unit value, expected u64");
}

TEST(CodecTaggedMsgpack, EventListGivenAsBytes) {
  using Events = std::vector<Event>;
  // A byte string is walked as a list of its bytes, so the first one, 1, reaches the event reader
  // and fails there. With no bytes there is nothing to fail, and the list comes out empty.
  EXPECT_EQ(err_of(from_msgpack<Events, List<Nested>>(B({0xc4, 2, 1, 2}))),
            "invalid type: integer `1`, expected internally tagged enum Event");
  auto empty = from_msgpack<Events, List<Nested>>(B({0xc4, 0}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

namespace plain_msgs {
// Same bodies as Event, wire names in snake case, read with plain messages.
struct PlainEvent : std::variant<ValidatorJoined, HonorConferred> {
  using variant::variant;
};
// A descriptor belongs to one type. Because PlainEvent is a type of its own, the same structs can
// take other wire names here without changing how Event reads them.
constexpr auto vesk_codec_describe(vesk_codec::Tag<PlainEvent>) {
  return internal_enum<PlainEvent>("PlainEvent", "kind", variant<ValidatorJoined>("validator_joined"),
                                   variant<HonorConferred>("honor_conferred"))
      .with_plain_messages();
}
struct Holder {
  uint64_t n = 0;
  PlainEvent ev;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Holder>) {
  return record<Holder>("Holder", field<&Holder::n, U64>("n"), field<&Holder::ev, Nested>("ev"));
}
}  // namespace plain_msgs

// Plain messages: a bare non-integer number is a float and a variant's struct is named by
// its record. Unplaced variant fields (a reader option): faults in the text and the tag
// keep their positions, faults matching the chosen variant's fields have none. Without the
// option every fault is placed, as Event's above.
TEST(CodecTaggedJson, PlainMessagesAndUnplacedVariantFields) {
  using plain_msgs::PlainEvent;
  // The option has to be set on the reader before the value is read, so this drives a JsonReader
  // directly. On failure the error is moved out of the reader into the result.
  auto read = [](const std::string& in, bool unplaced) -> Result<PlainEvent> {
    JsonReader r(in);
    r.set_unplaced_variant_fields(unplaced);
    PlainEvent v;
    if (!Nested::json_read(r, v)) return vesk_core::Err(r.take_error());
    return v;
  };
  const std::string vjs = R"({"kind":"validator_joined","validator":)" + Z32 + "}";
  const std::string seq = R"(["validator_joined"])";
  // `placed` tells whether the message still has a position when the option is on. -2e400 is
  // beyond the range of a double and shows up as -inf. The tag must use the snake-case wire name,
  // while the length error names the struct as its record does.
  const struct { std::string input, message; bool placed; } cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum PlainEvent" + at(3), true},
      {"-2e400", "invalid type: floating point `-inf`, expected internally tagged enum PlainEvent" + at(6), true},
      {"5", "invalid type: integer `5`, expected internally tagged enum PlainEvent" + at(1), true},
      {"{}", "missing field `kind`" + at(2), true},
      {R"({"kind":"ValidatorJoined"})",
       "unknown variant `ValidatorJoined`, expected `validator_joined` or `honor_conferred`" + at(25), true},
      {vjs, "missing field `stake`", false},
      {seq, "invalid length 0, expected struct variant PlainEvent::ValidatorJoined with 2 elements", false},
      {R"(["validator_joined",)" + Z32 + R"(,"5"])", "<ok>", true},
  };
  for (const auto& c : cases) {
    // With the option off, a fault in the variant's fields gets the end of the input as its
    // position.
    const std::string placed_text = c.placed ? c.message : c.message + at(c.input.size());
    EXPECT_EQ(err_of(read(c.input, false)), placed_text) << c.input;
    auto r = read(c.input, true);
    EXPECT_EQ(err_of(r), c.message) << c.input;
    if (!r.ok() && !c.placed) {
      EXPECT_EQ(r.error().line, 0u) << c.input;
    }
  }
  // Nested in a request body (positions on): the path names the value.
  auto b = from_json_body<plain_msgs::Holder>(R"({"n":1,"ev":{"kind":"validator_joined","validator":[1]}})");
  ASSERT_FALSE(b.ok());
  // Column 55 is the brace that closes `ev`, not the final one at 56: the position is the end of
  // the tagged value, and the path says which field of Holder held it.
  EXPECT_EQ(b.error().with_path(), "ev: invalid length 1, expected an array of length 32 at line 1 column 55");
}
