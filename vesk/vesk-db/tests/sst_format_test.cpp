// Table format: byte-exact writer output, bloom sizing, builder/writer identity, the
// reader's version handling and error texts, streams.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>

#include "test_util.hpp"
#include "vesk_db/block.hpp"
#include "vesk_db/cache.hpp"
#include "vesk_db/ingest.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::TempDir;

// Streams the pairs through FileSstWriter in the order given. finish() returns two paths, the file
// it wrote and the final name, and the rename here puts the table in place; until then nothing is
// expected at final_path. The checks are EXPECT because a gtest ASSERT needs a function that
// returns void.
std::filesystem::path write_table(const std::filesystem::path& final_path,
                                   const std::vector<std::pair<Bytes, Bytes>>& pairs, uint64_t expected) {
  auto w = FileSstWriter::create(final_path, expected);
  EXPECT_TRUE(w.ok()) << w.error();
  for (const auto& [k, v] : pairs) EXPECT_TRUE(w->add(k, v).ok());
  auto fin = w->finish();
  EXPECT_TRUE(fin.ok()) << fin.error();
  std::filesystem::rename(fin->first, fin->second);
  return fin->second;
}

// Fixed-width little-endian fields for building expected files by hand: le32(7) is the bytes 07 00
// 00 00.
Bytes le32(uint32_t v) { Bytes b(4); vesk_core::store_le32(b.data(), v); return b; }
Bytes le64(uint64_t v) { Bytes b(8); vesk_core::store_le64(b.data(), v); return b; }
// Joins parts into one byte string. A braced part such as {3, 0} is a list of two bytes, 03 and
// 00, while Bytes(24, 0) in parentheses is 24 zero bytes; mixing up the two forms changes the
// expected file.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BloomShape, SizesFromExpectedKeys) {
  // 1000 keys give 150 words of 64 bits, 9600 bits or 9.6 per key. The tables for 0, 1 and 16 keys
  // all get 3 words, so even an empty table carries a 24-byte filter.
  struct Case { uint64_t keys, words, k; } cases[] = {{0, 3, 7}, {1, 3, 7}, {16, 3, 7}, {1000, 150, 7}};
  for (const auto& c : cases) {
    auto s = bloom_shape(c.keys);
    EXPECT_EQ(s.words, c.words) << c.keys;
    EXPECT_EQ(s.k, c.k) << c.keys;
  }
}

TEST(SstWriter, EmptyTableIs74Bytes) {
  TempDir d;
  // Header: marker 4, version 2, entry count 8, k 4, filter length 4, filter 24, body length 8,
  // which makes 54. Body: block count 4, then a 16-byte footer of index offset 8, index length 4
  // and marker 4, which makes 20. Together 74.
  auto p = write_table(d / "vesk_L00_0000000000000001.sst", {}, 0);
  Bytes expect = cat({B("VKDB"), {3, 0}, le64(0), le32(7), le32(24), Bytes(24, 0), le64(20),
                      le32(0), le64(0), le32(4), B("VKLB")});
  EXPECT_EQ(test::read_all(p), expect);
  EXPECT_EQ(expect.size(), 74u);
  // The writer's temporary name must be gone once write_table has renamed the file.
  EXPECT_FALSE(std::filesystem::exists(sst_tmp_path(p)));
}

// The same 54 header bytes plus a body of 56: a stored block of 15, an index of 25 and the footer
// of 16.
TEST(SstWriter, OnePairTableIs110Bytes) {
  TempDir d;
  auto p = write_table(d / "t.sst", {{B("a"), B("1")}}, 1);
  Bytes file = test::read_all(p);
  ASSERT_EQ(file.size(), 110u);
  // Bloom bits computed independently of the writer's code path.
  auto shape = bloom_shape(1);
  // The filter must start zeroed, because bloom_add only adds the bits of one key to it.
  std::vector<uint64_t> words(shape.words, 0);
  bloom_add(words, shape.k, BloomProbe::of(B("a")));
  Bytes bloom;
  for (auto w : words) vesk_core::append(bloom, le64(w));
  // A block entry is key length, value length, key, value: 4 + 4 + 1 + 1 = 10 bytes.
  Bytes block = cat({le32(1), le32(1), B("a"), B("1")});
  // The stored form is the raw length 10, then an LZ4 block. Its token 0xA0 has 10 in the high
  // half, meaning ten literal bytes and no match, so the raw bytes follow unchanged: 4 + 1 + 10 =
  // 15.
  Bytes stored = cat({le32(10), {0xA0}, block});
  // One block, then its entry: length and bytes of the block's last key, offset 0 in the body,
  // stored length 15, raw length 10. That is 4 + 4 + 1 + 8 + 4 + 4 = 25 bytes.
  Bytes index = cat({le32(1), le32(1), B("a"), le64(0), le32(15), le32(10)});
  Bytes expect = cat({B("VKDB"), {3, 0}, le64(1), le32(7), le32(24), bloom, le64(56), stored, index, le64(15),
                      le32(25), B("VKLB")});
  EXPECT_EQ(file, expect);
  // liblz4 itself agrees on the stored block.
  auto z = lz4_compress_prepended(block);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, stored);
}

