// The fast paths of JSON reading against the general paths they stand in for, on the same
// bytes: internally tagged records read straight from the text when the tag comes first
// (against their buffered reading), and byte arrays read in runs (against element-by-element
// reading). Results must be identical: the value, or the message, path, category and
// position of the failure.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "via_buffer.hpp"
#include "vesk_codec/codec.hpp"

namespace vesk_codec {
namespace {

using Hash = std::array<uint8_t, 32>;

struct Pay {
  Hash from{};
  u128 amount = 0;
  std::optional<std::string> memo;
  std::vector<uint8_t> proof;
  std::vector<Hash> outs;
  bool urgent = false;
  uint8_t level = 0;
  uint64_t nonce = 0;
  bool operator==(const Pay&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Pay>) {
  return record<Pay>("Pay", field<&Pay::from, Bytes<32>>("from"), field<&Pay::amount, AmountU128>("amount"),
                     field<&Pay::memo, Optional<Text>>("memo", Presence::Defaulted),
                     field<&Pay::proof, ByteVec>("proof"),
                     field<&Pay::outs, List<Bytes<32>>>("outs", Presence::Defaulted),
                     field<&Pay::urgent, Bool>("urgent", Presence::Defaulted),
                     field<&Pay::level, U8>("level", Presence::Defaulted),
                     field<&Pay::nonce, U64>("nonce", Presence::Defaulted));
}
struct Close {
  std::string id;
  bool operator==(const Close&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Close>) { return record<Close>("Close", field<&Close::id, Text>("id")); }
struct Other {
  bool operator==(const Other&) const = default;
};
struct Op : std::variant<Pay, Close, Other> {
  using variant::variant;
};
constexpr auto vesk_codec_describe(Tag<Op>) {
  return internal_enum<Op>("Op", "kind", variant<Pay>("Pay"), variant<Close>("Close"), unit_variant<Other>("Other"))
      .with_fallback(2);
}
static_assert(detail::EnumEngine<Op>::kReadsAsBuffered, "Op takes the tag-first path");

struct Envelope {
  Op op;
  std::vector<Op> more;
  uint64_t seq = 0;
  bool operator==(const Envelope&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Envelope>) {
  return record<Envelope>("Envelope", field<&Envelope::op, Nested>("op"),
                          field<&Envelope::more, List<Nested>>("more", Presence::Defaulted),
                          field<&Envelope::seq, U64>("seq", Presence::Defaulted));
}

std::string describe(const Result<Envelope>& r) {
  if (r.ok()) return "ok: " + to_json_string(*r);
  const Error& e = r.error();
  return e.with_path() + " | category " + std::to_string(int(e.category)) + " line " + std::to_string(e.line) +
         " column " + std::to_string(e.column);
}

// The default read (tag first: straight from the text) against the buffered read of the
// same bytes. An arena cap below the bound of what buffering the rest of the input could
// take keeps the straight read from being tried for every tagged value but the last few
// bytes' worth, while buffering these bodies (about 4.3 arena bytes per input byte) fits.
void expect_same(const std::string& body) {
  const size_t forced_cap = 6 * body.size() + 64;
  EXPECT_EQ(describe(from_json_body<Envelope>(body)), describe(from_json_body<Envelope>(body, forced_cap)))
      << "body: " << body;
  EXPECT_EQ(describe(from_json<Envelope>(body)), describe(from_json<Envelope>(body, forced_cap))) << "body: " << body;
}

const std::string Z = codec_test::json_array(32, 7);
const std::string kPay = R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1000","memo":"caf\u00e9","proof":[0,1,22,255,9,100],"outs":[)" +
                         Z + "," + Z + R"(],"urgent":true,"level":3,"nonce":18446744073709551615,"extra":{"a":[1.5,null]}})";

TEST(CodecFastPaths, TagFirstAgreesWithBuffering) {
  const std::string pay_tag_last = R"({"from":)" + Z + R"(,"amount":"1","proof":[],"kind":"Pay"})";
  const std::vector<std::string> ops = {
      kPay,
      pay_tag_last,
      R"({"from":[],"amount":"1","proof":[]})",                               // no tag
      R"({"kind":"Pay","kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[]})",  // tag twice
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"\u006bind":"Pay"})",
      R"({"\u006bind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[]})",
      R"({"kind":4,"from":[]})",
      R"({"kind":"Nope","x":[1,{"y":"z"}],"proof":"not bytes"})",             // fallback variant
      R"({"kind":"Other","kind":"Other"})",
      R"({"kind":"Close","id":"c-1","proof":[300]})",
      R"({"kind":"Close","id":"c-1","id":"c-2"})",
      R"({"kind":"Close"})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1"})",                   // missing field
      R"({"kind":"Pay","from":)" + Z + R"(,"from":)" + Z + R"(,"amount":"1","proof":[]})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"-1","proof":[]})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[1,2,300]})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[-0,0,1]})",  // -0 reads as 0 buffered
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[1.0]})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[ 1 , 2 ,3 ]})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"level":256})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"memo":null,"urgent":1})",
      R"({"kind":"Pay","from":[1,2],"amount":"1","proof":[],"later":tru})",  // data fault, then syntax
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"x":"\ud800"})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"x":"bad )" + std::string("\xff") + R"("})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"x":1e999,"y":-12345678901234567890})",
      R"({"kind":"Pay","from":)" + Z + R"(,"amount":"1","proof":[],"outs":[[1]]})",
      R"({"kind" : "Close" , "id" : "x" })",
      "{\n \"kind\":\"Close\",\n \"id\": 5\n}",
      R"(["Close","x"])",
      R"("Close")",
      R"(1.5)",
  };
  for (const std::string& op : ops) {
    expect_same(R"({"op":)" + op + R"(,"seq":1})");
    expect_same(R"({"seq":1,"more":[)" + op + "," + op + R"(],"op":{"kind":"Other"}})");
  }
}

