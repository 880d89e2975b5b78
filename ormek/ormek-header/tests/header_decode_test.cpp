// Whole-document header decoding from JSON text and the JSON backfill answer.
#include <gtest/gtest.h>

#include "ormek_header/header_decode.hpp"
#include "ormek_header/header_value.hpp"
#include "sample.hpp"

using ormek_header::decode_backfill_resp_json_bytes;
using ormek_header::decode_header_json_bytes;
using ormek_header::decode_header_json_text;
using vesk_codec::JsonValue;

namespace {

// Gives a view into the string, so the string has to live until decoding is done. A temporary
// built inside the same call expression lasts long enough.
vesk_core::ByteSpan span(const std::string& s) { return vesk_codec::as_span(s); }

// The message without its " at line L column C" place.
std::string failure(const std::string& text) {
  // Feeds the same text to the byte and the text entry points and expects the same outcome and the
  // same message, so each case below tests both.
  auto r = decode_header_json_bytes(span(text));
  auto t = decode_header_json_text(text);
  EXPECT_EQ(r.ok(), t.ok()) << text.substr(0, 80);
  if (r.ok()) return "decoded";
  if (!t.ok()) {
    EXPECT_EQ(r.error().message, t.error().message);
  }
  std::string m = r.error().message;
  // Searches from the end, because the message may quote input that contains the same words. A
  // message without a place is returned whole.
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

std::string sample_text() { return sample::read_text("sample_header.json"); }

// The sample text with member `name`'s value replaced by `value` (the member must exist).
std::string with_member(const std::string& name, const std::string& value) {
  std::string t = sample_text();
  // Quotes and colon are part of the search, so a name cannot match inside a longer one. This
  // relies on the sample having no space before the colon.
  std::string key = "\"" + name + "\":";
  size_t at = t.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  size_t v = at + key.size();
  // The value ends at the comma or brace that closes it at depth 0.
  int depth = 0;
  // Finds the end by counting brackets. In `[1,2],"b"` the depth is 1 at the inner comma, back to
  // 0 after the bracket, and the scan stops at the second comma. Strings are not tracked, so
  // values in the sample must not hold brackets or commas inside quotes.
  size_t e = v;
  for (; e < t.size(); ++e) {
    char c = t[e];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the enclosing object, which is how the last member
      // ends.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  // The rest starts with the comma or brace that ended the old value, so the document stays well
  // formed around the new one.
  return t.substr(0, v) + value + t.substr(e);
}

// A depth of 3 gives [[[]]].
std::string nested_arrays(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

}  // namespace

TEST(HeaderJsonText, SampleDecodesWithWhitespaceAround) {
  auto r = decode_header_json_bytes(span(" \n\t" + sample_text() + "\r\n "));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, sample::header());
  // Blanks may follow the document, anything else may not.
  EXPECT_EQ(failure(sample_text() + " x"), "trailing characters");
  EXPECT_EQ(failure(""), "EOF while parsing a value");
  EXPECT_EQ(failure("\"h\""), "invalid type: string \"h\", expected struct OrmekBlockHeaderV0");
  EXPECT_EQ(failure("true"), "invalid type: boolean `true`, expected struct OrmekBlockHeaderV0");
  EXPECT_EQ(failure("null"), "invalid type: null, expected struct OrmekBlockHeaderV0");
}

TEST(HeaderJsonText, Integers) {
  struct Case {
    const char* member;
    const char* value;
    const char* want;
  };
  // A fraction or an exponent makes a number floating point even when its value is whole. 2^64 no
  // longer fits a u64, so it is reported as a rounded float, while 2^64 - 1 decodes. -1 stays an
  // integer that is out of range, but -0 turns into the float -0.0.
  const Case cases[] = {
      {"height", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"height", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"height", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"height", "-1", "invalid value: integer `-1`, expected u64"},
      {"height", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"height", "01", "invalid number"},
      {"height", "18446744073709551615", "decoded"},
      {"version", "65536", "invalid value: integer `65536`, expected u16"},
      {"version", "\"0\"", "invalid type: string \"0\", expected u16"},
      {"tx_count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"tx_count", "null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(with_member(c.member, c.value)), c.want) << c.member << " " << c.value;
}

TEST(HeaderJsonText, FieldForms) {
  struct Case {
    const char* member;
    std::string value;
    const char* want;
  };
  // Too few elements are reported as a length, but a ninth element is met where the closing
  // bracket should be and gives "trailing characters". The empty nonce decodes because its length
  // is a matter for precheck, not for decoding. Unit variants are accepted as a string or as an
  // object with a null value.
  const Case cases[] = {
      {"network_id", "\"ormek-g3\"", "invalid type: string \"ormek-g3\", expected an array of length 8"},
      {"network_id", "[1,2,3,4,5,6,7]", "invalid length 7, expected an array of length 8"},
      {"network_id", "[1,2,3,4,5,6,7,8,9]", "trailing characters"},
      {"nonce_sqisign", "[]", "decoded"},
      {"nonce_sqisign", "\"00\"", "invalid type: string \"00\", expected a sequence"},
      {"merge_parents", "null", "invalid type: null, expected a sequence"},
      {"topology_commitment", "null", "decoded"},
      {"topology_commitment", "nul", "expected ident"},
      {"sig_scheme", "\"Ed25519Hot\"", "decoded"},
      {"sig_scheme", "{\"Ed25519Hot\":null}", "decoded"},
      {"sig_scheme", "2", "expected value"},
      {"sig_scheme", "null", "expected value"},
      {"sig_scheme", "{\"Ed25519Hot\":0}", "invalid type: integer `0`, expected unit"},
      {"sig_scheme", "\"ed25519hot\"",
       "unknown variant `ed25519hot`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, `HybridSqiEd25519`"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(with_member(c.member, c.value)), c.want) << c.member << " " << c.value;
}

TEST(HeaderJsonText, KeysDuplicatesAndSyntax) {
  std::string t = sample_text();
  // A key with escapes names the same field.
  std::string escaped = with_member("height", "7");
  escaped.replace(escaped.find("\"height\""), 8, "\"h\\u0065ight\"");
  EXPECT_EQ(failure(escaped), "decoded");
  // A repeated field fails before its value is read, even a malformed one.
  EXPECT_EQ(failure("{\"height\":1," + t.substr(1)), "duplicate field `height`");
  EXPECT_EQ(failure(t.substr(0, t.size() - 1) + ",\"height\":[}"), "duplicate field `height`");
  EXPECT_EQ(failure(t.substr(0, t.size() - 1) + ",}"), "trailing comma");
  // The text key "3" is an unknown name, never position 3.
  EXPECT_EQ(failure(t.substr(0, t.size() - 1) + ",\"3\":[1]}"), "decoded");
  // Unknown values: any depth, outside the nesting budget; malformed ones fail.
  EXPECT_EQ(failure("{\"x\":" + nested_arrays(200) + "," + t.substr(1)), "decoded");
  // Skipping an unknown value must cope with 100000 levels, so its cost in stack space cannot grow
  // with every level.
  EXPECT_EQ(failure("{\"x\":" + nested_arrays(100000) + "," + t.substr(1)), "decoded");
  EXPECT_EQ(failure("{\"x\":[1,}," + t.substr(1)), "expected value");
  // Raw bytes: a key that is not UTF-8 fails, such bytes under an unknown key do not.
  std::string bad_key = "{\"\xff\":1," + t.substr(1);
  // Calls the byte entry point directly, since failure() would also demand the same answer from
  // the text one.
  auto r = decode_header_json_bytes(span(bad_key));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("invalid unicode code point"), std::string::npos) << r.error().message;
  EXPECT_EQ(failure("{\"x\":\"\xff\xfe\"," + t.substr(1)), "decoded");
}

TEST(HeaderJsonText, PositionalLengths) {
  // Parses the sample without the header type, so its values can be picked by name and laid out as
  // an array.
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(sample_text());
  ASSERT_TRUE(v.ok());
  // The position in this table is the position in the array form, so the order matters. The first
  // 22 names match the legacy page layout.
  static const char* const kOrder[] = {
      "version", "network_id", "height", "parent_hash", "merge_parents", "timestamp_ms", "nonce_sqisign",
      "vdf_input", "vdf_proof", "difficulty", "wallet_state_root", "dex_state_root", "event_log_root",
      "contract_state_root", "state_transition_proof", "txs_merkle_root", "tx_count", "veskc_artifact_proof",
      "sig_scheme", "producer", "producer_sig", "topology_commitment", "shielded_pool_root", "extensions"};
  auto positional = [&](size_t n) {
    JsonValue a = JsonValue::array();
    // Elements beyond the 24 known members are filled with null, to build an array that is too
    // long.
    for (size_t i = 0; i < n; ++i) a.items.push_back(i < 24 ? v->members[kOrder[i]] : JsonValue::null());
    return vesk_codec::to_json_string<vesk_codec::GenericJson>(a);
  };
  const std::string head = "struct OrmekBlockHeaderV0 with 24 elements";
  // The reported length is one more than the number of elements given: 5 for 4 and 17 for 16.
  EXPECT_EQ(failure(positional(4)), "invalid length 5, expected " + head);
  EXPECT_EQ(failure(positional(16)), "invalid length 17, expected " + head);
  // 21 elements reach up to producer_sig; the last three members may be missing and are then left
  // absent or empty.
  EXPECT_EQ(failure(positional(21)), "decoded");
  EXPECT_EQ(failure(positional(24)), "decoded");
  EXPECT_EQ(failure(positional(25)), "trailing characters");
  auto r = decode_header_json_text(positional(21));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->topology_commitment.has_value());
  EXPECT_FALSE(r->shielded_pool_root.has_value());
}

TEST(BackfillRespJson, EntriesAreKeptAsValues) {
  const std::string h = sample_text();
  // The entries have mixed types and one height is 2^64 + 1. None of that may fail here, because
  // entries are kept as plain JSON values and not read as headers.
  std::string doc = R"({"more":{"x":[[[]]]},"blocks":[5,"s",null,{"height":18446744073709551617,"header":)" + h +
                    "}]}";
  auto r = decode_backfill_resp_json_bytes(span(doc));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->blocks.size(), 4u);
  EXPECT_EQ(r->blocks[0].text, "5");
  EXPECT_EQ(r->blocks[1].kind, JsonValue::Kind::String);
  EXPECT_EQ(r->blocks[2].kind, JsonValue::Kind::Null);
  // Numbers keep their exact text, beyond 2^64 too.
  EXPECT_EQ(r->blocks[3].members.at("height").text, "18446744073709551617");
  // Only now is a header read out of an entry, from the stored value instead of the original text.
  auto header = ormek_header::header_value::deserialize_header(r->blocks[3].members.at("header"));
  ASSERT_TRUE(header.ok()) << header.error().message;
  EXPECT_EQ(*header, sample::header());

  struct Case {
    std::string text;
    const char* want;  // "decoded" or the start of the message
  };
  // The document may be an object or a one-element array, so [[1,2]] means blocks with two
  // entries. The repeated `blocks` is refused before its unfinished value is looked at. With the
  // two outer levels, 126 nested arrays reach 128 and fail, while 125 reach exactly 127.
  const Case cases[] = {
      {R"({"blocks":[]})", "decoded"},
      {R"([[1,2]])", "decoded"},
      {R"({"blocks":null})", "invalid type: null, expected a sequence"},
      {R"({"other":1})", "missing field `blocks`"},
      {R"({"blocks":[],"blocks":[)", "duplicate field `blocks`"},
      {R"([])", "invalid length 0, expected struct BackfillResp with 1 element"},
      {R"([[],1])", "trailing characters"},
      {R"({"blocks":[]} x)", "trailing characters"},
      {R"(7)", "invalid type: integer `7`, expected struct BackfillResp"},
      {"", "EOF while parsing a value"},
      // The object and `blocks` take two of the 127 levels.
      {R"({"blocks":[)" + nested_arrays(126) + "]}", "recursion limit exceeded"},
      {R"({"blocks":[)" + nested_arrays(125) + "]}", "decoded"},
  };
  for (const auto& c : cases) {
    auto d = decode_backfill_resp_json_bytes(span(c.text));
    std::string got = d.ok() ? "decoded" : d.error().message;
    // Messages keep their place here, so only as many characters as the expected text has are
    // compared.
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.text.substr(0, 60) << " -> " << got;
  }
}
