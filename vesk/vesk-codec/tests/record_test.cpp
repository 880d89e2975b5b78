// Records declared only by a descriptor: round trips through every form with identical
// bytes, shuffled input, presence rules, unit enums, externally tagged JSON, the debug form
// and the buffered value's memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "example_types.hpp"
#include "test_util.hpp"

using namespace vesk_codec;
using namespace codec_test;
using namespace codec_example;

namespace {

// The values sit at the edges of their encodings: 200 no longer fits a one-byte MessagePack
// integer, stake is the largest 128-bit number, balance has its top bit set, and label mixes a
// quote, a backslash, control characters and non-ASCII text. Expected texts in the tests below are
// written against these numbers, so a change here must be carried over there.
Account sample_account() {
  Account a;
  a.version = 2;
  a.network = {1, 2, 3, 4, 5, 6, 7, 200};
  a.height = 1ull << 40;
  Hash p{};
  p[31] = 255;
  a.parents = {p, Hash{}};
  a.balance = (u128(1) << 127) + 9;
  a.stake = ~u128(0);
  a.value_e6 = -1234567;
  a.label = "quote\" back\\ nl\n ctl\x01 slash/ é";
  a.scheme = Scheme::HybridSqiEd25519;
  a.tx_count = 70000;
  a.root = p;
  a.extensions = {Extension{7, {255, 0}}, Extension{}};
  return a;
}

}  // namespace

// Comparing values alone would miss a writer that emits different but equivalent output, so each
// form is also written again from the decoded record and compared with the first output.
TEST(CodecRecord, RoundTripsEveryFormWithIdenticalBytes) {
  const Account a = sample_account();
  const std::string json = to_json_string(a);
  auto from_text = from_json<Account>(json);
  ASSERT_TRUE(from_text.ok()) << from_text.error().message;
  EXPECT_EQ(*from_text, a);
  EXPECT_EQ(to_json_string(*from_text), json);
  // Whitespace must carry no meaning: the indented text is read, written again in the short form,
  // and has to give back `json` exactly.
  EXPECT_EQ(to_json_string(*from_json<Account>(to_json_string(a, true))), json);
  for (Form f : {Form::Named, Form::Positional}) {
    // Both MessagePack layouts are run because a map with field names and an array that relies on
    // order are told apart only by the reader.
    auto bytes = to_msgpack(a, f);
    auto back = from_msgpack<Account>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, a);
    EXPECT_EQ(to_msgpack(*back, f), bytes);
  }
  auto compact = to_compact(a);
  // The predicted size must equal the number of bytes really written, here with nested lists,
  // texts and an optional filled in.
  EXPECT_EQ(compact.size(), compact_size(a));
  auto back = from_compact<Account>(compact);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, a);
  EXPECT_EQ(to_compact(*back), compact);
  // The JSON text itself, byte for byte.
  EXPECT_EQ(json.substr(0, 60), R"({"version":2,"network":[1,2,3,4,5,6,7,200],"height":10995116)");
  // The two 128-bit fields take different JSON shapes: balance is a bare number, here 2^127 + 9,
  // while stake is quoted, here 2^128 - 1. The signed value_e6 is quoted too, with its minus sign
  // inside the quotes.
  EXPECT_NE(json.find(R"("balance":170141183460469231731687303715884105737,)"), std::string::npos);
  EXPECT_NE(json.find(R"("stake":"340282366920938463463374607431768211455","value_e6":"-1234567")"), std::string::npos);
  // A newline gets its short escape and byte 0x01 the six-character form, while the slash and the
  // é pass through unescaped.
  EXPECT_NE(json.find(R"("label":"quote\" back\\ nl\n ctl\u0001 slash/ é","scheme":"HybridSqiEd25519")"), std::string::npos);
  EXPECT_NE(json.find(R"("extensions":[{"kind":7,"data":[255,0]},{"kind":0,"data":[]}]})"), std::string::npos);
}

