/*
 * Checks which MessagePack and JSON inputs decode to an event, and the exact error text of those
 * that do not. Most records are assembled byte by byte with a small builder, because the layouts
 * of interest, such as odd integer widths, repeated keys or a tag in last place, are ones that a
 * regular encoder has no reason to write. One test walks a table of refused records, the next
 * compares accepted variations with the event they stand for, and the last covers lists of events
 * in both formats.
 */
#include <gtest/gtest.h>

#include "ormek_events/event_codec.hpp"
#include "samples.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_events {
namespace {

using test::B;

// A small MessagePack builder for hand-made records (raw() for unusual widths).
struct Mp {
  // The record so far. The builder does not check that a container gets as many elements as its
  // header announced; each chain below has to count them itself.
  Bytes b;
  Mp& raw(std::initializer_list<uint8_t> x) {
    b.insert(b.end(), x);
    return *this;
  }
  // The one-byte map header holds at most 15 pairs, counted as pairs and not as items: map(6) is
  // 0x86. With 16 the result would be 0x90, the header of an empty array.
  Mp& map(uint8_t n) { return raw({uint8_t(0x80 | n)}); }
  // The one-byte array header, also limited to 15 elements. In a positional event the tag counts
  // too: arr(5) is the tag and four fields.
  Mp& arr(uint8_t n) { return raw({uint8_t(0x90 | n)}); }
  Mp& str(std::string_view s) {
    // The short string header has five bits for the length, so text may have at most 31 bytes;
    // "Send" starts with 0xa4.
    b.push_back(uint8_t(0xa0 | s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The same text as a byte string with a one-byte length, to test where bytes are accepted in
  // place of a string.
  Mp& bin(std::string_view s) {
    raw({0xc4, uint8_t(s.size())});
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Values up to 127 are their own byte; larger ones take the 0xcc prefix, so 255 becomes 0xcc
  // 0xff.
  Mp& u(uint8_t v) { return v < 128 ? raw({v}) : raw({0xcc, v}); }
  // A 32-byte value the way events carry it: an array of 32 numbers, not a byte string. 32 does
  // not fit the one-byte array header, hence 0xdc with a two-byte length. A different n gives an
  // array of the wrong length.
  Mp& b32(uint8_t v, size_t n = 32) {
    raw({0xdc, 0, uint8_t(n)});
    for (size_t i = 0; i < n; ++i) u(v);
    return *this;
  }
  // The same 32 bytes as a byte string, a form that the fixed-length fields refuse.
  Mp& bin32(uint8_t v) {
    raw({0xc4, 32});
    b.insert(b.end(), 32, v);
    return *this;
  }
};

vesk_codec::Result<OrmekEvent> mp(const Mp& m) { return vesk_codec::from_msgpack<OrmekEvent>(m.b); }
// Reports a failure at the caller's line and then returns a default event, so the test can go on.
// That default is an HonorConferred; std::get for another type would throw on it.
OrmekEvent okmp(const Mp& m, int line) {
  auto r = mp(m);
  EXPECT_TRUE(r) << "line " << line << ": " << (r ? "" : r.error().message);
  return r ? *r : OrmekEvent();
}
// Has to be a macro: __LINE__ then expands where the check is written.
#define OKMP(m) okmp(m, __LINE__)

// A complete Send in map form. A different fee_key turns the fee into an unknown key and leaves
// the real field missing.
Mp send_named(std::string_view fee_key = "fee") {
  Mp m;
  m.map(6).str("kind").str("Send").str("from").b32(1).str("to").b32(2).str("amount").str("10").str("token").b32(0);
  m.str(fee_key).str("1");
  return m;
}

struct Row {
  const char* name;
  Mp in;
  // Compared as a whole, as the MessagePack errors here carry no position at the end.
  std::string message;
};

// Some rows hold two faults at once, and so fix which one is reported. In "fee twice" the second
// fee also has a wrong type, yet the duplicate wins; in "no from no fee" the field declared first
// is the one named.
TEST(EventDecoding, MessagePackFailures) {
  // Lengths in the array rows leave out the tag: "Receive" and three values is reported as length
  // 3. Too few and too many elements have different wording. Integer width matters for tags and
  // keys: an index is taken as a plain small number, but refused as a signed or 16-bit one even if
  // its value would be in range. A number of the right type but outside the range is an "invalid
  // value", whereas a float in an integer field is an "invalid type", even 1.0.
  const Row rows[] = {
      {"kind as 23", Mp().map(1).str("kind").u(23), "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {"kind signed", Mp().map(1).str("kind").raw({0xd0, 1}), "invalid type: integer `1`, expected variant identifier"},
      {"kind lower case", Mp().map(1).str("kind").str("send"),
       "unknown variant `send`, expected one of `HonorConferred`, `Send`, `Receive`, `SwapExecuted`, `LpDeposited`, "
       "`LpWithdrawn`, `UsdsMinted`, `UsdsRedeemed`, `ContractCall`, `ContractDeploy`, `MintReward`, `TokenDeployed`, "
       "`ValidatorJoined`, `ValidatorLeft`, `ShieldedSend`, `MandateCreated`, `MandateClosed`, `BankProposed`, "
       "`BankApproved`, `BankExecuted`, `CitizenAttested`, `WelfareClaimed`, `GaugePushed`"},
      {"empty map", Mp().map(0), "missing field `kind`"},
      {"empty array", Mp().arr(0), "missing field `kind`"},
      {"two tags", Mp().map(2).str("kind").str("Send").str("kind").str("Send"), "duplicate field `kind`"},
      {"not a record", Mp().u(7), "invalid type: integer `7`, expected internally tagged enum OrmekEvent"},
      {"fee twice", Mp().map(3).str("kind").str("Send").str("fee").str("1").str("fee").u(5), "duplicate field `fee`"},
      {"no fee", Mp().map(5).str("kind").str("Send").str("from").b32(1).str("to").b32(2).str("amount").str("1").str("token").b32(0),
       "missing field `fee`"},
      {"no from no fee", Mp().map(2).str("kind").str("Send").str("to").b32(2), "missing field `from`"},
      {"receive short", Mp().arr(4).str("Receive").b32(1).b32(2).str("1"),
       "invalid length 3, expected struct variant OrmekEvent::Receive with 4 elements"},
      {"receive long", Mp().arr(6).str("Receive").b32(1).b32(2).str("1").b32(0).u(1),
       "invalid length 5, expected 4 elements in sequence"},
      {"welfare short", Mp().arr(2).str("WelfareClaimed").b32(1),
       "invalid length 1, expected struct variant OrmekEvent::WelfareClaimed with 2 elements"},
      {"welfare long", Mp().arr(4).str("WelfareClaimed").b32(1).str("1").u(0), "invalid length 3, expected 2 elements in sequence"},
      {"mandate closed tag only", Mp().arr(1).str("MandateClosed"),
       "invalid length 0, expected struct variant OrmekEvent::MandateClosed with 2 elements"},
      {"key u16", Mp().map(2).str("kind").str("Send").raw({0xcd, 0, 0}).b32(1),
       "invalid type: integer `0`, expected field identifier"},
      {"key u32", Mp().map(2).str("kind").str("BankApproved").raw({0xce, 0, 0, 0, 1}).b32(1),
       "invalid type: integer `1`, expected field identifier"},
      {"key signed", Mp().map(2).str("kind").str("BankApproved").raw({0xff}).u(1),
       "invalid type: integer `-1`, expected field identifier"},
      {"amount integer", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1).str("amount").u(5),
       "invalid type: integer `5`, expected a string"},
      {"amount -5", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1).str("amount").str("-5"),
       "invalid digit found in string"},
      {"amount 5a", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1).str("amount").str("5a"),
       "invalid digit found in string"},
      {"amount empty", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1).str("amount").str(""),
       "cannot parse integer from empty string"},
      {"32 as bin", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").bin32(1).str("amount").str("1"),
       "invalid type: byte array, expected an array of length 32"},
      {"31 numbers", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1, 31).str("amount").str("1"),
       "invalid length 31, expected an array of length 32"},
      {"33 numbers", Mp().map(3).str("kind").str("WelfareClaimed").str("citizen").b32(1, 33).str("amount").str("1"),
       "invalid length 33, expected 32 elements in sequence"},
      {"height -1", Mp().map(2).str("kind").str("MintReward").str("height").raw({0xff}),
       "invalid value: integer `-1`, expected u64"},
      {"height float", Mp().map(2).str("kind").str("MintReward").str("height").raw({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.0`, expected u64"},
      {"created_ts -1", Mp().map(2).str("kind").str("MandateCreated").str("created_ts").raw({0xd0, 0xff}),
       "invalid value: integer `-1`, expected u64"},
      {"slippage 65536", Mp().map(2).str("kind").str("SwapExecuted").str("slippage_bps").raw({0xce, 0, 1, 0, 0}),
       "invalid value: integer `65536`, expected u16"},
      {"slippage float", Mp().map(2).str("kind").str("SwapExecuted").str("slippage_bps").raw({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.0`, expected u16"},
      {"decimals 256", Mp().map(2).str("kind").str("TokenDeployed").str("decimals").raw({0xcd, 1, 0}),
       "invalid value: integer `256`, expected u8"},
      {"n_inputs 2^32", Mp().map(2).str("kind").str("ShieldedSend").str("n_inputs").raw({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}),
       "invalid value: integer `4294967296`, expected u32"},
      {"ticker bad utf8", Mp().map(2).str("kind").str("TokenDeployed").str("ticker").bin("\xff\xfe"),
       "invalid value: byte array, expected a string"},
      {"deploy ignores tx keys", Mp().map(3).str("kind").str("ContractDeploy").str("bytecode").arr(0).str("contract_id").b32(1),
       "missing field `creator`"},
      {"deploy long", Mp().arr(6).str("ContractDeploy").b32(1).b32(2).b32(3).u(0).u(0),
       "invalid length 5, expected 4 elements in sequence"},
      {"order bare string", Mp().map(2).str("kind").str("HonorConferred").str("order").str("Ridderkorset"),
       "invalid type: string \"Ridderkorset\", expected internally tagged enum OrmekOrder"},
      {"order missing", Mp().map(2).str("kind").str("HonorConferred").str("rank").str("r"), "missing field `order`"},
      {"order empty map", Mp().map(2).str("kind").str("HonorConferred").str("order").map(0), "missing field `order`"},
      {"order empty seq", Mp().map(2).str("kind").str("HonorConferred").str("order").arr(0), "missing field `order`"},
      {"order twice", Mp().map(2).str("kind").str("HonorConferred").str("order").map(2).str("order").u(0).str("order").u(1),
       "duplicate field `order`"},
      {"order 2", Mp().map(2).str("kind").str("HonorConferred").str("order").map(1).str("order").u(2),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"order -1", Mp().map(2).str("kind").str("HonorConferred").str("order").map(1).str("order").raw({0xff}),
       "invalid type: integer `-1`, expected variant identifier"},
      {"order u16", Mp().map(2).str("kind").str("HonorConferred").str("order").map(1).str("order").raw({0xcd, 0, 1}),
       "invalid type: integer `1`, expected variant identifier"},
      {"order unknown", Mp().map(2).str("kind").str("HonorConferred").str("order").map(1).str("order").str("ridderkorset"),
       "unknown variant `ridderkorset`, expected `Ridderkorset` or `Elefantordenen`"},
      {"order extra element", Mp().map(2).str("kind").str("HonorConferred").str("order").arr(2).str("Elefantordenen").u(0),
       "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Row& r : rows) {
    // Adds the row's name to the failure output, since the checks below share the same lines for
    // the whole table.
    SCOPED_TRACE(r.name);
    auto e = mp(r.in);
    // Must stop the test here: the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, r.message);
  }
}

TEST(EventDecoding, MessagePackAccepts) {
  // The one expected event for the three differently built maps that follow.
  const OrmekEvent send = Send{B(1), B(2), 10, B(0), 1};
  // Tag anywhere, extra keys skipped, tag by index or as bin, keys by position or as bin.
  Mp last;
  // The tag comes last, so the decoder has to keep the fields until it knows which record they
  // belong to. The unknown "memo" holds a nested map and has to be skipped with its contents, or
  // the following keys would be misread.
  last.map(7).str("memo").map(1).u(1).arr(0).str("from").b32(1).str("to").b32(2).str("amount").str("10");
  last.str("token").b32(0).str("fee").str("1").str("kind").str("Send");
  EXPECT_EQ(OKMP(last), send);
  Mp by_index;
  // Mixes the ways to name a field: 0 is from, the byte string "to" is a name, and the 64-bit 3 is
  // token. The tag 1 means Send.
  by_index.map(6).str("kind").u(1).raw({0x00}).b32(1).bin("to").b32(2).str("amount").str("10").raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 3}).b32(0);
  by_index.str("fee").str("1");
  EXPECT_EQ(OKMP(by_index), send);
  Mp bin_tag;
  bin_tag.map(7).bin("kind").bin("Send").str("from").b32(1).str("to").b32(2).str("amount").str("10").str("token").b32(0);
  // Send has the fields 0 to 4; the key 5 lies past the end and is skipped with its value, not
  // refused.
  bin_tag.str("fee").str("1").u(5).str("dropped");
  EXPECT_EQ(OKMP(bin_tag), send);
  // Index 22 is the last kind, GaugePushed. The complaint about its first field shows that the tag
  // was resolved to that record.
  EXPECT_EQ(mp(Mp().map(1).str("kind").u(22)).error().message, "missing field `authority`");

  // A leading plus is allowed in an amount, so "+5" reads as 5.
  EXPECT_EQ(OKMP(Mp().arr(5).str("Receive").b32(1).b32(2).str("+5").b32(0)), OrmekEvent(Receive{B(1), B(2), 5, B(0)}));
  // Positional forms put the fields where their declaration order says.
  EXPECT_EQ(OKMP(Mp().arr(6).str("LpWithdrawn").b32(1).str("10").str("20").str("30").str("40")),
            OrmekEvent(LpWithdrawn{B(1), 10, 20, 30, 40}));
  EXPECT_EQ(OKMP(Mp().arr(5).str("LpDeposited").b32(1).str("10").str("20").str("30")),
            OrmekEvent(LpDeposited{B(1), 10, 20, 30}));
  // The keys come out of order: 2 brings ormek_released = 7 before 1 brings usds_burned = 6.
  auto redeemed = mp(Mp().map(4).str("kind").str("UsdsRedeemed").u(2).str("7").str("wallet").b32(1).u(1).str("6"));
  ASSERT_TRUE(redeemed) << redeemed.error().message;
  EXPECT_EQ(*redeemed, OrmekEvent(UsdsRedeemed{B(1), 6, 7}));
  Mp citizen;
  // CitizenAttested has the fields 0 and 1 only, so the key 2 and its array are dropped.
  citizen.map(4).str("kind").str("CitizenAttested").u(0).b32(1).u(1).b32(2).u(2).arr(1).u(3);
  EXPECT_EQ(OKMP(citizen), OrmekEvent(CitizenAttested{B(1), B(2)}));
  Mp approved;
  // The last key is the text "1", not the number 1. It is an unknown name, so its value must
  // neither replace the approver nor count as a duplicate.
  approved.map(4).str("kind").str("BankApproved").u(1).b32(5).u(0).str("p").str("1").b32(9);
  EXPECT_EQ(OKMP(approved), OrmekEvent(BankApproved{"p", B(5)}));
  Mp text_bin;
  // A byte string is accepted as text when it is valid UTF-8; the bytes ff fe in the failure table
  // are not. The 255 is the largest value decimals can hold.
  text_bin.arr(5).str("TokenDeployed").b32(1).bin("T\xC3\xA9").u(255).str("0");
  EXPECT_EQ(std::get<TokenDeployed>(OKMP(text_bin)).ticker, "T\xC3\xA9");

  // Honour orders: map with extras, index, one-element sequence.
  auto honor = [](Mp order) {
    Mp m;
    m.map(6).str("kind").str("HonorConferred").str("order");
    m.raw({});
    // Places the already encoded order behind its key. It counts as one value of the outer map
    // however many bytes it has.
    m.b.insert(m.b.end(), order.b.begin(), order.b.end());
    m.str("rank").str("").str("recipient").b32(1).str("citation").str("").str("conferred_by").b32(2);
    return m;
  };
  // The order's own map may hold unknown members too; "x" and its array are skipped.
  EXPECT_EQ(std::get<HonorConferred>(OKMP(honor(Mp().map(2).str("order").str("Ridderkorset").str("x").arr(1).u(1)))).order,
            OrmekOrder::Ridderkorset);
  EXPECT_EQ(std::get<HonorConferred>(OKMP(honor(Mp().map(1).str("order").u(1)))).order, OrmekOrder::Elefantordenen);
  // The array form of the order: the tag is its single element, as the order has no fields.
  EXPECT_EQ(std::get<HonorConferred>(OKMP(honor(Mp().arr(1).str("Elefantordenen")))).order, OrmekOrder::Elefantordenen);
  EXPECT_EQ(std::get<HonorConferred>(OKMP(honor(Mp().map(1).bin("order").bin("Elefantordenen")))).order,
            OrmekOrder::Elefantordenen);

  auto e = vesk_codec::from_msgpack<OrmekEvent>(
      Mp().arr(6).str("GaugePushed").b32(1).b32(2).str("-5").u(0).b32(3).b);
  ASSERT_TRUE(e);
  // The signed field takes the minus that an unsigned amount refuses, and encode writes it back as
  // a decimal string.
  EXPECT_EQ(std::get<GaugePushed>(*e).value_e6, -5);
  Bytes enc = OrmekEvent::encode(*e);
  EXPECT_NE(std::string(enc.begin(), enc.end()).find("\"value_e6\":\"-5\""), std::string::npos);
}

TEST(EventDecoding, EventLists) {
  using EventList = std::vector<OrmekEvent>;
  using ListCodec = vesk_codec::List<vesk_codec::Nested>;
  auto empty = vesk_codec::from_msgpack<EventList, ListCodec>(Bytes{0x90});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty byte string also reads as an empty list.
  auto empty_bin = vesk_codec::from_msgpack<EventList, ListCodec>(Bytes{0xc4, 0});
  ASSERT_TRUE(empty_bin);
  EXPECT_TRUE(empty_bin->empty());
  // A byte string is read as a list with one integer per byte. The single byte 7 therefore fails
  // as an event, not as a list.
  auto seven = vesk_codec::from_msgpack<EventList, ListCodec>(Bytes{0xc4, 1, 7});
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().message, "invalid type: integer `7`, expected internally tagged enum OrmekEvent");
  // The first failing element fails the whole list.
  Mp two;
  two.arr(2);
  Mp good = send_named();
  two.b.insert(two.b.end(), good.b.begin(), good.b.end());
  // The second element is an empty map. Its error comes back without an index, and the valid Send
  // before it is not returned.
  two.map(0);
  auto bad = vesk_codec::from_msgpack<EventList, ListCodec>(two.b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `kind`");

  // JSON event lists: numbers are held exactly, a tag must be a string.
  auto j = [](std::string_view s) { return vesk_codec::from_json<EventList, ListCodec>(s); };
  EXPECT_TRUE(j("[]"));
  // The event's tag may be an index in MessagePack but not in a JSON list. Column 10 is the digit
  // itself: nine characters come before it in [{"kind":1}].
  EXPECT_EQ(j(R"([{"kind":1}])").error().message, "invalid type: integer `1`, expected variant identifier at line 1 column 10");
  // rfind with position 0 is a "starts with" test, which leaves the position at the end of the
  // message out of the comparison. A fractional number is held in a map-like form, so as an event
  // it counts as a map without a tag.
  EXPECT_EQ(j("[1.5]").error().message.rfind("missing field `kind`", 0), 0u);
  // A whole number stays an integer, and so gets a different message from 1.5.
  EXPECT_EQ(j("[7]").error().message.rfind("invalid type: integer `7`, expected internally tagged enum OrmekEvent", 0), 0u);
  // The held form shows again: 1.5 in an integer field is reported as a map, not as a floating
  // point number.
  EXPECT_EQ(j(R"([{"kind":"MintReward","height":1.5}])").error().message.rfind("invalid type: map, expected u64", 0), 0u);
  // Honour orders read from JSON: by name or index, extra members ignored.
  auto order_of = [&](std::string_view order) {
    // Puts the given JSON text in as the order of an otherwise complete event, so a failure can
    // come only from that text.
    std::string doc = std::string(R"([{"kind":"HonorConferred","rank":"","citation":"","recipient":)") +
                      R"([1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"conferred_by":)" +
                      R"([2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],"order":)" + std::string(order) +
                      "}]";
    return j(doc);
  };
  // Inside the order the index is accepted from JSON as well, unlike the event's own "kind".
  EXPECT_EQ(std::get<HonorConferred>(order_of(R"({"order":1})")->at(0)).order, OrmekOrder::Elefantordenen);
  EXPECT_EQ(std::get<HonorConferred>(order_of(R"({"note":[1],"order":"Ridderkorset"})")->at(0)).order,
            OrmekOrder::Ridderkorset);
  EXPECT_EQ(std::get<HonorConferred>(order_of(R"(["Elefantordenen"])")->at(0)).order, OrmekOrder::Elefantordenen);
  // The accepted forms and the messages match the MessagePack ones; the bare name is refused in
  // both formats.
  EXPECT_EQ(order_of(R"("Ridderkorset")").error().message.rfind(
                "invalid type: string \"Ridderkorset\", expected internally tagged enum OrmekOrder", 0),
            0u);
  EXPECT_EQ(order_of(R"({"order":2})").error().message.rfind(
                "invalid value: integer `2`, expected variant index 0 <= i < 2", 0),
            0u);
  EXPECT_EQ(order_of(R"({})").error().message.rfind("missing field `order`", 0), 0u);
}

}  // namespace
}  // namespace ormek_events
