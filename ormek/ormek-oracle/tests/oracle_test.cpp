#include "ormek_oracle/oracle.hpp"

#include <gtest/gtest.h>

namespace ormek_oracle {
namespace {

void put_all(OrmekState& s, const std::vector<StateMutation>& ms) {
  for (const auto& m : ms) {
    const auto& w = std::get<ormek_state::SetContractSlot>(m);
    s.set_contract_slot(w.contract, w.slot, w.value);
  }
}

TEST(Oracle, PriceFreshnessWindow) {
  OrmekState s;
  EXPECT_FALSE(price_is_fresh(s, 100));
  put_all(s, price_mutations(200'000'000, 100));
  EXPECT_EQ(read_price(s), u128(200'000'000));
  EXPECT_EQ(read_price_height(s), 100u);
  const struct { uint64_t h; bool fresh; } rows[] = {{99, false}, {100, true}, {40'100, true}, {40'101, false}};
  for (const auto& r : rows) EXPECT_EQ(price_is_fresh(s, r.h), r.fresh) << uint64_t(r.h);

  OrmekState zero;
  put_all(zero, price_mutations(0, 100));
  EXPECT_FALSE(price_is_fresh(zero, 100));

  OrmekState no_height;
  no_height.set_contract_slot(ORACLE_CONTRACT_ID, PRICE_SLOT, u128_slot(5));
  EXPECT_FALSE(price_is_fresh(no_height, 10));
}

TEST(Oracle, PriceMutationLayout) {
  const auto ms = price_mutations(u128(0x0102), 0x0304);
  ASSERT_EQ(ms.size(), 2u);
  const auto& p = std::get<ormek_state::SetContractSlot>(ms[0]);
  const auto& h = std::get<ormek_state::SetContractSlot>(ms[1]);
  EXPECT_EQ(p.contract, ORACLE_CONTRACT_ID);
  EXPECT_EQ(p.slot, PRICE_SLOT);
  EXPECT_EQ(p.value[0], 0x02);
  EXPECT_EQ(p.value[1], 0x01);
  EXPECT_EQ(h.slot, PRICE_HEIGHT_SLOT);
  EXPECT_EQ(h.value[0], 0x04);
  EXPECT_EQ(h.value[1], 0x03);
  for (size_t i = 2; i < 32; ++i) EXPECT_EQ(h.value[i], 0);
}

TEST(Oracle, FeederUnsetOrZeroIsNone) {
  OrmekState s;
  EXPECT_FALSE(read_feeder(s));
  s.set_contract_slot(ORACLE_CONTRACT_ID, FEEDER_SLOT, Hash32{});
  EXPECT_FALSE(read_feeder(s));
  s.set_contract_slot(ORACLE_CONTRACT_ID, FEEDER_SLOT, filled(7));
  EXPECT_EQ(read_feeder(s), filled(7));
}

TEST(Oracle, GaugeRoundTripAndZeroNonce) {
  const Hash32 f = feed_id("earth.k_resid");
  OrmekState s;
  put_all(s, gauge_mutations(f, -1, 20240131, 77, 3, filled(9)));
  const auto r = read_gauge(s, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value_e6, i128(-1));
  EXPECT_EQ(r->reading_date, 20240131u);
  EXPECT_EQ(r->height, 77u);
  EXPECT_EQ(r->nonce, 3u);
  EXPECT_EQ(r->attest_blake3, filled(9));
  // -1 is sixteen 0xFF bytes.
  const Hash32 packed = s.contract_slot(GAUGE_CONTRACT_ID, f);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(packed[i], 0xFF);

  // The attestation goes to the complement slot; without it the digest reads as zeros.
  const auto ms = gauge_mutations(f, 5, 20240101, 1, 1, filled(1));
  const auto& att = std::get<ormek_state::SetContractSlot>(ms[1]);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(att.slot[i], uint8_t(~f[i]));
  OrmekState only_reading;
  only_reading.set_contract_slot(GAUGE_CONTRACT_ID, f, std::get<ormek_state::SetContractSlot>(ms[0]).value);
  EXPECT_EQ(read_gauge(only_reading, f)->attest_blake3, Hash32{});

  Hash32 nonce_zero = filled(0x33);
  nonce_zero[28] = nonce_zero[29] = nonce_zero[30] = nonce_zero[31] = 0;
  OrmekState z;
  z.set_contract_slot(GAUGE_CONTRACT_ID, f, nonce_zero);
  EXPECT_FALSE(read_gauge(z, f));
}

TEST(Oracle, PlausibleDates) {
  const struct { uint32_t d; bool ok; } rows[] = {
      {20000101, true},  {22001231, true},  {19991231, false}, {22010101, false},
      {20241301, false}, {20240100, false}, {20240132, false}, {20240231, true},
  };
  for (const auto& r : rows) EXPECT_EQ(plausible_reading_date(r.d), r.ok) << r.d;
}

TEST(Oracle, FeedNames) {
  for (std::string_view n : KNOWN_FEEDS) EXPECT_EQ(feed_name(feed_id(n)), n);
  EXPECT_FALSE(feed_name(feed_id("earth.k_p98")));
  EXPECT_FALSE(feed_name(Hash32{}));
}

}  // namespace
}  // namespace ormek_oracle