TEST(CodecRecord, ShuffledMembersAndUnknownKeysReadAlike) {
  const Account a = sample_account();
  // Split the object into its members, shuffle them, add unknown ones, and read again.
  std::string json = to_json_string(a);
  auto back = from_json<Account>(json);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> members;
  {
    // Members are separated by commas at depth 1 (outside strings).
    int depth = 0;
    bool in_str = false;
    std::string cur;
    // Starting at 1 skips the opening brace and the bound leaves out the closing one, so `depth`
    // is 0 between the object's own members. A comma inside `network` is met at depth 1 and does
    // not split.
    for (size_t i = 1; i + 1 < json.size(); ++i) {
      char c = json[i];
      if (in_str) {
        cur += c;
        // The character after a backslash is copied at once, without reaching the quote check. In
        // `quote\" back` the escaped quote would otherwise end the string early, and later commas
        // and brackets would be misjudged.
        if (c == '\\') cur += json[++i];
        else if (c == '"') in_str = false;
        continue;
      }
      if (c == '"') in_str = true;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      if (c == ',' && depth == 0) {
        members.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // No comma follows the last member, so the loop leaves it in `cur`.
    members.push_back(cur);
  }
  // This also guards the splitter: a wrong cut shows up here as a wrong count, not as a puzzling
  // parse error further down.
  ASSERT_EQ(members.size(), 12u);
  members.push_back(R"("unknown":{"nested":[1,2,{"deep":null}],"n":-1.5e3})");
  // A repeated unknown key must not raise the duplicate error that a repeated known field does, as
  // the `root` case in PresenceRules shows.
  members.push_back(R"("unknown":"again")");
  // A fixed seed repeats the same orders from run to run with one standard library. Another
  // library may shuffle differently, so the checks hold for whatever order comes out.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(members.begin(), members.end(), rng);
    std::string doc = "{";
    for (size_t i = 0; i < members.size(); ++i) doc += (i ? " ,\n " : "") + members[i];
    doc += "}";
    auto r = from_json<Account>(doc);
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << doc;
    EXPECT_EQ(*r, a);
  }
  // MessagePack: the named map's entries shuffled, with unknown entries (one holding a
  // nested map) and field keys given as indexes or byte strings.
  auto named = to_msgpack(a, Form::Named);
  MpReader mr(named);
  MpHead h;
  ASSERT_TRUE(mr.next(h));
  ASSERT_EQ(h.kind, MpHead::Map);
  std::vector<std::vector<uint8_t>> entries;
  for (uint32_t k = 0; k < h.len; ++k) {
    size_t start = mr.offset();
    // A map entry is a key followed by a value, so two skips pass one entry, and the offsets
    // before and after them mark its bytes.
    ASSERT_TRUE(mr.skip_value() && mr.skip_value());
    entries.emplace_back(named.begin() + long(start), named.begin() + long(mr.offset()));
  }
  ASSERT_EQ(entries.size(), 12u);
  // As a fixstr the key takes eight bytes, 0xa7 and seven letters. Overwriting the first and
  // erasing bytes 1 to 7 leaves index 0 directly before the value. These edits must come before
  // the first shuffle, because they find entries by position: 0 is version, 2 is height.
  entries[0][0] = 0x00;  // "version" -> index 0: re-encode the key as a fixint
  entries[0].erase(entries[0].begin() + 1, entries[0].begin() + 8);
  entries[2][0] = 0xc4;  // "height" as a byte string: 0xa6 -> 0xc4 0x06
  entries[2].insert(entries[2].begin() + 1, 0x06);
  // The unknown value is a map from `k` to an array of nil and 0.0. The reader has to skip it
  // whole, or it would take the next key from the middle of it.
  entries.push_back(cat(fixstr("unknown"), B({0x81, 0xa1, 'k', 0x92, 0xc0, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0})));
  entries.push_back(cat(B({0x7f}), B({0xc3})));  // an index past the last field
  for (int round = 0; round < 5; ++round) {
    std::shuffle(entries.begin(), entries.end(), rng);
    // 0x80 | 14 is 0x8e, the head of a map with twelve real entries and two added ones. This
    // one-byte head holds at most 15 entries; beyond that a longer head is needed.
    std::vector<uint8_t> doc = B({0x80 | 14});
    for (const auto& e : entries) doc = cat(doc, e);
    auto r = from_msgpack<Account>(doc);
    ASSERT_TRUE(r.ok()) << r.error().message << " " << hex(doc);
    EXPECT_EQ(*r, a);
  }
}

TEST(CodecRecord, PresenceRules) {
  // Defaulted fields may be missing from the object and from the end of the array;
  // an optional-in-named-form field only from the object.
  const std::string minimal =
      R"({"version":1,"network":[0,0,0,0,0,0,0,0],"height":5,"balance":0,"stake":"0","value_e6":"0",)"
      R"("label":"","scheme":"SqiSign5"})";
  // The text gives eight of the twelve fields. Left out are parents, tx_count, root and
  // extensions, which must come back empty or zero.
  auto r = from_json<Account>(minimal);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->parents.empty());
  EXPECT_EQ(r->tx_count, 0u);
  EXPECT_FALSE(r->root.has_value());
  struct C {
    std::string in;
    std::string message;
  };
  // Nine elements fill indexes 0 to 8. At index 9 tx_count may fall back to its default, but root
  // at 10 may not, so arrays of nine and of ten elements both report length 10. A null for root is
  // then enough, since extensions at 11 is defaulted.
  const std::string base_arr = R"([1,[0,0,0,0,0,0,0,0],5,[],0,"0","0","","SqiSign5")";
  // A default covers absence, not null: tx_count given as null is a type error. A member counts as
  // seen even when its value is null, so the second `root` is a duplicate.
  const C cases[] = {
      // Positional: parents (index 3) is defaulted, so 3 elements report index 4.
      {R"([1,[0,0,0,0,0,0,0,0],5])", "invalid length 4, expected struct Account with 12 elements at line 1 column 23"},
      {base_arr + "]", "invalid length 10, expected struct Account with 12 elements at line 1 column 50"},
      {base_arr + ",0]", "invalid length 10, expected struct Account with 12 elements at line 1 column 52"},
      {base_arr + ",0,null]", "<ok>"},
      {base_arr + ",0,null,[]]", "<ok>"},
      {base_arr + ",0,null,[],1]", "trailing characters at line 1 column 61"},
      {R"({"version":1})", "missing field `network` at line 1 column 13"},
      {R"({"tx_count":null})", "invalid type: null, expected u32 at line 1 column 16"},
      {R"({"root":null,"root":null})", "duplicate field `root` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(from_json<Account>(c.in)), c.message) << c.in;
}

TEST(CodecRecord, UnitEnumForms) {
  struct C {
    std::string in;
    std::string result;  // the scheme's JSON, or the error
  };
  // This prefix is 111 characters long, so an expected column is 111 plus the place inside `in`.
  // The lone `2` gives 112, and the quoted `ed25519hot`, 12 characters, gives 123.
  const std::string wrap = R"({"version":1,"network":[0,0,0,0,0,0,0,0],"height":5,"balance":0,"stake":"0",)"
                           R"("value_e6":"0","label":"","scheme":)";
  // The object form takes exactly one entry, whose value is null. A second entry fails at the
  // comma before it, the 19th character, hence 111 + 19 = 130.
  const C cases[] = {
      {R"("Ed25519Hot")", R"("Ed25519Hot")"},
      {R"({"Ed25519Hot":null})", R"("Ed25519Hot")"},
      {R"( { "Dilithium5" : null } )", R"("Dilithium5")"},
      {R"("ed25519hot")", "unknown variant `ed25519hot`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, "
                          "`HybridSqiEd25519` at line 1 column 123"},
      {"2", "expected value at line 1 column 112"},
      {"null", "expected value at line 1 column 112"},
      {"[]", "expected value at line 1 column 112"},
      {"{}", "expected value at line 1 column 113"},
      {R"({"Ed25519Hot":null,"SqiSign5":null})", "expected value at line 1 column 130"},
      {R"({"Ed25519Hot":1})", "invalid type: integer `1`, expected unit at line 1 column 126"},
      {R"({"Ed25519Hot":null)", "EOF while parsing an object at line 1 column 130"},
      {R"({5:null})", "key must be a string at line 1 column 113"},
  };
  for (const auto& c : cases) {
    // The added brace closes the account, except in the case that lacks its own: there it closes
    // the enum's object, and the account is what ends too early, at column 130.
    auto r = from_json<Account>(wrap + c.in + "}");
    std::string got;
    if (r.ok()) got = to_json_string(r->scheme);
    else got = r.error().message;
    EXPECT_EQ(got, c.result) << c.in;
  }
  // MessagePack: name, byte-string name, index, or a one-entry map to nil.
  auto scheme = [](std::vector<uint8_t> b) { return from_msgpack<Scheme>(b); };
  EXPECT_EQ(*scheme(fixstr("Ed25519Hot")), Scheme::Ed25519Hot);
  EXPECT_EQ(*scheme(cat(B({0xc4, 10}), str_bytes("Ed25519Hot"))), Scheme::Ed25519Hot);
  // Indexes count from 0 in declared order, the order of the name list in the error text above, so
  // reordering the variants would change what stored bytes mean.
  EXPECT_EQ(*scheme(B({0x02})), Scheme::Ed25519Hot);
  EXPECT_EQ(*scheme(cat(cat(B({0x81}), fixstr("Ed25519Hot")), B({0xc0}))), Scheme::Ed25519Hot);
  EXPECT_EQ(err_of(scheme(B({0x04}))), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(to_msgpack(Scheme::Dilithium5, Form::Named), fixstr("Dilithium5"));
  // The internally tagged unit enum.
  EXPECT_EQ(to_json_string(Order::Elefantordenen), R"({"order":"Elefantordenen"})");
  EXPECT_EQ(to_msgpack(Order::Ridderkorset, Form::Named), cat(cat(B({0x81}), fixstr("order")), fixstr("Ridderkorset")));
  // The positional form drops the `order` key just as it drops field names, leaving an array that
  // holds the variant's name alone.
  EXPECT_EQ(to_msgpack(Order::Ridderkorset, Form::Positional), cat(B({0x91}), fixstr("Ridderkorset")));
}

TEST(CodecRecord, ExternallyTaggedJson) {
  const Mutation sb = SetBalance{Hash{}, Hash{}, 1500};
  const std::string z = json_array(32, 0);
  const std::string text = R"({"SetBalance":{"wallet":)" + z + R"(,"token":)" + z + R"(,"amount":"1500"}})";
  EXPECT_EQ(to_json_string(sb), text);
  // A newtype variant's value follows the variant name directly, with no inner object or field
  // name.
  EXPECT_EQ(to_json_string(Mutation{PushEventHash{}}), R"({"PushEventHash":)" + z + "}");
  struct C {
    std::string in;
    std::string message;
  };
  // The first entry is complete, so the fault is the comma after it. find() gives the zero-based
  // place of the closing brace; one step reaches the comma and another turns the place into a
  // column counted from 1.
  const std::string two = R"({"SetMaster":{"wallet":)" + z + R"(},"SetMaster":{}})";
  // The too-short array fails at its closing bracket: 15 characters up to the opening one, two
  // copies of `z`, a comma and the bracket make 17 + 2 * z.size().
  const C cases[] = {
      {text, "<ok>"},
      {R"({"SetBalance":[)" + z + "," + z + R"(,"1500"]})", "<ok>"},
      {R"({"SetBalance":[)" + z + "," + z + "]}",
       "invalid length 2, expected struct variant Mutation::SetBalance with 3 elements at line 1 column " +
           std::to_string(17 + 2 * z.size())},
      {two, "expected value at line 1 column " + std::to_string(two.find("},\"SetMaster\":{}") + 2)},
      {R"("SetBalance")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"("PushEventHash")", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Nope":1})", "unknown variant `Nope`, expected one of `SetBalance`, `PushEventHash`, `SetMaster` at line 1 column 7"},
      {R"({"SetBalance":5})", "invalid type: integer `5`, expected struct variant Mutation::SetBalance at line 1 column 15"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"({"SetBalance")", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(from_json<Mutation>(c.in)), c.message) << c.in;
}

TEST(CodecRecord, DebugForms) {
  CheckError wv = WrongVersion{0, 3};
  EXPECT_EQ(debug_string(wv), "WrongVersion { expected: 0, got: 3 }");
  EXPECT_EQ(debug_string(CheckError{VdfInputMismatch{}}), "VdfInputMismatch");
  EXPECT_EQ(debug_string(CheckError{Invariant{"a \"b\"\n"}}), R"(Invariant("a \"b\"\n"))");
  EXPECT_EQ(debug_string(CheckError{WrongNetwork{{1, 2, 3, 4, 5, 6, 7, 8}, {}}}),
            "WrongNetwork { expected: [1, 2, 3, 4, 5, 6, 7, 8], got: [0, 0, 0, 0, 0, 0, 0, 0] }");
  // In the indented form each level adds four spaces and each item ends with a comma, the last one
  // included.
  EXPECT_EQ(debug_string(wv, true), "WrongVersion {\n    expected: 0,\n    got: 3,\n}");
  EXPECT_EQ(debug_string(CheckError{Invariant{"x"}}, true), "Invariant(\n    \"x\",\n)");
  Extension e{7, {1, 2}};
  EXPECT_EQ(debug_string(e, true), "Extension {\n    kind: 7,\n    data: [\n        1,\n        2,\n    ],\n}");
  EXPECT_EQ(debug_string(Extension{}), "Extension { kind: 0, data: [] }");
  EXPECT_EQ(debug_string<Optional<U8>>(std::optional<uint8_t>{5}), "Some(5)");
  EXPECT_EQ(debug_string<Optional<U8>>(std::optional<uint8_t>{}), "None");
  EXPECT_EQ(debug_string(Scheme::Ed25519Hot), "Ed25519Hot");
}

TEST(CodecBuffered, ArenaStaysCompactAndCapped) {
  // A body of one million zeros inside a tagged record: about 8 bytes per element.
  std::string doc = R"({"kind":"ValidatorJoined","validator":)" + json_array(32, 0) + R"(,"stake":"1","pad":[)";
  const size_t n = 1'000'000;
  // The first element adds one character and the others two, 2n - 1 in all; with the two closing
  // characters that is 2n + 1, so the loop below never reallocates.
  doc.reserve(doc.size() + 2 * n + 4);
  for (size_t i = 0; i < n; ++i) doc += i ? ",0" : "0";
  doc += "]}";
  Buffered arena(as_span(doc));
  JsonReader r(doc);
  // Handing the reader an arena owned by the test keeps it at hand after the read, so that its
  // memory can be measured.
  r.arena = &arena;
  Event e;
  ASSERT_TRUE(read_json(r, e)) << r.error().message;
  // The bound is 8,004,096 bytes: 8 for each zero and 4096 for the rest. `pad` is not a field of
  // the event, yet it is buffered and counts.
  EXPECT_LE(arena.memory(), 8 * n + 4096);
  // The same document under a small cap fails cleanly.
  auto capped = from_json<Event>(doc, size_t(1) << 20);
  // The cap is 2^20 = 1,048,576 bytes, roughly one for each element of `pad`.
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message.substr(0, 39), "buffered value exceeds its memory limit");
  // Wide integers, floats and owned (escaped) texts round-trip through the arena.
  std::vector<uint8_t> mp = cat(B({0x94, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}),
                                B({0xca, 0x3f, 0xc0, 0x00, 0x00, 0xc3}));
  // The array holds the largest u64, the smallest i64, a 32-bit 1.5 and true, and the checks below
  // walk it in that order.
  Buffered a2(mp);
  MpReader mr(mp);
  uint32_t at;
  // `at` has no value until this succeeds. It then tells where the root lies in the arena, and
  // ref(at) turns it into a cursor: first() goes down to the first child, next() on to its
  // sibling.
  ASSERT_TRUE(a2.from_msgpack(mr, at));
  BufRef s = a2.ref(at);
  ASSERT_EQ(s.kind(), BufKind::Seq);
  ASSERT_EQ(s.count(), 4u);
  BufRef x = s.first();
  EXPECT_EQ(x.kind(), BufKind::U64);
  EXPECT_EQ(x.as_u64(), UINT64_MAX);
  x = x.next();
  EXPECT_EQ(x.as_i64(), INT64_MIN);
  x = x.next();
  EXPECT_EQ(x.kind(), BufKind::F32);
  EXPECT_EQ(x.as_f64(), 1.5);
  x = x.next();
  EXPECT_TRUE(x.boolean());
  std::string esc = R"(["a\nb",{"k\u0041":-5}])";
  Buffered a3(as_span(esc));
  JsonReader jr(esc);
  ASSERT_TRUE(a3.from_json(jr, at));
  BufRef t = a3.ref(at).first();
  EXPECT_EQ(t.text(), "a\nb");
  BufRef m = t.next();
  // A map's children alternate between key and value, so first() is the key and its next() the
  // value. The key was written with an escape and must come back decoded.
  EXPECT_EQ(m.first().text(), "kA");
  EXPECT_EQ(m.first().next().as_i64(), -5);
}

#include "vesk_codec/json_value.hpp"

TEST(CodecGenericValue, MembersOrderedByKey) {
  Event e = Send{Hash{}, Hash{}, 1500, Hash{}, 2};
  // Keys are sorted here, so `kind` lands fourth, whereas the record's own writer puts the tag
  // first. The two texts of one event therefore differ.
  JsonValue v = to_json_value(e);
  std::string text = to_json_string<GenericJson>(v);
  const std::string z = json_array(32, 0);
  EXPECT_EQ(text, R"({"amount":"1500","fee":"2","from":)" + z + R"(,"kind":"Send","to":)" + z + R"(,"token":)" + z + "}");
  Event h = HonorConferred{Hash{}, Order::Ridderkorset, 1, 2, 3, "x"};
  EXPECT_NE(to_json_string<GenericJson>(to_json_value(h)).find(R"("order":{"order":"Ridderkorset"})"), std::string::npos);
  // Numbers keep their text; a repeated key replaces; pretty form uses two spaces.
  auto g = from_json<JsonValue, GenericJson>(std::string_view(R"({"b":1.50e3,"a":[-0,18446744073709551616],"b":true})"));
  ASSERT_TRUE(g.ok());
  // 18446744073709551616 is 2^64, one more than a u64 holds, and -0 would lose its sign as an
  // integer.
  EXPECT_EQ(to_json_string<GenericJson>(*g), R"({"a":[-0,18446744073709551616],"b":true})");
  EXPECT_EQ(to_json_string<GenericJson>(*g, true), "{\n  \"a\": [\n    -0,\n    18446744073709551616\n  ],\n  \"b\": true\n}");
  EXPECT_EQ(to_json_string<GenericJson>(to_json_value<List<Nested>>(std::vector<Event>{})), "[]");
}

TEST(CodecCompact, LayoutAndRefusals) {
  // Externally tagged: u32 index then the body's fields; a newtype variant carries its value.
  Mutation push = PushEventHash{};
  auto bytes = to_compact(push);
  EXPECT_EQ(bytes.size(), 4 + 32u);
  // PushEventHash is the second variant, so its index is 1, stored low byte first.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), B({1, 0, 0, 0}));
  EXPECT_EQ(err_of(from_compact<Mutation>(B({3, 0, 0, 0}))), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err_of(from_compact<Mutation>(B({1, 0, 0}))), "io error: failed to fill whole buffer");
  // Bytes after the value are ignored.
  auto with_tail = cat(bytes, B({0xee, 0xff}));
  auto r = from_compact<Mutation>(with_tail);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, push);
  // Optional tags are 0 or 1; booleans likewise.
  EXPECT_EQ(err_of(from_compact<std::optional<std::string>, Optional<Text>>(B({2}))),
            "invalid tag for Option: expected 0 or 1, found 2");
  // The bytes are tag 1, the length 2 as eight bytes with the low byte first, and two letters.
  auto some = from_compact<std::optional<std::string>, Optional<Text>>(B({1, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->value(), "hi");
  EXPECT_EQ(err_of(from_compact<bool, Bool>(B({2}))), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // A forged sequence count fails when the elements run out, without a large reservation.
  EXPECT_EQ(err_of(from_compact<std::vector<std::string>, List<Text>>(B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}))),
            "io error: failed to fill whole buffer");
  // Internally tagged records carry their tag text first.
  Event e = ValidatorJoined{Hash{}, 7};
  auto eb = to_compact(e);
  // "ValidatorJoined" has 15 letters, and its length fills the first eight bytes. Mutation above
  // starts with a four-byte index instead.
  EXPECT_EQ(std::vector<uint8_t>(eb.begin(), eb.begin() + 8), B({15, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*from_compact<Event>(eb), e);
}

namespace rt {
struct Renamed {
  uint64_t height = 0;
};
// Argument-dependent lookup on Tag<Renamed> also searches namespace rt, so the descriptor can
// stand beside its type.
constexpr auto vesk_codec_describe(Tag<Renamed>) {
  return record<Renamed>("Renamed", field<&Renamed::height, U64>("height").with_alias("h"));
}
}  // namespace rt

TEST(CodecRecord, AliasAcceptedOnReadingOnly) {
  EXPECT_EQ(from_json<rt::Renamed>(std::string_view(R"({"h":5})"))->height, 5u);
  // Both spellings fill one field, so giving both is a duplicate. The message uses the declared
  // name, and column 15 is the closing quote of the second key.
  EXPECT_EQ(err_of(from_json<rt::Renamed>(std::string_view(R"({"h":5,"height":6})"))), "duplicate field `height` at line 1 column 15");
  EXPECT_EQ(to_json_string(rt::Renamed{7}), R"({"height":7})");
  EXPECT_EQ(from_msgpack<rt::Renamed>(cat(cat(B({0x81}), fixstr("h")), B({0x09})))->height, 9u);
}
