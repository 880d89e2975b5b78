// Records described by member name: the shorthand is the spelled-out descriptor (same
// type, names and presence), writes the documented text, and with_presence changes only
// the fields it names; variants named after their types.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "test_util.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_codec/member_fields.hpp"

using namespace vesk_codec;
using namespace codec_test;

namespace member_example {

// Describes a few records and enums by member name and checks that the shorthand yields the same
// descriptors as the spelled-out calls. One large record is compared field by field and then sent
// through JSON and both MessagePack forms and back. A second record has the presence of two fields
// changed, and a variant type wraps two of the records behind a tag. The describe functions must
// stay in the namespace of their types, where argument-dependent lookup through Tag finds them.
enum class Side : uint8_t { Buy, Sell };
constexpr auto vesk_codec_describe(Tag<Side>) { return unit_enum<Side>("Side", "Buy", "Sell"); }

struct Leg {
  uint16_t venue = 0;
  bool operator==(const Leg&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Leg>) { return VESK_CODEC_RECORD(Leg, venue); }

// One member of every type in the table.
struct Order {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  std::string text;
  std::array<uint8_t, 3> b3{};
  std::vector<uint8_t> blob;
  // The 128-bit members use the amount codecs, which write JSON strings and not numbers: -5
  // becomes `"-5"`, while a u64 stays a bare number.
  unsigned __int128 amount = 0;
  __int128 delta = 0;
  std::optional<std::string> memo;
  std::vector<std::array<uint8_t, 2>> pairs;
  std::vector<std::optional<std::string>> notes;
  Side side = Side::Buy;
  Leg leg;
  std::vector<Leg> legs;
  bool operator==(const Order&) const = default;
};
// The member names become the field names in the output, and the order of this list is the order
// in which they are written. Renaming or moving a member here therefore changes the encoded form.
constexpr auto vesk_codec_describe(Tag<Order>) {
  return VESK_CODEC_RECORD(Order, u8, u16, u32, u64, flag, text, b3, blob, amount, delta, memo, pairs, notes, side,
                           leg, legs);
}

// Required and defaulted fields alternate, so a required `fee` stands behind a defaulted `note`.
// The positional cases depend on that: `note` can be passed over, yet the record is still
// incomplete without `fee`.
struct Late {
  uint64_t id = 0;
  std::optional<std::string> note;
  uint32_t fee = 0;
  std::vector<uint8_t> tail;
  bool operator==(const Late&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Late>) {
  return with_presence<Presence::Defaulted, &Late::note, &Late::tail>(VESK_CODEC_RECORD(Late, id, note, fee, tail));
}

// A data enum whose struct variants are named after their types.
struct Entry : std::variant<Leg, Late> {
  using variant::variant;
};
// The tag `kind` is written inside the object, ahead of the fields of the chosen type, so neither
// Leg nor Late may have a field of that name.
constexpr auto vesk_codec_describe(Tag<Entry>) {
  return internal_enum<Entry>("Entry", "kind", VESK_CODEC_VARIANTS(Leg, Late));
}

}  // namespace member_example

using namespace member_example;

TEST(CodecMemberFields, ShorthandIsTheSpelledOutDescriptor) {
  constexpr auto spelled = record<Order>(
      "Order", field<&Order::u8, U8>("u8"), field<&Order::u16, U16>("u16"), field<&Order::u32, U32>("u32"),
      field<&Order::u64, U64>("u64"), field<&Order::flag, Bool>("flag"), field<&Order::text, Text>("text"),
      field<&Order::b3, Bytes<3>>("b3"), field<&Order::blob, ByteVec>("blob"),
      field<&Order::amount, AmountU128>("amount"), field<&Order::delta, AmountI128>("delta"),
      field<&Order::memo, Optional<Text>>("memo"), field<&Order::pairs, List<Bytes<2>>>("pairs"),
      field<&Order::notes, List<Optional<Text>>>("notes"), field<&Order::side, Nested>("side"),
      field<&Order::leg, Nested>("leg"), field<&Order::legs, List<Nested>>("legs"));
  constexpr auto shorthand = describe<Order>();
  // The codecs are part of the descriptor's type, so a wrong codec for a member stops the build
  // here. Names and presence are values, which this cannot see; the loop below compares them.
  static_assert(std::is_same_v<decltype(spelled), decltype(shorthand)>);
  EXPECT_EQ(shorthand.name, "Order");
  // The fields form a tuple of different types, so they are walked with an index pack instead of a
  // loop. Equal types, asserted above, ensure that both tuples have the same length.
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto same = [](const auto& f, const auto& s) {
      EXPECT_EQ(f.name, s.name);
      EXPECT_EQ(f.presence, s.presence);
      EXPECT_EQ(f.write, s.write);
      EXPECT_EQ(f.alias, s.alias);
    };
    (same(std::get<I>(shorthand.fields), std::get<I>(spelled.fields)), ...);
  }(std::make_index_sequence<decltype(spelled)::field_count>{});
}

TEST(CodecMemberFields, WritesAndReadsTheTableCodecs) {
  // Values sit at the edges where a narrower or signed type would show: the largest u8 and u16,
  // 2^63, which does not fit an int64, and 2^128 - 1. `memo` is left empty to show that it is
  // written as null and read back as empty.
  Order o;
  o.u8 = 255;
  o.u16 = 65535;
  o.u32 = 7;
  o.u64 = uint64_t(1) << 63;
  o.flag = true;
  o.text = "a\"b";
  o.b3 = {1, 2, 255};
  o.blob = {9};
  o.amount = ~(unsigned __int128)0;
  o.delta = -5;
  o.pairs = {{0, 1}};
  o.notes = {std::nullopt, "n"};
  o.side = Side::Sell;
  o.leg = {3};
  o.legs = {{4}, {5}};
  const std::string json = to_json_string(o);
  EXPECT_EQ(json,
            R"({"u8":255,"u16":65535,"u32":7,"u64":9223372036854775808,"flag":true,"text":"a\"b",)"
            R"("b3":[1,2,255],"blob":[9],"amount":"340282366920938463463374607431768211455","delta":"-5",)"
            R"("memo":null,"pairs":[[0,1]],"notes":[null,"n"],"side":"Sell","leg":{"venue":3},)"
            R"("legs":[{"venue":4},{"venue":5}]})");
  auto back = from_json<Order>(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, o);
  // The reader is not told which form it gets; it must accept a record written with field names
  // and one written by position.
  for (Form f : {Form::Named, Form::Positional}) {
    auto mp = from_msgpack<Order>(to_msgpack(o, f));
    ASSERT_TRUE(mp.ok()) << mp.error().message;
    EXPECT_EQ(*mp, o);
  }
  // Range checks come with the codec: 65536 is no u16.
  EXPECT_EQ(err_of(from_json<Leg>(R"({"venue":65536})")),
            "invalid value: integer `65536`, expected u16 at line 1 column 14");
}

