/*
 * Builds small import directories on disk, runs sync_dezuro_to_veskdb on them and compares its
 * count, its stderr lines and the resulting height index. LegacyDir lays out the shard files and
 * the manifest, and chain_text and element supply the JSON that is cut into shards. The directory
 * has to be complete before the call, which reads it. Reruns share one store, so a later call
 * meets what an earlier one stored.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ormek_block_store/legacy.hpp"
#include "support.hpp"

using namespace ormek_block_store;
using bs_test::StoreFixture;

namespace {

struct LegacyDir {
  bs_test::TempDir dir{"dezuro"};
  LegacyDir() { std::filesystem::create_directories(dir.path); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir.path / name, std::ios::binary) << text;
  }
  // The chain text cut into `shards` pieces, with its manifest.
  void chain(const std::string& text, uint64_t height, size_t shards, const std::string& filler = "") {
    // Rounds up, so 10 bytes in 3 shards give pieces of 4, 4 and 2. With 6 bytes in 5 shards the
    // last offset would be 8; clamping it to 6 yields an empty file, where substr would throw.
    const size_t piece = (text.size() + shards - 1) / std::max<size_t>(shards, 1);
    for (size_t k = 0; k < shards; ++k)
      write("shard." + std::to_string(k), text.substr(std::min(text.size(), k * piece), piece) +
                                              (k + 1 == shards ? filler : ""));
    write("manifest", std::to_string(text.size() + filler.size()) + " x y " + std::to_string(shards) + " " +
                          std::to_string(height) + "\n");
  }
};

std::string hash64(uint64_t h) {
  std::string s(64, '0');
  const std::string t = std::to_string(h);
  s.replace(64 - t.size(), t.size(), t);
  return s;
}

// The nested array and the quoted "]" would mislead a scan that counts brackets without tracking
// strings. hash_json goes in verbatim, so the caller adds quotes or passes a bare number.
std::string element(uint64_t h, const std::string& hash_json) {
  return R"({"header":{"height":)" + std::to_string(h) + R"(,"x":[1,{"y":"]"}]},"hash":)" + hash_json + "}";
}

std::string chain_text(uint64_t from, uint64_t to) {
  std::string s = "[";
  for (uint64_t h = from; h <= to; ++h) s += (h > from ? "," : "") + element(h, "\"" + hash64(h) + "\"");
  return s + "]";
}

}  // namespace

TEST(LegacyImport, MissingDirectoryAndManifest) {
  StoreFixture f;
  auto r = sync_dezuro_to_veskdb(f.store, f.dir.path / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dezuro dir not found");
  LegacyDir d;
  r = sync_dezuro_to_veskdb(f.store, d.dir.path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("read manifest: No such file or directory", 0), 0u) << r.error();
  d.write("manifest", "1 2 3");  // fewer than five fields: chain height 0
  EXPECT_EQ(sync_dezuro_to_veskdb(f.store, d.dir.path).value(), 0u);
}

TEST(LegacyImport, ImportsRepairsAndReruns) {
  StoreFixture f;
  LegacyDir d;
  // The explicit length 6 matters: without it the string would end at the first NUL and the filler
  // would be empty.
  d.chain(chain_text(1, 40).substr(1), 30, 3, std::string("\0\0torn", 6));  // no "[" and a torn tail
  testing::internal::CaptureStderr();
  auto r = sync_dezuro_to_veskdb(f.store, d.dir.path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 30u);  // 31..40 lie above the chain height
  EXPECT_EQ(f.store.best_height, 30u);
  EXPECT_EQ(f.store.reader().hash_at_height(17), hash64(17));
  EXPECT_NE(err.find("[dezuro] parsed 40 blocks total\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[dezuro] \xE2\x86\x92 vesk-db: 30 new blocks, height 30\n"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sync_dezuro_to_veskdb(f.store, d.dir.path).value(), 0u);
  // Full equality shows that a rerun with nothing new prints the status line and no parse line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dezuro] chain=30 bytes=" +
                                                        std::to_string(chain_text(1, 40).size() - 1 + 6) +
                                                        " shards=3 stored=30\n");
}

TEST(LegacyImport, ManifestFieldsAndEmptyShardList) {
  StoreFixture f;
  LegacyDir d;
  d.write("manifest", "5000 x y 0 700");
  testing::internal::CaptureStderr();
  auto r = sync_dezuro_to_veskdb(f.store, d.dir.path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("parse 1B: ", 0), 0u) << r.error();
  // No shard was read, so the 5000 here is the manifest's figure and not a measured size.
  EXPECT_NE(err.find("[dezuro] chain=700 bytes=5000 shards=0 stored=0\n"), std::string::npos);
  d.write("manifest", "+5000 x y 2 700");
  d.write("shard.0", "[" + element(3, "\"" + hash64(3) + "\"") + "]");
  d.write("shard.1", "");
  EXPECT_EQ(sync_dezuro_to_veskdb(f.store, d.dir.path).value(), 1u);
}

TEST(LegacyImport, HeightsHashesAndOrder) {
  StoreFixture f;
  ASSERT_TRUE(f.store.put_block_raw(2, hash64(2)).value());
  LegacyDir d;
  // Only 5, 6 and 7 count. A numeric hash (6) and one that decodes to byte 0x02 and "B" (7) get
  // the fallback text; a height given as a string or a fraction is passed over; 99 exceeds the
  // chain height of 50 and ends the import before 8.
  const std::string text = "[" + element(5, "\"" + hash64(5) + "\"") + "," + element(1, "\"x\"") + "," +
                           element(6, "7") + "," + element(7, "\"\\u0002B\"") + "," +
                           R"({"header":{"height":"8"},"hash":"a"},{"header":{"height":1.5}},)" +
                           element(99, "\"z\"") + "," + element(8, "\"q\"") + "]";
  d.chain(text, 50, 1);
  EXPECT_EQ(sync_dezuro_to_veskdb(f.store, d.dir.path).value(), 3u);
  EXPECT_EQ(f.store.reader().hash_at_height(5), hash64(5));
  EXPECT_EQ(f.store.reader().hash_at_height(6), "dezuro-h-6");
  EXPECT_EQ(f.store.reader().hash_at_height(7), "dezuro-h-7");  // no key outside the row space
  EXPECT_FALSE(f.store.has_height(8));                         // after the element above the chain
  EXPECT_FALSE(f.store.has_height(1));
  EXPECT_FALSE(f.meta(std::array<uint8_t, 2>{0x02, 'B'}) == std::nullopt);
}

// The "]" of the cut element sits inside an unclosed string, so it must not pass for the end of
// the array. Elements 1 to 10 are whole and are kept.
TEST(LegacyImport, TornTextImportsTheCompleteElements) {
  StoreFixture f;
  LegacyDir d;
  std::string text = chain_text(1, 10);
  text = text.substr(0, text.size() - 1);                  // the closing bracket is gone...
  text += ",{\"header\":{\"height\":11},\"hash\":\"]";    // ...and the last element is cut
  d.chain(text, 100, 2);
  testing::internal::CaptureStderr();
  auto r = sync_dezuro_to_veskdb(f.store, d.dir.path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 10u);
  EXPECT_NE(err.find(" \xE2\x80\x94 importing 10 complete blocks before it\n"), std::string::npos) << err;
}