TEST(SstWriter, BlockCutsAtTarget) {
  TempDir d;
  // Two entries of 2048 bytes each (8 + 4 + 2036) fill exactly 4096: the block is cut.
  Bytes big(2036, 'x');
  auto p = write_table(d / "t.sst", {{B("k001"), big}, {B("k002"), big}, {B("k003"), B("v")}}, 3);
  auto r = SstReader::open(p);
  ASSERT_TRUE(r.ok());
  auto idx = (*r)->index();
  ASSERT_TRUE(idx.ok());
  // Two blocks -> one group; the second block holds only k003.
  auto s = (*r)->stream();
  ASSERT_TRUE(s.ok());
  int n = 0;
  while (true) {
    auto x = s->next_pair();
    ASSERT_TRUE(x.ok());
    if (!*x) break;
    ++n;
  }
  EXPECT_EQ(n, 3);
  Bytes file = test::read_all(p);
  // index block count sits at data_start + index_offset
  uint64_t data_start = 30 + 24;
  // The body length is the last header field, so it sits in the 8 bytes just before the data, at
  // 46.
  uint64_t body_len = vesk_core::load_le64(file.data() + 54 - 8);
  // The footer is the last 16 bytes of the body and begins with the index offset, which counts
  // from the start of the data.
  uint64_t index_offset = vesk_core::load_le64(file.data() + data_start + body_len - 16);
  // Two blocks show that reaching 4096 exactly is enough for a cut. If the cut needed more than
  // 4096, k003 would join the first block (4096 + 13 = 4109 bytes) and the count would be 1.
  EXPECT_EQ(vesk_core::load_le32(file.data() + data_start + index_offset), 2u);
}

TEST(SstBuilder, EmptyBodyAnd20Bytes) {
  block::SstBuilder b;
  auto body = b.finish();
  ASSERT_TRUE(body.ok());
  // With no entries there is no block at all, only an index with count 0 and the footer pointing
  // at offset 0; these are the same 20 bytes that end the empty table above.
  EXPECT_EQ(*body, cat({le32(0), le64(0), le32(4), B("VKLB")}));
}

TEST(SstBuilder, BodyEqualsWriterBody) {
  TempDir d;
  std::mt19937_64 rng(7);
  // The sizes cover a single block, many small entries and values up to 9000 bytes, which outgrow
  // the 4096-byte block target on their own. The fixed seed repeats the same data on each run.
  struct Case { size_t n; size_t max_value; } cases[] = {{1, 10}, {300, 100}, {50, 9000}, {2000, 40}};
  for (const auto& c : cases) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (size_t i = 0; i < c.n; ++i) {
      char key[32];
      // Zero padding keeps the order of creation equal to key order; without it "key10" would sort
      // before "key2".
      std::snprintf(key, sizeof key, "key%08zu", i);
      Bytes v(rng() % (c.max_value + 1));
      // Four different letters only, so that the values compress and the LZ4 output is compared
      // too, not just literal copies.
      for (auto& x : v) x = uint8_t(rng() % 4 + 'a');
      pairs.emplace_back(B(key), v);
    }
    auto p = write_table(d / ("t" + std::to_string(c.n) + ".sst"), pairs, pairs.size());
    Bytes file = test::read_all(p);
    auto image = ingest::build_sorted_sst_bytes(pairs);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(*image, file) << c.n;  // same header, bloom and body
  }
}