TEST(CodecMemberFields, WithPresenceTouchesOnlyTheNamedFields) {
  constexpr auto d = describe<Late>();
  EXPECT_EQ(std::get<0>(d.fields).presence, Presence::Required);
  EXPECT_EQ(std::get<1>(d.fields).presence, Presence::Defaulted);
  EXPECT_EQ(std::get<2>(d.fields).presence, Presence::Required);
  EXPECT_EQ(std::get<3>(d.fields).presence, Presence::Defaulted);

  struct Case {
    std::string json, result;
  };
  const Case cases[] = {
      {R"({"id":1,"fee":2})", "<ok>"},
      {R"([1,null,2])", "<ok>"},  // positional, the defaulted tail left out
      {R"({"id":1})", "missing field `fee` at line 1 column 8"},
      {R"({"fee":2})", "missing field `id` at line 1 column 9"},
      // The defaulted note is passed over (and counted); the fee after it is not.
      {R"([1])", "invalid length 2, expected struct Late with 4 elements at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = from_json<Late>(c.json);
    EXPECT_EQ(err_of(r), c.result) << c.json;
    if (r.ok()) {
      // The accepted inputs, by name and by position, must give the same record. In the array form
      // the null has to be there: without it the 2 would land in `note`.
      EXPECT_EQ(*r, (Late{1, std::nullopt, 2, {}})) << c.json;
    }
  }
}

TEST(CodecMemberFields, VariantsAreNamedAfterTheirTypes) {
  constexpr auto spelled = internal_enum<Entry>("Entry", "kind", variant<Leg>("Leg"), variant<Late>("Late"));
  constexpr auto shorthand = describe<Entry>();
  // The types match without regard to the variant names, which are plain values, so the names are
  // checked separately below.
  static_assert(std::is_same_v<decltype(spelled), decltype(shorthand)>);
  EXPECT_EQ(std::get<0>(shorthand.variants).name, "Leg");
  EXPECT_EQ(std::get<1>(shorthand.variants).name, "Late");

  // Fills every member of Late, so the expected text shows the tag first and then the fields in
  // descriptor order. Reading it back must pick Late by its tag.
  const Entry e = Late{7, "n", 1, {2}};
  const std::string json = to_json_string(e);
  EXPECT_EQ(json, R"({"kind":"Late","id":7,"note":"n","fee":1,"tail":[2]})");
  auto back = from_json<Entry>(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, e);
}
