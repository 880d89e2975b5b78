// The fast paths of JSON reading against the general paths they stand in for, on the same
// bytes: internally tagged records read straight from the text when the tag comes first
// (against their buffered reading), and byte arrays read in runs (against element-by-element
// reading). Results must be identical: the value, or the message, path, category and
// position of the failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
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
template <int N>
struct Deep {
  using C = List<typename Deep<N - 1>::C>;
  using V = std::vector<typename Deep<N - 1>::V>;
};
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

}  // namespace
}  // namespace vesk_codec
