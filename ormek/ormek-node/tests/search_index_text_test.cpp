// The texts of block search documents and the indexer's small readers.
#include <gtest/gtest.h>

#include <random>

#include "../../ormek-events/tests/samples.hpp"
#include "ormek_node/search_index/search_index_text.hpp"

namespace ormek_node::search_index {
namespace {

using vesk_codec::JsonValue;

JsonValue numbers(size_t n, unsigned value) {
  JsonValue a = JsonValue::array();
  for (size_t i = 0; i < n; ++i) a.items.push_back(JsonValue::u64(value));
  return a;
}

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string compact(const JsonValue& v) { return vesk_codec::to_json_string<vesk_codec::GenericJson>(v); }

TEST(SearchIndexText, Hexify32ByteArraysOnly) {
  struct Case {
    const char* name;
    JsonValue in;
    std::string out;
  };
  JsonValue ramp = JsonValue::array();
  for (unsigned i = 0; i < 32; ++i) ramp.items.push_back(JsonValue::u64(i * 8));
  JsonValue with256 = numbers(32, 7);
  with256.items[5] = JsonValue::u64(256);
  JsonValue signed_one = numbers(32, 1);
  signed_one.items[0] = JsonValue::number("-1");
  JsonValue fraction = numbers(32, 1);
  fraction.items[31] = JsonValue::number("1.0");
  JsonValue nested = JsonValue::array();
  for (int i = 0; i < 32; ++i) nested.items.push_back(numbers(32, 255));
  JsonValue obj = JsonValue::object();
  obj.members["a"] = numbers(32, 16);
  obj.members["b"] = numbers(8, 1);
  const std::string ff(64, 'f');
  std::string nested_out = "[";
  for (int i = 0; i < 32; ++i) nested_out += (i ? ",\"" : "\"") + ff + "\"";
  nested_out += "]";
  const Case cases[] = {
      {"ramp", ramp, "\"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8\""},
      {"8 bytes stay", numbers(8, 1), "[1,1,1,1,1,1,1,1]"},
      {"64 bytes stay", numbers(64, 0), compact(numbers(64, 0))},
      {"256 stays", with256, compact(with256)},
      {"sign stays", signed_one, compact(signed_one)},
      {"fraction stays", fraction, compact(fraction)},
      {"32 arrays of 32", nested, nested_out},
      {"object members", obj, "{\"a\":\"" + rep("10", 32) + "\",\"b\":[1,1,1,1,1,1,1,1]}"},
      {"string", JsonValue::string("x"), "\"x\""},
  };
  for (const auto& c : cases) {
    JsonValue v = c.in;
    hexify_byte32_arrays(v);
    EXPECT_EQ(compact(v), c.out) << c.name;
  }
}

TEST(SearchIndexText, EventsAsCompactSortedJson) {
  EXPECT_EQ(render_block_events({}), "[]");
  ormek_events::Send s;
  s.from.fill(0x11);
  s.to.fill(0xab);
  s.token.fill(0);
  s.amount = 1500;
  s.fee = 3;
  ormek_events::MandateCreated m;
  m.id = "m\n1";
  m.agent.fill(2);
  m.max_amount = 9;
  m.purpose = "rent \"May\"";
  m.created_ts = 10;
  m.expires_ts = 20;
  const std::string h11 = rep("11", 32), hab = rep("ab", 32), h02 = rep("02", 32);
  // "kind" at its sorted place, amounts as strings, the line break escaped.
  EXPECT_EQ(render_block_events({s, m}),
            "[{\"amount\":\"1500\",\"fee\":\"3\",\"from\":\"" + h11 + "\",\"kind\":\"Send\",\"to\":\"" + hab +
                "\",\"token\":\"" + std::string(64, '0') + "\"},{\"agent\":\"" + h02 +
                "\",\"created_ts\":10,\"expires_ts\":20,\"id\":\"m\\n1\",\"kind\":\"MandateCreated\","
                "\"max_amount\":\"9\",\"purpose\":\"rent \\\"May\\\"\"}]");
}

// The events text read straight from each event's codec text is the text the value tree
// gives: every kind of event (escapes, bytes from 0x80 up, the extremes of each number
// type), 32-byte values of every byte, and blocks mixing them, 32 events among them.
TEST(SearchIndexText, EventsTextMatchesTheValueTree) {
  using namespace ormek_events;
  const std::vector<OrmekEvent> samples = ormek_events::test::sample_events();
  std::mt19937_64 rng(7);
  auto bytes32 = [&] {
    Bytes32 b;
    for (auto& x : b) x = uint8_t(rng() % 4 == 0 ? (rng() % 2 ? 255 : 0) : rng());
    return b;
  };
  auto text = [&] {
    static const std::string_view pieces[] = {"a",  "Zq",       " ",    "\"", "\\", "\n",
                                              "\x1f", "/", "\xc3\xa9", "\x7f", "9",  "{"};
    std::string t;
    for (size_t n = rng() % 6; n > 0; --n) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  auto amount = [&] { return rng() % 3 == 0 ? u128(rng() % 300) : (u128(rng()) << 64 | rng()); };
  auto random_event = [&]() -> OrmekEvent {
    switch (rng() % 5) {
      case 0: return Send{bytes32(), bytes32(), amount(), bytes32(), amount()};
      case 1: return MandateCreated{text(), bytes32(), amount(), text(), rng(), rng() % 1000};
      case 2: return TokenDeployed{bytes32(), text(), uint8_t(rng()), amount()};
      case 3:
        return GaugePushed{bytes32(), bytes32(), i128(amount()) * (rng() % 2 ? -1 : 1), uint32_t(rng()), bytes32()};
      default: return samples[rng() % samples.size()];
    }
  };
  std::vector<std::vector<OrmekEvent>> blocks = {{}, samples};
  for (const auto& e : samples) blocks.push_back({e});
  for (int i = 0; i < 400; ++i) {
    std::vector<OrmekEvent> b;
    const size_t n = i % 50 == 0 ? 32 : rng() % 5;
    for (size_t k = 0; k < n; ++k) b.push_back(random_event());
    blocks.push_back(std::move(b));
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(render_block_events(blocks[i]), render_block_events_through_tree(blocks[i])) << "block " << i;
  }
}

TEST(SearchIndexText, SplitCamelCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"HonorConferred", "Honor Conferred"},
      {"\"kind\":\"MandateCreated\"", "\"kind\":\"Mandate Created\""},
      {"a1B", "a1 B"},
      {"ABCDef", "ABCDef"},
      {"deadBEEF00ff", "dead BEEF00ff"},
      {"9Z", "9 Z"},
      {"", ""},
      {"Z", "Z"},
      {"\xc3\xa9\xc3\x89", "\xc3\xa9 \xc3\x89"},  // é É: Unicode case
      {"\xce\xbb\xce\x9b", "\xce\xbb \xce\x9b"},  // λ Λ
      {"\xe2\x85\xa0X", "\xe2\x85\xa0 X"},        // Roman numeral one (Nl) then X
      {"a\xffZ", "a\xffZ"},                       // a stray byte is neither case
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_camel_case(in), out) << in;
}

// Long texts, capitals and non-ASCII characters at every place against 16-byte blocks,
// split as the rule reads one character at a time: a space before a capital after a
// lower-case letter or a digit.
TEST(SearchIndexText, SplitCamelCaseOfLongTexts) {
  std::mt19937 rng(17);
  // Pieces and their class: 0 neither, 1 lower or digit, 2 capital.
  const std::pair<std::string, int> pieces[] = {{"a", 1}, {"q", 1}, {"7", 1}, {"B", 2}, {"Z", 2}, {"\"", 0},
                                                {":", 0}, {" ", 0}, {"\xc3\xa9", 1}, {"\xc3\x89", 2},
                                                {"\xff", 0}, {"@", 0}, {"[", 0}, {"`", 0}, {"{", 0}};
  for (int round = 0; round < 300; ++round) {
    std::string text, want;
    bool after_lower = false;
    const size_t n = rng() % 200;
    // Most rounds: long ASCII runs without a capital (as in an events text), the other
    // pieces now and then.
    const bool runs = round % 4 != 0;
    for (size_t k = 0; k < n; ++k) {
      size_t at = rng() % std::size(pieces);
      if (runs && (at < 3 || at > 7) && rng() % 10 != 0) at = rng() % 3;
      if (runs && at >= 3 && at <= 7 && rng() % 3 != 0) at = 5 + rng() % 3;
      const auto& [piece, kind] = pieces[at];
      if (kind == 2 && after_lower) want.push_back(' ');
      want += piece;
      text += piece;
      after_lower = kind == 1;
    }
    EXPECT_EQ(split_camel_case(text), want) << text;
  }
}

TEST(SearchIndexText, WordCount) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {" a  b\tc\nd ", 4},
      {"a\xc2\xa0" "b", 2},          // no-break space
      {"a\xe3\x80\x80" "b", 2},      // ideographic space
      {"a\xe2\x80\x8b" "b", 1},      // zero-width space is not White_Space
      {"[{\"kind\":\"Send\"}]", 1},
  };
  for (const auto& [in, n] : cases) EXPECT_EQ(count_words(in), n) << in;
}

