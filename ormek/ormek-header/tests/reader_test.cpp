// The header's readers (JSON, MessagePack) on the cases that are particular to the header:
// defaults, short and long positional forms, duplicates, scheme names.
#include <gtest/gtest.h>

#include "ormek_header/header_codec.hpp"
#include "sample.hpp"

using namespace ormek_header;
using sample::str;

namespace {

// The header's JSON text with member `name` replaced by `replacement` (empty: removed).
std::string with_member(const std::string& json, const std::string& name, const std::string& replacement) {
  // The first `"name":` in the text is the one taken, so a nested member of the same name standing
  // earlier would be changed instead.
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_NE(at, std::string::npos) << name;
  // The value ends at the first comma or closing bracket at depth 0; those inside nested lists and
  // objects are passed over. Quotes get no special treatment, so a string value must hold no
  // commas or brackets.
  size_t end = at + key.size();
  int depth = 0;
  for (; end < json.size(); ++end) {
    char c = json[end];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  std::string out = json.substr(0, at);
  if (replacement.empty()) {
    // One comma has to leave with the member. From {"a":1,"b":2}, removing a drops the comma after
    // it and gives {"b":2}; removing b, the last member, drops the comma before it and gives
    // {"a":1}.
    if (json[end] == ',') ++end;
    else if (!out.empty() && out.back() == ',') out.pop_back();
  } else {
    // The replacement goes in as raw text, so it may carry a further member after a comma; the
    // duplicate field case is made that way.
    out += key + replacement;
  }
  return out + json.substr(end);
}

// Folds both outcomes into one string, so a case table can state success and failure in the same
// column.
std::string json_error(const std::string& text) {
  auto r = header_json::read_document(vesk_core::as_bytes(text));
  return r.ok() ? "ok" : r.error().message;
}

// The positional JSON form with the first n elements of the header.
std::string positional_json(const OrmekBlockHeaderV0& h, size_t n) {
  // Positional MessagePack -> element texts is overkill; build from the object text by
  // taking member values in order.
  const std::string obj = str(h.json_text());
  std::string out = "[";
  // Starting at 1 skips the opening brace. Each turn finds the next `":`, copies the value behind
  // it and resumes past the comma that ended it, so keys inside a nested object are never taken
  // for members.
  size_t pos = 1, count = 0;
  while (count < n && pos < obj.size() - 1) {
    size_t colon = obj.find("\":", pos) + 2;
    int depth = 0;
    size_t end = colon;
    for (; end < obj.size(); ++end) {
      char c = obj[end];
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth-- == 0) break;
      if (c == ',' && depth == 0) break;
    }
    if (count) out += ",";
    out += obj.substr(colon, end - colon);
    ++count;
    pos = end + 1;
  }
  return out + "]";
}

}  // namespace

