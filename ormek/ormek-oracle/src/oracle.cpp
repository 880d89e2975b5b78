/*
 * Translates between typed oracle values and the 32-byte contract slots of the ledger. Readers
 * look a slot up and decode it, while the mutation builders encode values and return the writes
 * without applying them. Both sides must agree on offsets and byte order, so a layout change has
 * to be made in the reader and the builder together.
 */
#include "ormek_oracle/oracle.hpp"

#include "vesk_blake3/blake3.hpp"

namespace ormek_oracle {

namespace {
const Hash32* find(const OrmekState& s, const Hash32& contract, const Hash32& slot) {
  return s.contracts.find({contract, slot});
}
template <class T>
T read_le(const Hash32& v, size_t at) {
  T x = 0;
  // The cast comes before the shift so that high bytes are not lost in a narrower int. Bytes 34 12
  // at the offset read as 0x1234. Callers keep at + sizeof(T) within 32.
  for (size_t i = 0; i < sizeof(T); ++i) x |= T(v[at + i]) << (8 * i);
  return x;
}
template <class T>
void write_le(Hash32& v, size_t at, T x) {
  for (size_t i = 0; i < sizeof(T); ++i) v[at + i] = uint8_t(x >> (8 * i));
}
ormek_state::SetContractSlot slot_write(const Hash32& contract, const Hash32& slot, const Hash32& value) {
  return ormek_state::SetContractSlot{contract, slot, value};
}
}  // namespace

Hash32 u128_slot(u128 v) {
  Hash32 h{};
  write_le(h, 0, v);
  return h;
}
Hash32 u64_slot(uint64_t v) {
  Hash32 h{};
  write_le(h, 0, v);
  return h;
}
u128 slot_u128(const Hash32& v) { return read_le<u128>(v, 0); }
uint64_t slot_u64(const Hash32& v) { return read_le<uint64_t>(v, 0); }

u128 read_price(const OrmekState& state) {
  const Hash32* v = find(state, ORACLE_CONTRACT_ID, PRICE_SLOT);
  return v ? slot_u128(*v) : 0;
}

std::optional<Hash32> read_feeder(const OrmekState& state) {
  const Hash32* v = find(state, ORACLE_CONTRACT_ID, FEEDER_SLOT);
  // An all-zero value counts as unset, so writing zeros removes the feeder.
  if (!v || *v == Hash32{}) return std::nullopt;
  return *v;
}

uint64_t read_price_height(const OrmekState& state) {
  const Hash32* v = find(state, ORACLE_CONTRACT_ID, PRICE_HEIGHT_SLOT);
  return v ? slot_u64(*v) : 0;
}

bool price_is_fresh(const OrmekState& state, uint64_t height) {
  const uint64_t h = read_price_height(state);
  const Hash32* price = find(state, ORACLE_CONTRACT_ID, PRICE_SLOT);
  if (!price) return false;
  // Also refuses a push height above the current one, which keeps the subtraction below from
  // wrapping: h = 101 at height 100 gives 100 >= 100.
  if (h - 1 >= height) return false;  // h = 0 wraps to the maximum: never fresh
  if (slot_u128(*price) == 0) return false;
  // A price pushed at 100 is still fresh at 40,100 and stale at 40,101.
  return height - h <= MAX_PRICE_AGE_BLOCKS;
}

std::vector<StateMutation> price_mutations(u128 price, uint64_t height) {
  return {slot_write(ORACLE_CONTRACT_ID, PRICE_SLOT, u128_slot(price)),
          slot_write(ORACLE_CONTRACT_ID, PRICE_HEIGHT_SLOT, u64_slot(height))};
}

std::optional<GaugeReading> read_gauge(const OrmekState& state, const Hash32& feed) {
  const Hash32* v = find(state, GAUGE_CONTRACT_ID, feed);
  if (!v) return std::nullopt;
  GaugeReading r;
  r.nonce = read_le<uint32_t>(*v, 28);
  // Nonce 0 marks an absent reading, so a reading packed with nonce 0 does not read back.
  if (r.nonce == 0) return std::nullopt;
  r.value_e6 = i128(read_le<u128>(*v, 0));
  r.reading_date = read_le<uint32_t>(*v, 16);
  r.height = read_le<uint64_t>(*v, 20);
  Hash32 inverted;
  for (size_t i = 0; i < 32; ++i) inverted[i] = uint8_t(~feed[i]);
  // Without an attestation slot the reading is still returned, its digest left at zero.
  if (const Hash32* a = find(state, GAUGE_CONTRACT_ID, inverted)) r.attest_blake3 = *a;
  return r;
}

std::vector<StateMutation> gauge_mutations(const Hash32& feed, i128 value_e6, uint32_t reading_date, uint64_t height,
                                           uint32_t nonce, const Hash32& attest_blake3) {
  Hash32 packed{};
  // The cast keeps the two's complement bits, so negative values survive the round trip. The four
  // fields fill the slot exactly: 16 + 4 + 8 + 4 = 32 bytes.
  write_le(packed, 0, u128(value_e6));
  write_le(packed, 16, reading_date);
  write_le(packed, 20, height);
  write_le(packed, 28, nonce);
  Hash32 inverted;
  for (size_t i = 0; i < 32; ++i) inverted[i] = uint8_t(~feed[i]);
  return {slot_write(GAUGE_CONTRACT_ID, feed, packed), slot_write(GAUGE_CONTRACT_ID, inverted, attest_blake3)};
}

bool plausible_reading_date(uint32_t d) {
  if (d < 20000000u || d > 22009999u) return false;
  // 20240315 gives 202403 and then month 3, day 15.
  const uint32_t month = (d / 100) % 100, day = d % 100;
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

Hash32 feed_id(std::string_view name) {
  vesk_blake3::Hasher h;
  h.update(std::string_view("ormek-gauge-v1|"));
  h.update(name);
  return h.finalize();
}

std::optional<std::string_view> feed_name(const Hash32& id) {
  // Hashes each name until one matches; the returned view points at the constant table and stays
  // valid.
  for (std::string_view n : KNOWN_FEEDS)
    if (feed_id(n) == id) return n;
  return std::nullopt;
}

}  // namespace ormek_oracle
