#include <gtest/gtest.h>

#include "ormek_header/pages.hpp"
#include "sample.hpp"

using namespace ormek_header;

namespace {
OrmekBlockHeaderV0 minimal() {
  OrmekBlockHeaderV0 h;  // no merge parents, empty byte strings, no optional values
  h.network_id = kNetworkG3;
  return h;
}
}  // namespace

TEST(HeaderPages, Sizes) {
  EXPECT_EQ(encode_v1_header_page({}), vesk_core::Bytes(8, 0));
  EXPECT_EQ(encode_v1_header_page({minimal()}).size(), 8 + kV1HeaderFixedSize);
  EXPECT_EQ(encode_legacy_header_page({minimal()}).size(), 8 + kLegacyHeaderFixedSize);
  const auto h = sample::header();
  // 445 + 292 nonce + 2 y + 10 proof bytes + 1 pubkey + 64 sig + 32 shielded root.
  EXPECT_EQ(encode_v1_header_page({h}).size(), 8 + 445 + 292 + 2 + 10 + 1 + 64 + 32);
  auto e = h;
  e.merge_parents.push_back({});
  e.extensions.push_back({7, {1, 2, 3}});
  e.veskc_artifact_proof.settle_tx = Hash32{};
  EXPECT_EQ(encode_v1_header_page({e}).size(), encode_v1_header_page({h}).size() + 32 + 10 + 3 + 32);
}

TEST(HeaderPages, DecodeRules) {
  auto decoded = decode_v1_header_page(vesk_core::Bytes(8, 0));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
  EXPECT_FALSE(decode_v1_header_page(vesk_core::Bytes(7, 0)));

  auto h = sample::header();
  h.merge_parents.push_back(sample::pat<32>(5, 5));
  h.extensions.push_back({7, {9}});
  auto page = encode_v1_header_page({h, sample::header()});
  auto back = decode_v1_header_page(page);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], h);
  EXPECT_EQ((*back)[1], sample::header());

  // Extra bytes after the last header change nothing.
  auto extra = page;
  extra.insert(extra.end(), {1, 2, 3});
  EXPECT_EQ(decode_v1_header_page(extra), back);

  // A count of 2 with one header present: no result.
  auto one = encode_v1_header_page({h});
  one[0] = 2;
  EXPECT_FALSE(decode_v1_header_page(one));

  // A huge declared count that ends early fails without a large reservation.
  auto huge = one;
  vesk_core::store_le64(huge.data(), UINT64_MAX);
  EXPECT_FALSE(decode_v1_header_page(huge));
}

TEST(HeaderPages, BadMarkersAndSchemeIndex) {
  const auto h = minimal();
  auto page = encode_v1_header_page({h});
  // Minimal layout tail: sig_scheme u32, producer 32, sig len 8, topology 1, shielded 1, ext count 8.
  const size_t scheme_at = page.size() - 8 - 1 - 1 - 8 - 32 - 4;
  auto bad_scheme = page;
  bad_scheme[scheme_at] = 4;
  EXPECT_FALSE(decode_v1_header_page(bad_scheme));
  auto ok_scheme = page;
  ok_scheme[scheme_at] = 3;
  ASSERT_TRUE(decode_v1_header_page(ok_scheme));
  EXPECT_EQ((*decode_v1_header_page(ok_scheme))[0].sig_scheme, SigScheme::HybridSqiEd25519);
  auto bad_marker = page;
  bad_marker[page.size() - 8 - 1 - 1] = 2;  // topology marker
  EXPECT_FALSE(decode_v1_header_page(bad_marker));
}

TEST(HeaderPages, LegacyLayout) {
  // With a shielded-pool root the header comes back without it: another id, and precheck
  // refuses it while the root is required.
  const auto h = sample::valid_header();
  auto back = decode_legacy_header_page(encode_legacy_header_page({h}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_FALSE((*back)[0].shielded_pool_root);
  EXPECT_NE((*back)[0].hash(), h.hash());
  ASSERT_TRUE((*back)[0].precheck());
  EXPECT_EQ((*back)[0].precheck()->kind, HeaderError::Kind::ShieldedPoolRootMissing);

  // Without the root and extensions it comes back unchanged.
  auto plain = h;
  plain.shielded_pool_root.reset();
  plain.topology_commitment = sample::pat<32>(2, 2);
  auto same = decode_legacy_header_page(encode_legacy_header_page({plain}));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)[0], plain);
  EXPECT_EQ((*same)[0].hash(), plain.hash());
  // A legacy page is not a v1 page.
  EXPECT_FALSE(decode_v1_header_page(encode_legacy_header_page({plain})));
}