// Long texts of white and other characters in every position against blocks of sixteen
// bytes: each piece below is one character, white or not, so the words are counted on
// the pieces.
TEST(SearchIndexText, WordCountOfLongTexts) {
  const std::pair<std::string_view, bool> pieces[] = {
      {"a", false}, {"!", false}, {"\x08", false}, {"\x0e", false}, {"\x1f", false},
      {"\xc3\xa9", false}, {"\xff", false},  // é; a stray byte is not white space
      {" ", true},  {"\t", true},  {"\n", true},    {"\x0b", true},  {"\x0c", true},
      {"\r", true}, {"\xc2\xa0", true}, {"\xe3\x80\x80", true},
  };
  std::mt19937 rng(9);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    uint64_t want = 0;
    bool in_word = false;
    const size_t n = rng() % 80;
    const bool ascii_only = round % 2 == 0;
    for (size_t k = 0; k < n; ++k) {
      const auto& [piece, white] = pieces[rng() % (ascii_only ? 5 : std::size(pieces))];
      const auto& [p, w] = ascii_only && rng() % 2 ? pieces[7 + rng() % 6] : std::pair{piece, white};
      text += p;
      if (!w && !in_word) ++want;
      in_word = !w;
    }
    ASSERT_EQ(count_words(text), want) << round;
  }
}