TEST(BlockReader, LookupInBlockEdges) {
  // Three entries: an empty key with value "e", then "a" with "xy", then one that claims a 5-byte
  // key and a 5-byte value although a single byte is left.
  Bytes block = cat({le32(0), le32(1), B("e"), le32(1), le32(2), B("a"), B("xy"), le32(5), le32(5), B("b")});
  EXPECT_EQ(block::BlockSstReader::lookup_in_block(block, {}), B("e"));
  EXPECT_EQ(block::BlockSstReader::lookup_in_block(block, B("a")), B("xy"));
  EXPECT_FALSE(block::BlockSstReader::lookup_in_block(block, B("b")));  // cut short
  // Seven bytes cannot hold the two length fields of an entry, which take 8. The zeros must not be
  // taken for an empty key with an empty value.
  EXPECT_FALSE(block::BlockSstReader::lookup_in_block(Bytes(7, 0), B("")));
}

// One hand-made file. The name is also its file name, and the checks after the loop reopen some
// files by it, so renaming a case means changing those too.
struct CraftCase {
  const char* name;
  Bytes bytes;
  std::string error;  // empty: opens
};

TEST(SstReader, CraftedVersions) {
  TempDir d;
  Bytes empty_v3 = cat({B("VKDB"), {3, 0}, le64(0), le32(7), le32(24), Bytes(24, 0), le64(20), le32(0), le64(0),
                        le32(4), B("VKLB")});
  Bytes v301 = empty_v3;
  // Byte 5 follows the version byte. The file must still open and report version 3; reading both
  // bytes as one little-endian number would give 259.
  v301[5] = 1;
  Bytes v0 = empty_v3;
  v0[4] = 0;
  Bytes v4 = empty_v3;
  v4[4] = 4;
  // The header declares a 20-byte body, and bytes after it must not stop the table from opening.
  Bytes trailing = cat({empty_v3, B("junk after the body")});
  // The short files each end inside a different part: before the filter fields, after 10 of 24
  // filter bytes, and before a body declared as 100 bytes. An empty file and one without the VKDB
  // marker are no errors: they open as tables in which "a" is absent.
  std::vector<CraftCase> cases = {
      {"zero", {}, ""},
      {"empty_v3", empty_v3, ""},
      {"v3_01", v301, ""},
      {"trailing", trailing, ""},
      {"v0", v0, "unsupported SST version 0 (supported: 1-3)"},
      {"v4", v4, "unsupported SST version 4 (supported: 1-3)"},
      {"short_header", cat({B("VKDB"), {3, 0}, le64(0)}), "SST truncated in header"},
      {"short_bloom", cat({B("VKDB"), {3, 0}, le64(0), le32(7), le32(24), Bytes(10, 0)}), "SST truncated in bloom"},
      {"short_payload", cat({B("VKDB"), {3, 0}, le64(0), le32(7), le32(8), Bytes(8, 0), le64(100)}),
       "SST truncated in payload"},
      {"headerless", B("not a table"), ""},
  };
  for (const auto& c : cases) {
    auto p = d / (std::string(c.name) + ".sst");
    test::write_all_file(p, c.bytes);
    auto r = SstReader::open(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      auto v = (*r)->lookup_cached(B("a"), nullptr);
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
      EXPECT_FALSE(*v) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  auto z = SstReader::open(d / "zero.sst");
  EXPECT_TRUE((*z)->headerless());
  EXPECT_EQ((*z)->body_len(), 0u);
  // Without a header there is no filter to rule a key out, so the answer has to be yes for any
  // key.
  EXPECT_TRUE((*z)->may_contain(BloomProbe::of(B("anything"))));
  auto e = SstReader::open(d / "empty_v3.sst");
  auto idx = (*e)->index();
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE((*idx)->groups.empty());
  EXPECT_EQ((*e)->version(), 3);
  EXPECT_EQ((*SstReader::open(d / "v3_01.sst"))->version(), 3);
}

TEST(SstReader, OldVersionsAndWrappedLength) {
  TempDir d;
  // The old body is a plain run of entries with no blocks, index or footer.
  Bytes entries = cat({le32(1), le32(1), B("a"), B("1"), le32(1), le32(2), B("b"), B("22")});
  auto stored = lz4_compress_prepended(entries);
  // version 1 with an LZ4 payload, and a plain one
  for (bool compressed : {true, false}) {
    const Bytes& payload = compressed ? *stored : entries;
    // The length field before the payload has 4 bytes here, not the 8 of version 3, so the fixed
    // part is 26 bytes and data starts at 26 + 8 = 34. The filter is all ones so that it rules out
    // no key and the lookup has to read the payload.
    Bytes v1 = cat({B("VKDB"), {1, 0}, le64(2), le32(1), le32(8), Bytes(8, 0xFF), le32(uint32_t(payload.size())), payload});
    auto p = d / (compressed ? "v1z.sst" : "v1.sst");
    test::write_all_file(p, v1);
    auto r = SstReader::open(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->data_start(), 26u + 8);
    auto v = (*r)->lookup_cached(B("b"), nullptr);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(**v, B("22"));
    EXPECT_EQ((*r)->pairs().size(), 2u);
  }
  // A version-2 body whose length field is the real length modulo 2^32, simulated with
  // a sparse file of 2^32 + 100 body bytes.
  auto p2 = d / "v2wrap.sst";
  Bytes head = cat({B("VKDB"), {2, 0}, le64(0), le32(1), le32(8), Bytes(8, 0), le32(100)});
  test::write_all_file(p2, head);
  std::filesystem::resize_file(p2, head.size() + (uint64_t(1) << 32) + 100);
  auto r2 = SstReader::open(p2);
  ASSERT_TRUE(r2.ok()) << r2.error();
  // The length field says 100, but the file holds 2^32 + 100 body bytes, which is equal to 100
  // modulo 2^32. For version 2 the reader must recover the real length from the file size.
  EXPECT_EQ((*r2)->body_len(), (uint64_t(1) << 32) + 100);
  Bytes head1 = head;
  // The same bytes marked as version 1: there the field is taken as it stands, and the body is 100
  // bytes however long the file is.
  head1[4] = 1;
  auto p1 = d / "v1wrap.sst";
  test::write_all_file(p1, head1);
  std::filesystem::resize_file(p1, head1.size() + (uint64_t(1) << 32) + 100);
  auto r1 = SstReader::open(p1);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ((*r1)->body_len(), 100u);
}

// The parsed index stays in memory: a lookup reads one block (through the cache) and
// nothing for a key beyond the table's last key.
TEST(SstReader, OnePairLookupReadsOnlyTheBlock) {
  TempDir d;
  auto p = write_table(d / "t.sst", {{B("a"), B("1")}}, 1);
  auto r = SstReader::open(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->data_start(), 54u);
  EXPECT_EQ((*r)->body_len(), 56u);
  auto idx = (*r)->index();
  ASSERT_TRUE(idx.ok());
  ASSERT_EQ((*idx)->groups.size(), 1u);
  // Group positions count from the start of the index: 4 skips the block count, and 25 is the end
  // of the index.
  EXPECT_EQ((*idx)->groups[0].start, 4u);
  EXPECT_EQ((*idx)->groups[0].end, 25u);
  EXPECT_EQ((*idx)->group_key((*idx)->groups[0])[0], 'a');
  ASSERT_EQ((*idx)->blocks.size(), 1u);
  EXPECT_EQ((*idx)->block_key(0)[0], 'a');
  EXPECT_EQ((*idx)->blocks[0].offset, 0u);
  EXPECT_EQ((*idx)->blocks[0].stored_len, 15u);
  EXPECT_EQ((*idx)->blocks[0].raw_len, 10u);
  cache::BlockCache c(16 << 20, 1);
  auto v = (*r)->lookup_cached(B("a"), &c);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, B("1"));
  // Blocks are cached under the file id and the block's offset in the body. The entry holds the 10
  // decompressed bytes, not the 15 stored ones.
  auto block = c.get({(*r)->file_id(), 0});
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)->data.size(), 10u);
  EXPECT_EQ(c.size(), 1u);
  auto miss = (*r)->lookup_cached(B("b"), &c);
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);
  EXPECT_EQ(c.size(), 1u);  // beyond the last key: nothing read
}