TEST(CodecFastPaths, NestingLimitHoldsInsideATagFirstBody) {
  // Buffered, an unknown member inside a tagged value spends the nesting budget even in
  // body mode; read straight from the text it must fail the same way.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string body = R"({"op":{"kind":"Close","id":"x","deep":)" + deep + "}}";
  expect_same(body);
  auto r = from_json_body<Envelope>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
}

TEST(CodecFastPaths, EveryPrefixAndSingleByteChange) {
  const std::string body = R"({"op":)" + kPay + R"(,"seq":5})";
  for (size_t n = 0; n <= body.size(); ++n) expect_same(body.substr(0, n));
  const char repl[] = {',', '"', '1', '0', ' ', '}', ']', '[', '-', '.', 'e', ':', 'n', '\\'};
  for (size_t i = 0; i < body.size(); ++i)
    for (char c : repl) {
      if (body[i] == c) continue;
      std::string m = body;
      m[i] = c;
      expect_same(m);
    }
}

TEST(CodecFastPaths, BufferGrowsPastItsFirstReserve) {
  // Buffering sizes its words for an array of integers as long as the rest of the input;
  // members that take more (numbers held as text: six words for three bytes) grow it.
  std::string floats = "[";
  for (int i = 0; i < 4000; ++i) floats += i ? ",1.5" : "1.5";
  floats += "]";
  const std::string tail = R"("from":)" + Z + R"(,"amount":"7","proof":[1,2,3],"f":)" + floats;
  const std::string tag_last = R"({"op":{)" + tail + R"(,"kind":"Pay"}})";
  const std::string tag_first = R"({"op":{"kind":"Pay",)" + tail + "}}";
  auto a = from_json_body<Envelope>(tag_last);
  auto b = from_json_body<Envelope>(tag_first);
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::get<Pay>(a->op).proof, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CodecFastPaths, MemoryCapHoldsWhateverTheOrder) {
  // The straight read would need no arena, but refusing past the cap is part of the result.
  std::string proof = codec_test::json_array(2000, 200);
  for (const char* order : {R"({"op":{"kind":"Pay","from":[],"amount":"1","proof":@}})",
                            R"({"op":{"from":[],"amount":"1","proof":@,"kind":"Pay"}})"}) {
    std::string body = order;
    body.replace(body.find('@'), 1, proof);
    auto r = from_json_body<Envelope>(body, 4096);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().with_path().substr(0, 50), "op.proof: buffered value exceeds its memory limit ") << body.substr(0, 60);
  }
}

// Paths deeper than the reader keeps inline, with names unescaped from the input.
struct Leaf {
  uint8_t b = 0;
};
constexpr auto vesk_codec_describe(Tag<Leaf>) { return record<Leaf>("Leaf", field<&Leaf::b, U8>("b")); }
// Each level's vector is a type of its own: spelled out, std::vector<std::vector<...>>
// eighteen deep names its allocators 2^18 times, and the compiler's debug information for
// this file came to 600 MB of such names.
template <int N>
struct DeepVec;
template <int N>
struct Deep {
  using C = List<typename Deep<N - 1>::C>;
  using V = DeepVec<N>;
};
template <int N>
struct DeepVec : std::vector<typename Deep<N - 1>::V> {};
template <>
struct Deep<0> {
  using C = Nested;
  using V = Leaf;
};
struct Root {
  Deep<18>::V a;
};
constexpr auto vesk_codec_describe(Tag<Root>) { return record<Root>("Root", field<&Root::a, Deep<18>::C>("a")); }