TEST(SearchIndexText, CheckpointAndSettings) {
  const std::pair<const char*, std::optional<uint64_t>> checkpoints[] = {
      {"41", 41},   {"41\n", 41},   {" \t41\r\n", 41}, {"+41", 41},       {"\xe3\x80\x80" "7", 7},
      {"", {}},     {"abc", {}},    {"-1", {}},        {"4 1", {}},       {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}}, {"++1", {}},       {"0", 0},
  };
  for (const auto& [in, v] : checkpoints) EXPECT_EQ(parse_checkpoint(in), v) << in;
  const std::pair<std::optional<std::string>, uint64_t> settings[] = {
      {std::nullopt, 25000}, {"0", 25000}, {"abc", 25000}, {" 10", 25000},
      {"10 ", 25000},        {"+10", 10},  {"2", 2},       {"99999999999999999999", 25000},
  };
  for (const auto& [in, v] : settings) EXPECT_EQ(parse_setting(in, 25000), v) << in.value_or("(unset)");
}

TEST(SearchIndexText, ResidentMemory) {
  EXPECT_EQ(resident_mib("100 512 3 4 0 5 0\n"), 2u);
  EXPECT_EQ(resident_mib("100 255"), 0u);
  EXPECT_EQ(resident_mib("100"), std::nullopt);
  EXPECT_EQ(resident_mib("100 x"), std::nullopt);
  EXPECT_EQ(resident_mib("1 18446744073709551615"), UINT64_MAX >> 20);  // saturates
}

}  // namespace
}  // namespace ormek_node::search_index