TEST(SstReader, GroupsOf64Blocks) {
  TempDir d;
  for (size_t blocks : {64u, 65u}) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (size_t i = 0; i < blocks; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "k%05zu", i);
      // A value of 4100 bytes exceeds the 4096 target by itself, so each entry closes its own
      // block.
      pairs.emplace_back(B(key), Bytes(4100, 'v'));  // one entry per block
    }
    auto p = write_table(d / ("g" + std::to_string(blocks) + ".sst"), pairs, pairs.size());
    auto r = SstReader::open(p);
    auto idx = (*r)->index();
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ((*idx)->groups.size(), blocks == 64 ? 1u : 2u);
    if (blocks == 65) {
      // The 65th block is alone in the second group, whose one entry takes 20 fixed bytes (key
      // length 4, offset 8, two lengths of 4) plus the 6-byte key "k00064".
      EXPECT_EQ((*idx)->groups[1].end - (*idx)->groups[1].start, 20u + 6);
    }
    for (const auto& [k, v] : pairs) {
      auto got = (*r)->lookup_cached(k, nullptr);
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, v);
    }
    auto beyond = (*r)->lookup_cached(B("z"), nullptr);
    ASSERT_TRUE(beyond.ok());
    EXPECT_FALSE(*beyond);
  }
}

// The index search bisects 8-byte prefixes after the prefix all block keys share and
// compares whole keys only where prefixes tie: it must pick the same block as a plain
// walk of the block keys, for keys that share long prefixes, tie on the 8 bytes after
// them, are prefixes of each other, or hold high bytes.
TEST(SstReader, BlockSearchMatchesAPlainWalk) {
  TempDir d;
  // Big-endian, so that comparing the bytes gives the same order as comparing the numbers.
  auto be32 = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  std::vector<std::vector<Bytes>> families(4);
  for (uint32_t i = 0; i < 600; ++i) {
    char k[40];
    std::snprintf(k, sizeof k, "height/common/%016u", i * 7);
    families[0].push_back(B(k));                                      // long shared prefix
    // The first byte is "a" or "b", so the block keys share no prefix, and the first 8 bytes are
    // "axxxxxxx" or "bxxxxxxx" for 300 keys each. Only the number at the end tells them apart.
    families[1].push_back(cat({B(i < 300 ? "a" : "b"), Bytes(12, 'x'), be32(i)}));  // prefixes tie
    families[2].push_back(Bytes(size_t(1 + i % 9), uint8_t(i / 9)));  // keys that prefix each other
    families[3].push_back(cat({Bytes{0xff, uint8_t(i * 37)}, be32(i * 2654435761u)}));  // high bytes
  }
  for (size_t f = 0; f < families.size(); ++f) {
    auto keys = families[f];
    // The last family is generated in scattered order, and a table needs ascending keys without
    // repeats.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (const auto& k : keys) pairs.emplace_back(k, Bytes(300, 'v'));  // about 13 pairs a block
    auto r = SstReader::open(write_table(d / ("f" + std::to_string(f) + ".sst"), pairs, pairs.size()));
    ASSERT_TRUE(r.ok());
    auto idx = (*r)->index();
    ASSERT_TRUE(idx.ok());
    ASSERT_GT((*idx)->blocks.size(), 8u);
    std::vector<Bytes> probes = {Bytes(), B("a"), Bytes(40, 0xff), Bytes{0}};
    // Around each key: the key itself, its direct successor (a zero byte appended), its prefix one
    // byte shorter, and the key with its last byte raised. A last byte of 0xff wraps to 0 and
    // gives a smaller probe, which is fine because the walk below works out the right answer for
    // any probe.
    for (const auto& k : keys) {
      probes.push_back(k);
      probes.push_back(cat({k, Bytes{0}}));
      probes.push_back(Bytes(k.begin(), k.end() - 1));
      Bytes up = k;
      up.back() = uint8_t(up.back() + 1);
      probes.push_back(up);
    }
    for (const auto& probe : probes) {
      // The expected block is the first whose last key is not below the probe. If the probe lies
      // beyond them all, want ends as the number of blocks, and find_block must return that too.
      size_t want = 0;
      auto below = [&](size_t i) {
        const auto bk = (*idx)->block_key(i);
        return std::lexicographical_compare(bk.begin(), bk.end(), probe.begin(), probe.end());
      };
      while (want < (*idx)->blocks.size() && below(want)) ++want;
      // Used for the failure message only; the clamp keeps the index valid when want is one past
      // the last block.
      const auto bk = (*idx)->block_key(std::min(want, (*idx)->blocks.size() - 1));
      ASSERT_EQ((*idx)->find_block(probe), want) << "family " << f << " probe " << test::S(probe) << " near "
                                                 << test::S(Bytes(bk.begin(), bk.end()));
    }
    for (const auto& [k, v] : pairs) {
      auto got = (*r)->lookup_cached(k, nullptr);
      ASSERT_TRUE(got.ok() && *got) << "family " << f;
    }
  }
}