TEST(CodecFastPaths, DeepPathsKeepEscapedNames) {
  std::string body = R"({"a":)" + std::string(18, '[') + R"({"b":300})" + std::string(18, ']') + "}";
  auto r = from_json_body<Root>(body);
  ASSERT_FALSE(r.ok());
  std::string path = "a";
  for (int i = 0; i < 18; ++i) path += "[0]";
  EXPECT_EQ(r.error().with_path(),
            path + ".b: invalid value: integer `300`, expected u8 at line 1 column " + std::to_string(body.find("300") + 3));
}

// Byte arrays: the run reader against the element-by-element reader of the same elements.
struct ViaRuns {
  std::vector<uint8_t> b;
  std::array<uint8_t, 4> f{};
};
constexpr auto vesk_codec_describe(Tag<ViaRuns>) {
  return record<ViaRuns>("R", field<&ViaRuns::b, ByteVec>("b"), field<&ViaRuns::f, Bytes<4>>("f", Presence::Defaulted));
}
struct ViaElements {
  std::vector<uint8_t> b;
  std::array<uint8_t, 4> f{};
};
constexpr auto vesk_codec_describe(Tag<ViaElements>) {
  return record<ViaElements>("R", field<&ViaElements::b, List<U8>>("b"),
                             field<&ViaElements::f, Array<U8, 4>>("f", Presence::Defaulted));
}

template <class T>
std::string bytes_result(const std::string& body) {
  auto r = from_json_body<T>(body);
  if (!r.ok()) return r.error().with_path() + " | " + std::to_string(int(r.error().category));
  std::string s = "ok";
  for (uint8_t x : r->b) s += " " + std::to_string(x);
  s += " |";
  for (uint8_t x : r->f) s += " " + std::to_string(x);
  return s;
}

TEST(CodecFastPaths, ByteRunsAgreeWithElementReads) {
  std::string long_run = "[";
  for (int i = 0; i < 1500; ++i) long_run += (i ? "," : "") + std::to_string(i * 37 % 256);
  const std::vector<std::string> arrays = {
      "[]", "[0]", "[255]", "[256]", "[1,2,3]", "[ 1 ,\n2,\t3 ]", "[01]", "[0,00]", "[1.0]", "[1e2]", "[1E2]",
      "[-1]", "[-0]", "[2555]", "[99,100,199,200,249,250]", "[1,]", "[,1]", "[1 2]", "[1,\"2\"]", "[1,null]",
      "[1,2", "[1,2,", "[12", "[1.", "[7,8,9,10]", "[7,8,9]", "[7,8,9,10,11]", "[1,[2]]", "[1,{}]",
      "[18446744073709551616]", "[3,4,5,6", long_run + "]", long_run + ",256]", long_run + ", 7 ,8]", long_run,
  };
  for (const std::string& a : arrays) {
    for (const std::string& body : {R"({"b":)" + a + "}", R"({"b":[],"f":)" + a + "}"}) {
      EXPECT_EQ(bytes_result<ViaRuns>(body), bytes_result<ViaElements>(body)) << body.substr(0, 80);
      // Every prefix too: the end of the input may fall inside any element.
      if (body.size() >= 64) continue;
      for (size_t n = 0; n < body.size(); ++n) {
        EXPECT_EQ(bytes_result<ViaRuns>(body.substr(0, n)), bytes_result<ViaElements>(body.substr(0, n)))
            << body.substr(0, n);
      }
    }
  }
}

