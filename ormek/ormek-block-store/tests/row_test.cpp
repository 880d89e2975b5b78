#include <gtest/gtest.h>

#include "ormek_block_store/row.hpp"
#include "support.hpp"

using namespace ormek_block_store;
using ormek_header::OrmekBlockHeaderV0;

namespace {

Bytes encode(const StoredBlock& b) { return encode_stored_block(b).value(); }

// The 22 shared fields as the header page codec writes them (an independent encoder).
Bytes legacy_header_bytes(const OrmekBlockHeaderV0& h) {
  Bytes page = ormek_header::encode_legacy_header_page({h});
  return Bytes(page.begin() + 8, page.end());
}

void append_tail(Bytes& row, const std::string& hash, uint64_t stored_at) {
  uint8_t n[8];
  vesk_core::store_le64(n, hash.size());
  row.insert(row.end(), n, n + 8);
  row.insert(row.end(), hash.begin(), hash.end());
  vesk_core::store_le64(n, stored_at);
  row.insert(row.end(), n, n + 8);
}

}  // namespace

TEST(StoredBlockRow, RoundTripsFullAndEmptyRecords) {
  StoredBlock full{bs_test::full_header(9), "ab", 1234};
  StoredBlock empty{OrmekBlockHeaderV0{}, "", 0};
  for (const auto& b : {full, empty}) {
    Bytes row = encode(b);
    EXPECT_EQ(row.size(), stored_block_size(b));
    auto back = decode_stored_block(row);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
}

TEST(StoredBlockRow, HeaderPartMatchesThePageCodec) {
  StoredBlock b{bs_test::full_header(9), "x", 5};
  Bytes row = encode(b);
  Bytes page = ormek_header::encode_v1_header_page({b.header});
  ASSERT_EQ(row.size(), 1 + (page.size() - 8) + 8 + 1 + 8);
  EXPECT_TRUE(std::equal(page.begin() + 8, page.end(), row.begin() + 1));
}

TEST(StoredBlockRow, EmptyRowIs462BytesWithHeightAtByte11) {
  OrmekBlockHeaderV0 h;
  h.height = 0x0102030405060708ull;
  Bytes row = encode({h, "", 0});
  ASSERT_EQ(row.size(), kRowFixedSize);
  EXPECT_EQ(vesk_core::load_le64(row.data() + 11), h.height);
}

TEST(StoredBlockRow, PrefixOfHeightFiveOnG3) {
  OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = 5;
  Bytes row = encode({h, "", 0});
  const Bytes want = {2, 0, 0, 'o', 'r', 'm', 'e', 'k', '-', 'g', '3', 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), row.begin()));
}

TEST(StoredBlockRow, TruncationsAndBadValuesAreAbsent) {
  StoredBlock b{bs_test::full_header(3), "abcd", 7};
  Bytes row = encode(b);
  EXPECT_FALSE(decode_stored_block({}));
  EXPECT_FALSE(decode_stored_block(Bytes{2}));
  for (size_t cut = 1; cut < row.size(); ++cut)
    EXPECT_FALSE(decode_stored_block(ByteSpan(row.data(), cut))) << "cut at " << cut;

  OrmekBlockHeaderV0 plain;
  Bytes base = encode({plain, "", 0});
  // settle_tx tag: the fixed fields before it take 1+2+8+8+32+8+8+8+32+8+8+8+8+4*32+8+32+32+4+32+8+8 = 391.
  Bytes bad_tag = base;
  ASSERT_EQ(bad_tag[391], 0);
  bad_tag[391] = 2;
  EXPECT_FALSE(decode_stored_block(bad_tag));
  Bytes bad_scheme = base;
  ASSERT_EQ(bad_scheme[392], 0);
  bad_scheme[392] = 4;
  EXPECT_FALSE(decode_stored_block(bad_scheme));
  bad_scheme[392] = 3;
  EXPECT_TRUE(decode_stored_block(bad_scheme));

  Bytes bad_utf8 = encode({plain, "a", 0});
  bad_utf8[bad_utf8.size() - 9] = 0xFF;
  EXPECT_FALSE(decode_stored_block(bad_utf8));

  // A huge list count cannot make the decoder allocate for it.
  Bytes huge = base;
  vesk_core::store_le64(huge.data() + 51, uint64_t{1} << 60);
  EXPECT_FALSE(decode_stored_block(huge));
}