TEST(SstReader, DamageIsAnErrorNotAbsence) {
  TempDir d;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (int i = 0; i < 500; ++i) pairs.emplace_back(B("key" + std::to_string(1000 + i)), B("value" + std::to_string(i)));
  auto p = write_table(d / "t.sst", pairs, pairs.size());
  Bytes file = test::read_all(p);
  // Corrupt the first stored block's LZ4 data.
  Bytes bad = file;
  const size_t data_start = 30 + 8 * bloom_shape(500).words;
  // Starting at 8 leaves the 4-byte length prefix intact, so the damage is in the compressed data.
  // XOR with a nonzero value is sure to change each byte.
  for (size_t i = 8; i < 40; ++i) bad[data_start + i] ^= 0x5A;
  auto pb = d / "bad.sst";
  test::write_all_file(pb, bad);
  auto r = SstReader::open(pb);
  // Opening succeeds because the blocks are not checked then; the damage shows when a lookup or a
  // stream reads the block.
  ASSERT_TRUE(r.ok());
  auto v = (*r)->lookup_cached(pairs[0].first, nullptr);
  EXPECT_FALSE(v.ok());
  // The stream reports it too.
  auto s = (*r)->stream();
  ASSERT_TRUE(s.ok());
  auto n = s->next_pair();
  EXPECT_FALSE(n.ok());
  // A broken footer marker: the index load fails each time (not cached as empty).
  Bytes nofoot = file;
  nofoot[nofoot.size() - 1] = 'X';
  auto pf = d / "foot.sst";
  test::write_all_file(pf, nofoot);
  auto rf = SstReader::open(pf);
  ASSERT_TRUE(rf.ok());
  test::ScopedEnv quiet("VESK_DB_QUIET", "1");
  auto e1 = (*rf)->lookup_cached(pairs[0].first, nullptr);
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().rfind("bad block-SST footer magic 0x", 0), 0u) << e1.error();
  // The same reader is used again, so this passes only if the failed index load was not
  // remembered.
  test::write_all_file(pf, file);  // repaired in place: the next lookup succeeds
  auto e2 = (*rf)->lookup_cached(pairs[0].first, nullptr);
  ASSERT_TRUE(e2.ok()) << e2.error();
  EXPECT_EQ(**e2, pairs[0].second);
}