// ---- MessagePack: internally tagged values read straight (tag first, or the variant first
// of an array) against their buffered reading of the same bytes, and byte arrays in runs.
enum class Rank : uint8_t { Low, High };
constexpr auto vesk_codec_describe(Tag<Rank>) { return internal_unit_enum<Rank>("Rank", "rank", "Low", "High"); }
struct Honor {
  Rank rank = Rank::Low;
  uint16_t bps = 0;
  bool operator==(const Honor&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Honor>) {
  return record<Honor>("Honor", field<&Honor::rank, Nested>("rank"), field<&Honor::bps, U16>("bps"));
}
struct Grid {
  std::array<uint16_t, 3> cell{};
  std::optional<std::vector<uint8_t>> blob;
  std::vector<std::optional<std::string>> notes;
  bool operator==(const Grid&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Grid>) {
  return record<Grid>("Grid", field<&Grid::cell, Array<U16, 3>>("cell"),
                      field<&Grid::blob, Optional<ByteVec>>("blob", Presence::OptionalNamed),
                      field<&Grid::notes, List<Optional<Text>>>("notes", Presence::Defaulted));
}
struct MpOp : std::variant<Pay, Close, Other, Honor, Grid> {
  using variant::variant;
};
constexpr auto vesk_codec_describe(Tag<MpOp>) {
  return internal_enum<MpOp>("MpOp", "kind", variant<Pay>("Pay"), variant<Close>("Close"),
                             unit_variant<Other>("Other"), variant<Honor>("Honor"), variant<Grid>("Grid"))
      .with_fallback(2);
}
static_assert(detail::RecordEngine<Pay>::kMpStraight && detail::RecordEngine<Grid>::kMpStraight);
static_assert(!detail::RecordEngine<Honor>::kMpStraight, "a nested tagged field keeps Honor on the buffered path");

// The same packet read with the straight path (Nested) or the buffered path only.
template <class C>
struct Packet {
  MpOp op;
  std::vector<MpOp> more;
  Rank rank = Rank::Low;
  uint64_t seq = 0;
};
template <class C>
constexpr auto vesk_codec_describe(Tag<Packet<C>>) {
  return record<Packet<C>>("Packet", field<&Packet<C>::op, C>("op"),
                           field<&Packet<C>::more, List<C>>("more", Presence::Defaulted),
                           field<&Packet<C>::rank, C>("rank", Presence::Defaulted),
                           field<&Packet<C>::seq, U64>("seq", Presence::Defaulted));
}

// What a read gives: the value (as JSON) and where the reader stopped, or the message.
template <class C>
std::string mp_outcome(const std::vector<uint8_t>& in, size_t cap = Buffered::kDefaultCap) {
  MpReader r(in);
  Buffered arena(in, cap);
  r.arena = &arena;
  Packet<C> p;
  if (!read_msgpack(r, p)) return "error: " + r.error().message;
  std::string s = "ok at " + std::to_string(r.offset()) + ": " + to_json_string(p.op) + " rank " +
                  to_json_string(p.rank) + " seq " + std::to_string(p.seq) + " more";
  for (const MpOp& m : p.more) s += " " + to_json_string(m);
  return s;
}
void expect_same_mp(const std::vector<uint8_t>& in) {
  EXPECT_EQ(mp_outcome<Nested>(in), mp_outcome<codec_test::ViaBuffer>(in)) << codec_test::hex(in);
}

using codec_test::B;
using codec_test::cat;
using codec_test::fixstr;
using Bytes = std::vector<uint8_t>;

// Packets around one op: first in a named packet, then twice in a list and once alone in
// a positional one (an array: op, more, rank, seq), with a tagged unit enum after it.
std::vector<Bytes> packets_of(const Bytes& op) {
  const Bytes rank = cat(B({0x81}), cat(fixstr("rank"), fixstr("High")));
  return {
      cat(cat(B({0x83}), cat(fixstr("op"), op)), cat(fixstr("seq"), B({0x05}))),
      cat(cat(cat(B({0x83, 0xa2, 'o', 'p', 0x81, 0xa4, 'k', 'i', 'n', 'd', 0xa5, 'O', 't', 'h', 'e', 'r'}),
                  cat(fixstr("more"), cat(B({0x92}), cat(op, op)))),
              fixstr("rank")),
          rank),
      cat(cat(cat(B({0x94}), op), B({0x90})), cat(B({0x91, 0xa4, 'H', 'i', 'g', 'h'}), B({0xcd, 0x01, 0x00}))),
  };
}

Bytes mp_named(const MpOp& op) { return to_msgpack(op, Form::Named); }
Bytes mp_positional(const MpOp& op) { return to_msgpack(op, Form::Positional); }

Pay sample_pay() {
  Pay p;
  for (size_t i = 0; i < 32; ++i) p.from[i] = uint8_t(i * 9);
  p.amount = 123456789;
  p.memo = "café";
  p.proof = {0, 1, 127, 128, 255, 7};
  p.outs = {p.from, Hash{}};
  p.urgent = true;
  p.level = 200;
  p.nonce = UINT64_MAX;
  return p;
}

// A map built from entries, each a key's bytes followed by its value's.
Bytes map_of(const std::vector<Bytes>& entries) {
  Bytes m = {uint8_t(0x80 | entries.size())};
  for (const Bytes& e : entries) m = cat(m, e);
  return m;
}
Bytes entry(std::string_view key, const Bytes& value) { return cat(fixstr(key), value); }
Bytes arr(const std::vector<Bytes>& items) {
  Bytes m = {uint8_t(0x90 | items.size())};
  for (const Bytes& e : items) m = cat(m, e);
  return m;
}

// Byte vectors written in one pass (compact) give the text of one element at a time:
// every byte value, one and two digits, empty, long, and the pretty form unchanged.
TEST(CodecFastPaths, ByteVectorsWriteLikeTheirElements) {
  auto by_elements = [](const std::vector<uint8_t>& v, bool pretty) {
    std::vector<uint8_t> out;
    {
      Sink sink(out);
      JsonWriter w(sink, pretty);
      w.begin_array();
      for (size_t i = 0; i < v.size(); ++i) {
        w.element(i == 0);
        w.u64(v[i]);
      }
      w.end_array(v.empty());
    }
    return std::string(out.begin(), out.end());
  };
  auto written = [](const std::vector<uint8_t>& v, bool pretty) {
    std::vector<uint8_t> out{'x'};  // after what the sink already holds
    {
      Sink sink(out);
      JsonWriter w(sink, pretty);
      ByteVec::json_write(w, v);
    }
    return std::string(out.begin() + 1, out.end());
  };
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < 256; ++i) every[i] = uint8_t(i);
  std::mt19937 rng(7);
  std::vector<uint8_t> long_one(100'003);
  for (auto& b : long_one) b = uint8_t(rng());
  const std::vector<std::vector<uint8_t>> cases{{}, {0}, {9}, {10}, {99}, {100}, {255}, {255, 0, 7}, every, long_one};
  for (const auto& v : cases)
    for (bool pretty : {false, true}) EXPECT_EQ(written(v, pretty), by_elements(v, pretty)) << v.size() << pretty;
  EXPECT_EQ(written({1, 22, 255}, false), "[1,22,255]");
  EXPECT_EQ(written({}, false), "[]");
}

TEST(CodecFastPaths, MsgpackTagFirstAgreesWithBuffering) {
  const Bytes K = entry("kind", fixstr("Pay"));
  const Bytes from = entry("from", codec_test::mp_bytes_array(32, 200));
  const Bytes amount = entry("amount", fixstr("1000"));
  const Bytes proof = entry("proof", B({0x93, 0x01, 0xcc, 0xff, 0x7f}));
  const Bytes bin32 = cat(B({0xc4, 0x20}), Bytes(32, 3));
  const Bytes deep = cat(Bytes(1100, 0x91), B({0x01}));
  Grid g;
  g.cell = {1, 65535, 3};
  g.blob = Bytes{9, 8};
  g.notes = {std::nullopt, "n"};
  std::vector<Bytes> ops = {
      mp_named(sample_pay()),
      mp_positional(sample_pay()),
      mp_named(Close{"c-1"}),
      mp_positional(Close{"c-1"}),
      mp_named(Other{}),
      mp_positional(Other{}),
      mp_named(Honor{Rank::High, 7}),
      mp_positional(Honor{Rank::High, 7}),
      mp_named(g),
      mp_positional(g),
      map_of({from, amount, proof, K}),                                   // tag last
      map_of({from, K, amount, proof}),                                   // tag in the middle
      map_of({from, amount, proof}),                                      // no tag
      map_of({K, K, from, amount, proof}),                                // tag twice
      map_of({K, from, amount, proof, entry("kind", fixstr("Close"))}),   // tag again later
      map_of({cat(cat(B({0xc4, 0x04}), codec_test::str_bytes("kind")), fixstr("Pay")), from, amount, proof}),  // bin key
      map_of({K, from, amount, proof, entry("extra", map_of({entry("a", arr({B({0xcb, 0, 0, 0, 0, 0, 0, 0, 0}), B({0xc0})}))}))}),
      map_of({K, from, amount, proof, entry("x", B({0xd4, 0x01, 0x02}))}),  // an extension
      map_of({K, from, amount, proof, entry("x", B({0xc1}))}),              // reserved marker
      map_of({K, from, amount, proof, entry("x", deep)}),                   // past the nesting limit
      map_of({K, from, amount, proof, entry("x", B({0xa2, 0xff, 0xfe}))}),  // not UTF-8, unknown
      map_of({K, from, amount}),                                            // missing field
      map_of({K, from, from, amount, proof}),                               // repeated field
      map_of({K, entry("from", bin32), amount, proof}),                     // bin where buffering wants an array
      map_of({K, from, amount, entry("proof", B({0xc4, 0x02, 0x01, 0x02}))}),
      map_of({K, from, amount, proof, entry("outs", cat(B({0xc4, 0x01}), B({0x05})))}),
      map_of({K, from, amount, proof, entry("outs", arr({bin32}))}),
      map_of({K, entry("from", codec_test::mp_bytes_array(31, 1)), amount, proof}),
      map_of({K, entry("from", codec_test::mp_bytes_array(33, 1)), amount, proof}),
      map_of({K, entry("from", cat(B({0xdc, 0x00, 0x20, 0xcd, 0x00, 0x01}), Bytes(31, 2))), amount, proof}),
      map_of({K, entry("from", cat(B({0xdc, 0x00, 0x20, 0xcd, 0x01, 0x00}), Bytes(31, 2))), amount, proof}),
      map_of({K, from, amount, entry("proof", B({0x92, 0x01, 0xd0, 0x05}))}),  // a signed 5
      map_of({K, from, amount, entry("proof", B({0x92, 0x01, 0xff}))}),        // -1
      map_of({K, from, entry("amount", B({0x05})), proof}),
      map_of({K, from, entry("amount", fixstr("-1")), proof}),
      map_of({K, from, entry("amount", B({0xc4, 0x01, '7'})), proof}),          // bin text
      map_of({K, from, amount, proof, entry("memo", B({0xa2, 0xc3, 0x28}))}),   // not UTF-8
      map_of({K, from, amount, proof, entry("memo", B({0xc0})), entry("urgent", B({0x01}))}),
      map_of({K, from, amount, proof, entry("level", B({0xcd, 0x00, 0x03})), entry("nonce", B({0xd3, 0, 0, 0, 0, 0, 0, 0, 9}))}),
      map_of({K, from, amount, proof, entry("level", B({0xcd, 0x01, 0x00}))}),
      map_of({K, cat(B({0x00}), codec_test::mp_bytes_array(32, 4)), amount, proof}),        // field 0 by number
      map_of({K, cat(B({0xcc, 0x01}), fixstr("5")), from, proof}),                           // 0xcc key
      map_of({K, cat(B({0xcd, 0x00, 0x01}), fixstr("5")), from, proof}),                     // u16 key
      map_of({K, cat(B({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}), fixstr("5")), from, proof}),         // u64 key
      map_of({K, B({0x63, 0xc0}), from, amount, proof}),                            // key past the fields
      map_of({K, B({0xff, 0xc0}), from, amount, proof}),                            // negative key
      map_of({K, B({0x91, 0x01, 0xc0}), from, amount, proof}),                      // array key
      map_of({entry("kind", B({0x00})), from, amount, proof}),                          // variant by index
      map_of({entry("kind", B({0xcd, 0x00, 0x01})), entry("id", fixstr("x"))}),
      map_of({entry("kind", B({0x63})), from}),
      map_of({entry("kind", B({0xc4, 0x05, 'C', 'l', 'o', 's', 'e'})), entry("id", fixstr("x"))}),
      map_of({entry("kind", B({0xa2, 0xff, 0xfe})), from}),                             // not UTF-8: fallback
      map_of({entry("kind", fixstr("Nope")), entry("proof", fixstr("not bytes")), entry("x", arr({B({0x01})}))}),
      map_of({entry("kind", B({0xc0})), from}),
      map_of({entry("kind", fixstr("Other")), entry("kind", fixstr("Other"))}),
      map_of({entry("kind", fixstr("Other")), B({0x91, 0xc0, 0x01})}),
      map_of({entry("kind", fixstr("Other")), B({0xc1, 0x01})}),
      map_of({entry("kind", fixstr("Close")), entry("id", fixstr("a")), entry("id", fixstr("b"))}),
      map_of({entry("kind", fixstr("Close"))}),
      map_of({entry("kind", fixstr("Honor")), entry("rank", map_of({entry("rank", fixstr("High"))})), entry("bps", B({0x07}))}),
      map_of({entry("kind", fixstr("Honor")), entry("rank", map_of({entry("rank", B({0xcd, 0x00, 0x01}))})), entry("bps", B({0x07}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", arr({B({0x01}), B({0x02})}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", arr({B({0x01}), B({0x02}), B({0x03}), B({0x04})}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", B({0xc4, 0x03, 1, 2, 3}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", arr({B({0x01}), B({0x02}), B({0x03})})), entry("blob", B({0xc4, 0x01, 0x01}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", arr({B({0x01}), B({0x02}), B({0x03})})), entry("notes", B({0xc4, 0x01, 0x41}))}),
      map_of({entry("kind", fixstr("Grid")), entry("cell", arr({B({0x01}), B({0x02}), B({0x03})})), entry("notes", arr({B({0xc0}), B({0x01})}))}),
      arr({fixstr("Pay"), codec_test::mp_bytes_array(32, 1), fixstr("9"), B({0xc0}), B({0x90})}),  // defaulted tail left out
      arr({fixstr("Pay"), codec_test::mp_bytes_array(32, 1), fixstr("9")}),                          // a required one left out
      arr({fixstr("Close"), fixstr("x"), fixstr("y")}),                                              // surplus element
      arr({fixstr("Close")}),
      arr({fixstr("Other"), B({0x01})}),
      arr({fixstr("Other")}),
      arr({B({0x01}), fixstr("x")}),
      arr({B({0xcd, 0x00, 0x01}), fixstr("x")}),
      arr({fixstr("Nope"), B({0xc1})}),
      arr({fixstr("Honor"), arr({fixstr("Low")}), B({0x02})}),
      B({0x80}),
      B({0x90}),
      fixstr("Pay"),
      B({0x07}),
      B({0xc1}),
  };
  for (const Bytes& op : ops)
    for (const Bytes& packet : packets_of(op)) expect_same_mp(packet);
}

TEST(CodecFastPaths, MsgpackEveryPrefixAndSingleByteChange) {
  for (const Bytes& packet : {packets_of(mp_named(sample_pay()))[1], packets_of(mp_positional(sample_pay()))[2]}) {
    for (size_t n = 0; n <= packet.size(); ++n) expect_same_mp(Bytes(packet.begin(), packet.begin() + ptrdiff_t(n)));
    const uint8_t repl[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0x90, 0x91, 0xa0, 0xa4, 0xc0, 0xc1, 0xc4,
                            0xcc, 0xcd, 0xcf, 0xd0, 0xd4, 0xdc, 0xde, 0xe0, 0xff};
    for (size_t i = 0; i < packet.size(); ++i)
      for (uint8_t c : repl) {
        if (packet[i] == c) continue;
        Bytes m = packet;
        m[i] = c;
        expect_same_mp(m);
      }
  }
}

TEST(CodecFastPaths, MsgpackMemoryCapHoldsWhateverTheOrder) {
  // Straight, the proof would need no arena; refusing past the cap is part of the result.
  const Bytes proof = codec_test::mp_bytes_array(2000, 200);
  const Bytes K = entry("kind", fixstr("Pay"));
  const Bytes from = entry("from", codec_test::mp_bytes_array(32, 1));
  for (const Bytes& op : {map_of({K, from, entry("amount", fixstr("1")), entry("proof", proof)}),
                          map_of({from, entry("amount", fixstr("1")), entry("proof", proof), K})}) {
    const Bytes packet = cat(cat(B({0x81}), fixstr("op")), op);
    EXPECT_EQ(mp_outcome<Nested>(packet, 4096), "error: buffered value exceeds its memory limit");
    EXPECT_EQ(mp_outcome<codec_test::ViaBuffer>(packet, 4096), "error: buffered value exceeds its memory limit");
    EXPECT_EQ(mp_outcome<Nested>(packet).substr(0, 6), "ok at ");
  }
}

// Byte arrays: the run reader against element-by-element reading of the same elements
// (a record with a byte vector `b` and a fixed byte array `f`): values, or the message.
template <class T>
std::string mp_bytes_result(const Bytes& in) {
  auto r = from_msgpack<T>(in);
  if (!r.ok()) return "error: " + r.error().message;
  std::string s = "ok";
  for (uint8_t x : r->b) s += " " + std::to_string(x);
  s += " |";
  for (uint8_t x : r->f) s += " " + std::to_string(x);
  return s;
}

TEST(CodecFastPaths, MsgpackByteRunsAgreeWithElementReads) {
  Bytes long_run = {0xdc, 0x17, 0x70};  // 6,000 elements, past one block of the run reader
  for (int i = 0; i < 6000; ++i) {
    if (i % 256 >= 128) long_run.push_back(0xcc);
    long_run.push_back(uint8_t(i % 256));
  }
  Bytes long_odd = long_run;
  long_odd[3 + 5000] = 0xd0;  // a signed 8-bit element in the middle
  const std::vector<Bytes> arrays = {
      B({0x90}), B({0x91, 0x00}), B({0x91, 0xcc, 0xff}), B({0x91, 0xcd, 0x00, 0xff}), B({0x91, 0xcd, 0x01, 0x00}),
      B({0x94, 0x01, 0x02, 0x03, 0x04}), B({0x94, 0x01, 0xcc, 0x80, 0x03, 0xd0, 0x04}), B({0x94, 0x01, 0x02, 0x03, 0xff}),
      B({0x94, 0x01, 0x02, 0x03, 0xc0}), B({0x94, 0x01, 0x02, 0x03, 0xca, 0, 0, 0, 0}), B({0x93, 0x01, 0x02, 0x03}),
      B({0x95, 0x01, 0x02, 0x03, 0x04, 0x05}), B({0x94, 0x01, 0x02, 0xcc}), B({0x94, 0x01, 0x02}), B({0x94}),
      B({0x92, 0x91, 0x01, 0x02}), B({0xdc, 0x00, 0x04, 1, 2, 3, 4}), B({0xdd, 0xff, 0xff, 0xff, 0xff, 1, 2}),
      B({0xc4, 0x04, 1, 2, 3, 4}), B({0xc4, 0x02, 1, 2}), B({0xc4, 0x05, 1, 2, 3, 4, 5}), B({0xa4, 'a', 'b', 'c', 'd'}),
      B({0x94, 0xcf, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0x02, 0x03}), long_run, long_odd,
      Bytes(long_run.begin(), long_run.end() - 1),
  };
  for (const Bytes& a : arrays) {
    for (const Bytes& in : {cat(B({0x81, 0xa1, 'b'}), a), cat(B({0x82, 0xa1, 'b', 0x90, 0xa1, 'f'}), a)}) {
      EXPECT_EQ(mp_bytes_result<ViaRuns>(in), mp_bytes_result<ViaElements>(in)) << codec_test::hex(in).substr(0, 80);
      if (in.size() >= 64) continue;
      for (size_t n = 0; n < in.size(); ++n) {
        const Bytes cut(in.begin(), in.begin() + ptrdiff_t(n));
        EXPECT_EQ(mp_bytes_result<ViaRuns>(cut), mp_bytes_result<ViaElements>(cut)) << codec_test::hex(cut);
      }
    }
  }
}

// Random arrays of bytes in every integer form a reader meets (the writer's two, and the
// wider or signed ones it never writes), long enough for the wide part of the run reader,
// against element-by-element reading: value, or the message.
struct RunsWide {
  std::vector<uint8_t> b;
  std::array<uint8_t, 40> f{};
};
constexpr auto vesk_codec_describe(Tag<RunsWide>) {
  return record<RunsWide>("R", field<&RunsWide::b, ByteVec>("b"), field<&RunsWide::f, vesk_codec::Bytes<40>>("f"));
}
struct ElementsWide {
  std::vector<uint8_t> b;
  std::array<uint8_t, 40> f{};
};
constexpr auto vesk_codec_describe(Tag<ElementsWide>) {
  return record<ElementsWide>("R", field<&ElementsWide::b, List<U8>>("b"), field<&ElementsWide::f, Array<U8, 40>>("f"));
}

TEST(CodecFastPaths, MsgpackWideByteRunsAgreeWithElementReads) {
  std::mt19937 rng(77);
  auto element = [&](Bytes& out, int odd_per_mille) {
    const uint8_t x = uint8_t(rng());
    if (int(rng() % 1000) < odd_per_mille) {
      switch (rng() % 6) {
        case 0: out.insert(out.end(), {0xcc, uint8_t(x & 0x7f)}); return;  // 0xcc with a small value
        case 1: out.insert(out.end(), {0xcd, 0x00, x}); return;
        case 2: out.insert(out.end(), {0xd0, uint8_t(x & 0x7f)}); return;
        case 3: out.push_back(0xc0); return;
        case 4: out.push_back(0xcc); return;  // a marker whose value is missing
        default: out.push_back(uint8_t(0xe0 | (x & 0x1f))); return;
      }
    }
    if (x >= 0x80) out.push_back(0xcc);
    out.push_back(x);
  };
  size_t runs = 0;
  for (int odd : {0, 2, 20, 200}) {
    for (int round = 0; round < 150; ++round) {
      const size_t n = rng() % 300;
      Bytes b = {0xdc, uint8_t(n >> 8), uint8_t(n)};
      // Runs of high values, to put pair boundaries anywhere in a 64-byte window.
      const bool high = round % 3 == 0;
      for (size_t i = 0; i < n; ++i) {
        if (high && rng() % 4) {
          b.insert(b.end(), {0xcc, uint8_t(0x80 | rng())});
        } else {
          element(b, odd);
        }
      }
      Bytes f = {0xdc, 0x00, 40};
      for (int i = 0; i < 40; ++i) element(f, odd / 4);
      const Bytes in = cat(cat(B({0x82, 0xa1, 'b'}), b), cat(B({0xa1, 'f'}), f));
      EXPECT_EQ(mp_bytes_result<RunsWide>(in), mp_bytes_result<ElementsWide>(in)) << codec_test::hex(in);
      // Cut anywhere: the wide part must stop short of the input's end.
      const size_t cut = rng() % (in.size() + 1);
      const Bytes part(in.begin(), in.begin() + ptrdiff_t(cut));
      EXPECT_EQ(mp_bytes_result<RunsWide>(part), mp_bytes_result<ElementsWide>(part)) << codec_test::hex(part);
      runs += 2;
    }
  }
  EXPECT_EQ(runs, 1200u);
}

}  // namespace
}  // namespace vesk_codec