TEST(StoredBlockRow, ExtraBytesAfterStoredAtAreIgnored) {
  StoredBlock b{bs_test::full_header(4), "h", 99};
  Bytes row = encode(b);
  row.insert(row.end(), {1, 2, 3});
  EXPECT_EQ(decode_stored_block(row), b);
}

TEST(StoredBlockRow, OlderLayoutsUpgrade) {
  OrmekBlockHeaderV0 h = bs_test::full_header(12);
  vesk_core::Hash32 root{};
  root[0] = 0x55;

  Bytes fifth = {1};
  Bytes shared = legacy_header_bytes(h);
  fifth.insert(fifth.end(), shared.begin(), shared.end());
  fifth.push_back(1);
  fifth.insert(fifth.end(), root.begin(), root.end());
  append_tail(fifth, "fifth", 3);
  auto f = decode_stored_block(fifth);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.shielded_pool_root, root);
  EXPECT_TRUE(f->header.extensions.empty());
  EXPECT_EQ(f->header.height, 12u);
  EXPECT_EQ(f->header.topology_commitment, h.topology_commitment);
  EXPECT_EQ(f->hash_hex, "fifth");
  EXPECT_EQ(f->stored_at, 3u);

  Bytes legacy = legacy_header_bytes(h);
  ASSERT_EQ(legacy[0], 0);
  append_tail(legacy, "old", 4);
  auto l = decode_stored_block(legacy);
  ASSERT_TRUE(l);
  OrmekBlockHeaderV0 want = h;
  want.shielded_pool_root.reset();
  want.extensions.clear();
  EXPECT_EQ(l->header, want);
  EXPECT_EQ(l->hash_hex, "old");
  EXPECT_EQ(vesk_core::load_le64(legacy.data() + 10), 12u);
}

// A record decoded into buffers an earlier one filled reads as a fresh decode, whatever
// fields the earlier one had and this layout lacks.
TEST(StoredBlockRow, DecodingIntoAUsedRecordIsAFreshDecode) {
  OrmekBlockHeaderV0 h = bs_test::full_header(12);
  Bytes fifth = {1};
  Bytes shared = legacy_header_bytes(h);
  fifth.insert(fifth.end(), shared.begin(), shared.end());
  fifth.push_back(0);
  append_tail(fifth, "fifth", 3);
  Bytes legacy = legacy_header_bytes(h);
  append_tail(legacy, "old", 4);
  const std::vector<Bytes> rows = {encode({h, "full-hash", 9}), encode({OrmekBlockHeaderV0{}, "", 0}), fifth, legacy};
  for (size_t a = 0; a < rows.size(); ++a)
    for (size_t b = 0; b < rows.size(); ++b) {
      StoredBlock used;
      ASSERT_TRUE(decode_stored_row(rows[a], used.header, used.hash_hex, used.stored_at));
      ASSERT_TRUE(decode_stored_row(rows[b], used.header, used.hash_hex, used.stored_at)) << a << " then " << b;
      EXPECT_EQ(used, *decode_stored_block(rows[b])) << a << " then " << b;
    }
  StoredBlock used;
  EXPECT_FALSE(decode_stored_row(Bytes(rows[0].begin(), rows[0].end() - 9), used.header, used.hash_hex, used.stored_at));
  EXPECT_FALSE(decode_stored_row(Bytes{}, used.header, used.hash_hex, used.stored_at));
}

TEST(StoredBlockRow, HeaderOnlyJsonRowIsAbsent) {
  std::string json = R"({"h":5,"hash":"abc","ts":17})";
  EXPECT_FALSE(decode_stored_block(ByteSpan(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
}