// A block whose keys are out of order cannot be searched: a key the table holds would be
// "not found". Lookups and streams report such a block as damage instead.
TEST(SstReader, KeysOutOfOrderAreDamage) {
  TempDir d;
  test::ScopedEnv quiet("VESK_DB_QUIET", "1");
  // One block holding a, m, c, z (in that order); its index names z as the last key.
  auto image = ingest::build_sorted_sst_bytes({{B("a"), B("1")}, {B("m"), B("2")}, {B("c"), B("3")}, {B("z"), B("4")}});
  ASSERT_TRUE(image.ok());
  auto p = d / "unordered.sst";
  test::write_all_file(p, *image);
  auto r = SstReader::open(p);
  ASSERT_TRUE(r.ok()) << r.error();
  struct Case {
    const char* key;
    bool ok;
  };
  // "b" is the telling case: a search that stopped at "m" would call it absent, yet the broken
  // order behind that point must make it an error. "a" is the first entry and is still answered.
  for (const Case& c : {Case{"c", false}, Case{"z", false}, Case{"b", false}, Case{"a", true}}) {
    // Each key is tried without a cache and with a new, empty one, so no block left by an earlier
    // case can affect the result.
    for (cache::BlockCache* cache : {static_cast<cache::BlockCache*>(nullptr), new cache::BlockCache(1 << 20)}) {
      auto v = (*r)->lookup_cached(B(c.key), cache);
      EXPECT_EQ(v.ok(), c.ok) << c.key << (cache ? " (cached)" : "");
      if (c.ok && v.ok()) {
        EXPECT_EQ(**v, B("1"));
      }
      if (!c.ok && !v.ok()) {
        EXPECT_NE(v.error().find("malformed block payload at 0"), std::string::npos) << v.error();
      }
      delete cache;
    }
  }
  auto s = (*r)->stream();
  ASSERT_TRUE(s.ok());
  // Unlike the lookup of "a", the stream fails on its first call and does not hand out even the
  // entries before the disorder.
  EXPECT_FALSE(s->next_pair().ok());
  auto sf = (*r)->stream_from(B("b"), nullptr);
  ASSERT_TRUE(sf.ok());
  EXPECT_FALSE(sf->next_pair().ok());

  // Blocks in order but index entries out of order: the index is refused.
  std::vector<std::pair<Bytes, Bytes>> many;
  for (int i = 0; i < 400; ++i) many.emplace_back(B("key" + std::to_string(1000 + i)), Bytes(100, uint8_t('v')));
  auto good = write_table(d / "good.sst", many, many.size());
  Bytes file = test::read_all(good);
  auto g = SstReader::open(good);
  auto idx = (*g)->index();
  ASSERT_TRUE(idx.ok());
  ASSERT_GE((*idx)->block_count, 2u);
  // The first index entry's key becomes larger than the second's.
  const size_t first_key = (*g)->data_start() + (*idx)->index_offset + 8;
  file[first_key] = 'z';
  auto pb = d / "badindex.sst";
  test::write_all_file(pb, file);
  auto b = SstReader::open(pb);
  auto e = (*b)->lookup_cached(many[0].first, nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "index keys out of order at entry 2");
}