TEST(HeaderJsonReader, ObjectForm) {
  const auto h = sample::header();
  const std::string json = str(h.json_text());
  std::string lean = json;
  for (const char* f : {"merge_parents", "tx_count", "topology_commitment", "shielded_pool_root", "extensions"})
    lean = with_member(lean, f, "");
  auto r = header_json::read_document(vesk_core::as_bytes(lean));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->merge_parents.empty());
  // The sample holds a count of 3 and a pool root, so 0 here and no root below can come only from
  // the defaults.
  EXPECT_EQ(r->tx_count, 0u);
  EXPECT_FALSE(r->shielded_pool_root);
  EXPECT_TRUE(r->extensions.empty());

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // Several cases sit one step outside what fits: 65536 for a u16, 7 and 9 elements for an array
  // of 8. Too few elements give a length error, but one too many gives "trailing characters",
  // since reading stops after the eighth and finds more text where the bracket belongs.
  const Case cases[] = {
      {with_member(json, "version", ""), "missing field `version`"},
      {"{}", "missing field `version`"},
      {with_member(json, "topology_commitment", "null,\"topology_commitment\": null"),
       "duplicate field `topology_commitment`"},
      {with_member(json, "tx_count", "null"), "invalid type: null, expected u32"},
      {with_member(json, "version", "65536"), "invalid value: integer `65536`, expected u16"},
      {with_member(json, "version", "-1"), "invalid value: integer `-1`, expected u16"},
      {with_member(json, "height", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with_member(json, "network_id", "[1,2,3,4,5,6,7]"), "invalid length 7, expected an array of length 8"},
      {with_member(json, "network_id", "[1,2,3,4,5,6,7,8,9]"), "trailing characters"},
      {with_member(json, "network_id", "\"ormek-g3\""), "invalid type: string \"ormek-g3\", expected an array of length 8"},
      {with_member(json, "sig_scheme", "\"ed25519hot\""),
       "unknown variant `ed25519hot`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, `HybridSqiEd25519`"},
      {with_member(json, "sig_scheme", "2"), "expected value"},
      {with_member(json, "veskc_artifact_proof", "[[" + std::string(63, '0').replace(0, 63, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "],[],[]]"),
       "invalid length 3, expected struct ProofBundle with 4 elements"},
      {"[1]", "invalid length 1, expected struct OrmekBlockHeaderV0 with 24 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct OrmekBlockHeaderV0"},
  };
  for (const auto& c : cases) {
    const std::string got = json_error(c.text);
    // The table holds only the start of each message, because the reader appends the position in
    // the text; the check below asks for that part.
    EXPECT_EQ(got.substr(0, c.error_prefix.size()), c.error_prefix) << c.text.substr(0, 80);
    if (got != "ok") {
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }

  // Same values: the scheme as a one-entry object, shuffled and unknown members.
  auto alt = with_member(json, "sig_scheme", "{\"Ed25519Hot\":null}");
  // The unknown name `note` stands twice with different values: repeating a name is an error only
  // for the header's own fields. substr(1) drops the old opening brace.
  alt = "{\"note\":{\"a\":[1,{\"b\":null}]},\"note\":7," + alt.substr(1);
  auto r2 = header_json::read_document(vesk_core::as_bytes(alt));
  ASSERT_TRUE(r2.ok()) << r2.error().message;
  EXPECT_EQ(*r2, h);
  auto ext = header_json::read_document(vesk_core::as_bytes(with_member(json, "extensions", "[[7,[1,2]]]")));
  ASSERT_TRUE(ext.ok()) << ext.error().message;
  ASSERT_EQ(ext->extensions.size(), 1u);
  EXPECT_EQ(ext->extensions[0], (HeaderExtension{7, {1, 2}}));
}

TEST(HeaderJsonReader, PositionalLengths) {
  auto h = sample::header();
  // With the root gone, the last three elements all hold their defaults, so leaving them out loses
  // nothing.
  h.shielded_pool_root.reset();
  // The length in the message is the index of the first missing element that has no default. With
  // 4 elements, index 4 is defaulted and index 5 is reported; 16 leads to 17 likewise, while index
  // 20 is itself required.
  const struct {
    size_t n;
    std::string want;
  } cases[] = {
      {4, "invalid length 5, expected struct OrmekBlockHeaderV0 with 24 elements"},
      {16, "invalid length 17, expected struct OrmekBlockHeaderV0 with 24 elements"},
      {20, "invalid length 20, expected struct OrmekBlockHeaderV0 with 24 elements"},
      {21, "ok"},
      {24, "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = json_error(positional_json(h, c.n));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.n;
  }
  auto r = header_json::read_document(vesk_core::as_bytes(positional_json(h, 21)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, h);
  std::string p25 = positional_json(h, 24);
  // Turns the closing bracket into a comma to make room for a 25th element.
  p25.back() = ',';
  p25 += "0]";
  EXPECT_EQ(json_error(p25).substr(0, 19), "trailing characters");
}

TEST(HeaderMsgpackReader, LengthsAndKeys) {
  auto h = sample::header();
  h.shielded_pool_root.reset();
  // With 24 elements the count no longer fits the one-byte array header, so the text starts 0xdc
  // and a 16-bit big-endian count, whose low byte is at index 2.
  const auto pos = vesk_codec::to_msgpack(h, vesk_codec::Form::Positional);
  // Positional arrays of other lengths, built by rewriting the array header and cutting
  // the trailing elements (the last three are 0xc0 0xc0 0x90).
  auto read = [](const vesk_core::Bytes& b) {
    auto r = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(b);
    return r.ok() ? std::string("ok") : r.error().message;
  };
  auto p21 = pos;
  p21.resize(p21.size() - 3);
  p21[2] = 21;
  EXPECT_EQ(read(p21), "ok");
  auto p25 = pos;
  p25[2] = 25;
  // One more element, the integer 0, so that the bytes agree with the count of 25 and only the
  // length is wrong.
  p25.push_back(0x00);
  EXPECT_EQ(read(p25), "array had incorrect length, expected 24");
  // A one-byte header for 4 elements, then version 0, the eight network bytes, height 7 and a
  // parent hash as an array of 32 (0x20) zeros.
  const vesk_core::Bytes four = {0x94, 0x00, 0x98, 111, 114, 109, 101, 107, 45, 103, 51, 0x07,
                                 0xdc, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read(four), "invalid length 5, expected struct OrmekBlockHeaderV0 with 24 elements");
  // A bin reads as a sequence of byte values, which never makes a header.
  EXPECT_EQ(read({0xc4, 0x01, 0x00}), "invalid length 1, expected struct OrmekBlockHeaderV0 with 24 elements");
  // 0x80 is an empty map, the counterpart of `{}` in JSON.
  EXPECT_EQ(read({0x80}), "missing field `version`");

  // Named form: integer key 2 is height; unknown keys are skipped with nested values.
  auto named = vesk_codec::to_msgpack(h, vesk_codec::Form::Named);
  auto alt = named;
  alt[2] = 26;  // two more entries at the end
  // Integer key 30, past the 24 fields, with the value [{"a":[]}], then the key "nope" with nil.
  // The reader must step over the whole nested value to find the next key.
  const uint8_t extra[] = {0x1e, 0x91, 0x81, 0xa1, 'a', 0x90, 0xa4, 'n', 'o', 'p', 'e', 0xc0};
  alt.insert(alt.end(), extra, extra + sizeof extra);
  auto r = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(alt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, h);
  // A key given twice, even with an equal value; an integer beyond the field's width.
  auto dup = named;
  dup[2] = 25;
  const uint8_t again[] = {0xa7, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x00};
  dup.insert(dup.end(), again, again + sizeof again);
  EXPECT_EQ(read(dup), "duplicate field `version`");
  auto wide = named;
  // Three bytes of map header, the 0xa7 marker and seven letters put the value at index 11.
  ASSERT_EQ(wide[11], 0x00);  // the version value after 0xa7 "version"
  // 0xce announces a 32-bit big-endian integer; 00 01 00 00 after it is 65536, one more than a u16
  // holds.
  wide[11] = 0xce;
  const uint8_t v65536[] = {0x00, 0x01, 0x00, 0x00};
  wide.insert(wide.begin() + 12, v65536, v65536 + 4);
  EXPECT_EQ(read(wide), "invalid value: integer `65536`, expected u16");

  // sig_scheme by index 2.
  const auto scheme_key = vesk_core::to_bytes("\xaasig_scheme\xaa" "Ed25519Hot");
  auto it = std::search(named.begin(), named.end(), scheme_key.begin(), scheme_key.end());
  ASSERT_NE(it, named.end());
  // Keeps everything up to and including the key (marker plus 10 letters, 11 bytes), puts the
  // integer 2 in place of the name, and resumes after the old value. JSON, by contrast, refuses a
  // bare 2 here.
  auto by_index = vesk_core::Bytes(named.begin(), it + 11);
  by_index.push_back(0x02);
  by_index.insert(by_index.end(), it + std::ptrdiff_t(scheme_key.size()), named.end());
  auto ri = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(by_index);
  ASSERT_TRUE(ri.ok()) << ri.error().message;
  EXPECT_EQ(ri->sig_scheme, SigScheme::Ed25519Hot);
}
