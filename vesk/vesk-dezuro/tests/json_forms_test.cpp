/*
 * Pins the JSON forms of blocks, shard lists and manifests. Writers are compared with hand-spelled
 * text byte for byte; readers are given that text, reordered and positional variants, and damaged
 * copies whose error message must start as expected. `arr32` and `filled` are counterparts: one
 * spells the 32 numbers that the other puts in a hash.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"

namespace vesk_dezuro {
namespace {

using test::text;
using vesk_core::Bytes;
using vesk_core::Hash32;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// "[v,v,...]" of 32 equal numbers, as the fixtures spell them.
std::string arr32(int v, int n = 32) {
  // A count other than 32 makes the wrong-length arrays of the refusal cases: `arr32(7, 3)` is
  // "[7,7,7]" and a count of 0 gives "[]".
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

Hash32 filled(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

// The numbers agree with each other: 4097 bytes in shards of 4096 need two data shards, and parity
// makes n = 3. The hashes are mere fill patterns, each different so that swapped members would
// show. `version` keeps its default of 1.
dezuro::FileBlock sample_block() {
  dezuro::FileBlock b;
  b.content_root = filled(1);
  b.shard_merkle_root = filled(2);
  b.k = 2;
  b.n = 3;
  b.len = 4097;
  b.shard_size = 4096;
  b.nonce = filled(3);
  b.producer = filled(4);
  return b;
}

// The same block as `sample_block()`, in the order of its descriptor; change the two together. The
// refusal cases below are cut from this text by searching for pieces of it.
const std::string kBlockText = "{\"version\":1,\"content_root\":" + arr32(1) + ",\"shard_merkle_root\":" + arr32(2) +
                               ",\"k\":2,\"n\":3,\"len\":4097,\"shard_size\":4096,\"nonce\":" + arr32(3) +
                               ",\"producer\":" + arr32(4) + "}";

TEST(JsonForms, FileBlockAndShardsWriteByteExact) {
  EXPECT_EQ(str(dezuro::file_block_to_json(sample_block())), kBlockText);
  // The cids are not hashes of the bytes. The JSON layer carries them as they are; matching them
  // against the bytes is left to `reassemble`.
  dezuro::Shard a, p;
  a.index = 0;
  a.cid = filled(9);
  a.bytes = {0, 255, 7};
  p.index = 1;
  p.is_parity = true;
  p.cid = filled(8);
  const dezuro::Shard both[] = {a, p};
  EXPECT_EQ(str(dezuro::shards_to_json(both)),
            "[{\"index\":0,\"is_parity\":false,\"cid\":" + arr32(9) + ",\"bytes\":[0,255,7]}," +
                "{\"index\":1,\"is_parity\":true,\"cid\":" + arr32(8) + ",\"bytes\":[]}]");
  // An empty list must give a bare pair of brackets, with no stray separator.
  EXPECT_EQ(str(dezuro::shards_to_json({})), "[]");
  auto back = dezuro::shards_from_json(dezuro::shards_to_json(both));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (std::vector<dezuro::Shard>{a, p}));
}

TEST(JsonForms, ManifestWritesByteExactAndRoundTrips) {
  sov::Manifest m;
  sov::VersionEntry e;
  e.name = "a/b";
  e.ver = {1, 2, 3};
  e.content = filled(5);
  e.producer = filled(6);
  e.ts = 1700000000;
  e.sig = filled(7);
  // `put` files the entry under its own name, which is why "a/b" appears twice in the expected
  // text: as map key and as member.
  m.put(e);
  const std::string want = "{\"entries\":{\"a/b\":{\"name\":\"a/b\",\"ver\":{\"major\":1,\"minor\":2,\"patch\":3},\"content\":" +
                           arr32(5) + ",\"producer\":" + arr32(6) + ",\"ts\":1700000000,\"sig\":" + arr32(7) + "}}}";
  EXPECT_EQ(str(sov::manifest_to_json(m)), want);
  EXPECT_EQ(str(sov::manifest_to_json(sov::Manifest{})), "{\"entries\":{}}");
  auto back = sov::manifest_from_json(text(want));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, m.entries);
  // Positional forms of the entry and its version, members in any order, unknown ones skipped.
  const std::string positional = "[{\"a/b\":[\"a/b\",[1,2,3]," + arr32(5) + "," + arr32(6) + ",1700000000," +
                                 arr32(7) + "]}]";
  // The outer array stands for the manifest and holds its single member. The map inside remains an
  // object even in this form, since its keys are data.
  back = sov::manifest_from_json(text(positional));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, m.entries);
  // The unknown members sit at two levels: "later" holds nested containers that must be skipped
  // whole, and "pre" lies inside the version, so skipping has to work in nested records too.
  const std::string shuffled = "{\"later\":[1,{\"x\":2}],\"entries\":{\"a/b\":{\"sig\":" + arr32(7) +
                               ",\"ts\":1700000000,\"producer\":" + arr32(6) + ",\"content\":" + arr32(5) +
                               ",\"ver\":{\"patch\":3,\"minor\":2,\"major\":1,\"pre\":\"x\"},\"name\":\"a/b\"}}}";
  back = sov::manifest_from_json(text(shuffled));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, m.entries);
}

TEST(JsonForms, FileBlockReaderAcceptsOtherOrdersAndPositional) {
  // Members run backwards here, with an unknown nested one in the middle. The positional text must
  // instead follow the descriptor's order exactly, as it has no names to go by.
  const std::string reordered = "{\"producer\":" + arr32(4) + ",\"nonce\":" + arr32(3) +
                                ",\"shard_size\":4096,\"len\":4097,\"n\":3,\"k\":2,\"extra\":{\"a\":[1]}," +
                                "\"shard_merkle_root\":" + arr32(2) + ",\"content_root\":" + arr32(1) + ",\"version\":1}";
  const std::string positional = "[1," + arr32(1) + "," + arr32(2) + ",2,3,4097,4096," + arr32(3) + "," + arr32(4) + "]";
  for (const std::string& t : {kBlockText, reordered, positional}) {
    auto b = dezuro::file_block_from_json(text(t));
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, sample_block());
  }
}

// Only the start of a message is compared, because the reader may add the position of the error
// after it.
struct Refusal {
  std::string input;
  std::string message_starts;
};

TEST(JsonForms, ReadersRefuseMissingRepeatedWrongLengthAndOutOfRange) {
  // Works on a copy and changes the first match only. `from` must occur in the text: otherwise
  // `find` returns npos and `std::string::replace` throws.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each case damages one thing. A hash of 31 numbers is reported by its length, while one of 33
  // fails as trailing characters, at the surplus number. The integers lie just outside their
  // types: 256 for 8 bits, 4294967296 (2^32) for 32 bits, -1 for an unsigned length. The array
  // "[1,...]" supplies two of nine members.
  const Refusal blocks[] = {
      {replace(kBlockText, "\"k\":2,", ""), "missing field `k`"},
      {replace(kBlockText, "\"k\":2,", "\"k\":2,\"k\":2,"), "duplicate field `k`"},
      {replace(kBlockText, arr32(3), arr32(3, 31)), "invalid length 31"},
      {replace(kBlockText, arr32(3), arr32(3, 33)), "trailing characters"},
      {replace(kBlockText, "\"version\":1", "\"version\":256"), "invalid value: integer `256`"},
      {replace(kBlockText, "\"k\":2", "\"k\":4294967296"), "invalid value: integer `4294967296`"},
      {replace(kBlockText, "\"len\":4097", "\"len\":-1"), "invalid value: integer `-1`"},
      {replace(kBlockText, arr32(1), replace(arr32(1), "1,", "256,")), "invalid value: integer `256`"},
      {"[1," + arr32(1) + "]", "invalid length 2"},
      {"\"x\"", "invalid type"},
      {kBlockText + "x", "trailing characters"},
  };
  for (const Refusal& r : blocks) {
    auto b = dezuro::file_block_from_json(text(r.input));
    ASSERT_FALSE(b.ok()) << r.input;
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(b.error().rfind(r.message_starts, 0), 0u) << b.error() << " <- " << r.input;
  }
  // One shard without list brackets; most cases add them around a damaged copy. The last passes it
  // bare, and is refused because the reader wants an array.
  const std::string shard = "{\"index\":0,\"is_parity\":false,\"cid\":" + arr32(9) + ",\"bytes\":[1]}";
  const Refusal shards[] = {
      {"[" + replace(shard, ",\"bytes\":[1]", "") + "]", "missing field `bytes`"},
      {"[" + replace(shard, "\"index\":0", "\"index\":0,\"index\":1") + "]", "duplicate field `index`"},
      {"[" + replace(shard, "[1]", "[1,256]") + "]", "invalid value: integer `256`"},
      {"[" + replace(shard, "false", "0") + "]", "invalid type"},
      {"[" + replace(shard, arr32(9), arr32(9, 0)) + "]", "invalid length 0"},
      {shard, "invalid type"},
  };
  for (const Refusal& r : shards) {
    auto s = dezuro::shards_from_json(text(r.input));
    ASSERT_FALSE(s.ok()) << r.input;
    EXPECT_EQ(s.error().rfind(r.message_starts, 0), 0u) << s.error();
  }
  // In the second case `ver` is reported because it follows `name` in the descriptor. In the
  // third, the version array has two of its three numbers. The last shows that an empty array does
  // not pass for an empty map.
  const Refusal manifests[] = {
      {"{}", "missing field `entries`"},
      {"{\"entries\":{\"a\":{\"name\":\"a\"}}}", "missing field `ver`"},
      {"{\"entries\":{\"a\":[\"a\",[1,2]]}}", "invalid length 2"},
      {"{\"entries\":{},\"entries\":{}}", "duplicate field `entries`"},
      {"{\"entries\":[]}", "invalid type"},
  };
  for (const Refusal& r : manifests) {
    auto m = sov::manifest_from_json(text(r.input));
    ASSERT_FALSE(m.ok()) << r.input;
    EXPECT_EQ(m.error().rfind(r.message_starts, 0), 0u) << m.error();
  }
}

}  // namespace
}  // namespace vesk_dezuro