TEST(SstReader, MissingFileIsVanished) {
  TempDir d;
  // The flag outlives a single call, so it is cleared before the check and again after it, to
  // leave no trace for other tests.
  SST_VANISHED_RACE = false;
  auto r = SstReader::open(d / "nope.sst");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("VANISHED read sst ", 0), 0u);
  EXPECT_TRUE(SST_VANISHED_RACE);
  SST_VANISHED_RACE = false;
  auto pr = pread(d / "nope.sst", 0, 1);
  ASSERT_FALSE(pr.ok());
  EXPECT_EQ(pr.error().rfind("VANISHED pread open ", 0), 0u);
  // A reader whose file is deleted after open keeps answering from its open file.
  auto p = write_table(d / "t.sst", {{B("a"), B("1")}}, 1);
  auto rr = SstReader::open(p);
  // The first lookup comes after the removal, so the block has to be read through the file the
  // reader already holds open.
  std::filesystem::remove(p);
  auto v = (*rr)->lookup_cached(B("a"), nullptr);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, B("1"));
}

TEST(SstStream, YieldsExactlyEntries) {
  TempDir d;
  std::mt19937 rng(3);
  for (size_t n : {0u, 1u, 77u, 5000u}) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(B("k" + std::to_string(100000 + i)), Bytes(rng() % 300, 'q'));
    auto p = write_table(d / ("s" + std::to_string(n) + ".sst"), pairs, n);
    auto r = SstReader::open(p);
    auto s = (*r)->stream();
    ASSERT_TRUE(s.ok());
    size_t i = 0;
    for (;; ++i) {
      auto x = s->next_pair();
      ASSERT_TRUE(x.ok());
      if (!*x) break;
      // Stops before pairs[i] is read out of range if the stream yields too many entries.
      ASSERT_LT(i, pairs.size());
      EXPECT_EQ(**x, pairs[i]);
    }
    EXPECT_EQ(i, n);
    EXPECT_EQ(s->yielded(), (*r)->entries());
    // Asking again after the end must give the same empty result, not an error.
    auto again = s->next_pair();
    EXPECT_TRUE(again.ok() && !*again);
    EXPECT_EQ((*r)->pairs(), pairs);
    // stream_from starts at the block that may hold the start key
    if (n > 10) {
      // The stream begins at a block boundary, so it may first yield smaller keys from the same
      // block. A caller has to skip them, as the loop below does.
      auto sf = (*r)->stream_from(pairs[n / 2].first);
      ASSERT_TRUE(sf.ok());
      std::optional<std::pair<Bytes, Bytes>> first;
      for (;;) {
        auto x = sf->next_pair();
        ASSERT_TRUE(x.ok());
        if (!*x) break;
        if ((*x)->first >= pairs[n / 2].first) { first = **x; break; }
      }
      ASSERT_TRUE(first);
      EXPECT_EQ(first->first, pairs[n / 2].first);
    }
  }
}

TEST(SstStream, OverrunErrors) {
  TempDir d;
  // An index whose key length exceeds what is left of the index.
  Bytes block = cat({le32(1), le32(1), B("a"), B("1")});
  Bytes stored = *lz4_compress_prepended(block);
  // The key length says 1000, but only 17 bytes of the index follow it. The stream is still
  // created without an error, and the first next_pair() reports the overrun.
  Bytes index = cat({le32(1), le32(1000), B("a"), le64(0), le32(uint32_t(stored.size())), le32(10)});
  Bytes body = cat({stored, index, le64(stored.size()), le32(uint32_t(index.size())), B("VKLB")});
  Bytes file = cat({B("VKDB"), {3, 0}, le64(1), le32(7), le32(24), Bytes(24, 0xFF), le64(body.size()), body});
  auto p = d / "x.sst";
  test::write_all_file(p, file);
  auto r = SstReader::open(p);
  auto s = (*r)->stream();
  ASSERT_TRUE(s.ok());
  auto n = s->next_pair();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "stream index key_len 1000 overruns index of " + p.string());
  // An entry that overruns its block.
  Bytes bad_block = cat({le32(1), le32(50), B("a"), B("1")});
  Bytes bad_stored = *lz4_compress_prepended(bad_block);
  Bytes index2 = cat({le32(1), le32(1), B("a"), le64(0), le32(uint32_t(bad_stored.size())), le32(uint32_t(bad_block.size()))});
  Bytes body2 = cat({bad_stored, index2, le64(bad_stored.size()), le32(uint32_t(index2.size())), B("VKLB")});
  Bytes file2 = cat({B("VKDB"), {3, 0}, le64(1), le32(7), le32(24), Bytes(24, 0xFF), le64(body2.size()), body2});
  auto p2 = d / "y.sst";
  test::write_all_file(p2, file2);
  auto r2 = SstReader::open(p2);
  auto s2 = (*r2)->stream();
  auto n2 = s2->next_pair();
  ASSERT_FALSE(n2.ok());
  EXPECT_EQ(n2.error(), "malformed block payload at 0 in " + p2.string());
  test::ScopedEnv quiet("VESK_DB_QUIET", "1");
  // pairs() returns a plain list with no error, so a damaged table looks the same as an empty one
  // here. Code that must tell them apart has to use the stream.
  EXPECT_TRUE((*r2)->pairs().empty());
}

TEST(Lz4, PrefixedRoundTripAndDamage) {
  Bytes raw(10000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i % 13);
  auto z = lz4_compress_prepended(raw);
  ASSERT_TRUE(z.ok());
  // Independent decoder: liblz4's own safe decompressor on the block after the prefix.
  Bytes out(raw.size());
  // Skips the 4-byte length prefix, which is not part of the LZ4 block format.
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(z->data() + 4), reinterpret_cast<char*>(out.data()),
                              int(z->size() - 4), int(out.size()));
  ASSERT_EQ(n, int(raw.size()));
  EXPECT_EQ(out, raw);
  EXPECT_EQ(*lz4_decompress_prepended(*z), raw);
  Bytes huge_prefix = *z;
  // The prefix now claims 2147483647 bytes while the data still decodes to 10000; the mismatch
  // must be an error.
  vesk_core::store_le32(huge_prefix.data(), 0x7FFFFFFF);
  EXPECT_FALSE(lz4_decompress_prepended(huge_prefix).ok());
  // Data that is not prefixed LZ4 comes back unchanged. Read as a length, "plai" would be about
  // 1.77 billion, which the one byte after it cannot produce.
  EXPECT_EQ(decompress(B("plain")), B("plain"));
}

}  // namespace
}  // namespace vesk_db
