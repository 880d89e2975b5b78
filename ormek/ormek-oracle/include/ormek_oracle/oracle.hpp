// The price oracle and the gauge feeds as the ledger stores them: reserved contract
// slots, their readers, freshness and date rules, feed naming and the SetContractSlot
// builders of a push. Pure functions of their arguments; the readers only look slots up
// and rely on the ledger's owner to keep it unchanged while they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ormek_state/ledger.hpp"

namespace ormek_oracle {

using ormek_state::Hash32;
using ormek_state::OrmekState;
using ormek_state::StateMutation;
using u128 = unsigned __int128;
using i128 = __int128;

constexpr Hash32 filled(uint8_t b) {
  Hash32 h{};
  for (auto& x : h) x = b;
  return h;
}

inline constexpr Hash32 ORACLE_CONTRACT_ID = filled(0x0C);
inline constexpr Hash32 GAUGE_CONTRACT_ID = filled(0x0D);
inline constexpr Hash32 PRICE_SLOT = filled(0x01);
inline constexpr Hash32 FEEDER_SLOT = filled(0x02);
inline constexpr Hash32 PRICE_HEIGHT_SLOT = filled(0x03);
inline constexpr uint64_t MAX_PRICE_AGE_BLOCKS = 40'000;

// A committed gauge reading (slot F: value_e6 i128 | date u32 | height u64 | nonce u32,
// all little-endian; slot NOT F: the attestation digest).
struct GaugeReading {
  i128 value_e6 = 0;
  uint32_t reading_date = 0;
  uint64_t height = 0;
  uint32_t nonce = 0;
  Hash32 attest_blake3{};
  bool operator==(const GaugeReading&) const = default;
};

// US dollars per whole coin x 10^8; 0 when unset.
u128 read_price(const OrmekState& state);
// The delegated feeder; none when unset or all zero.
std::optional<Hash32> read_feeder(const OrmekState& state);
// Height of the block that applied the last price push; 0 when unset.
uint64_t read_price_height(const OrmekState& state);
// A set, non-zero price pushed at a height h with 0 < h <= height and height - h <= 40,000.
bool price_is_fresh(const OrmekState& state, uint64_t height);
// The two slot writes of a price push: price, then push height.
std::vector<StateMutation> price_mutations(u128 price, uint64_t height);

std::optional<GaugeReading> read_gauge(const OrmekState& state, const Hash32& feed_id);
// The two slot writes of a gauge push: the packed reading, then the attestation. Packs
// what it is given and checks nothing.
std::vector<StateMutation> gauge_mutations(const Hash32& feed_id, i128 value_e6, uint32_t reading_date, uint64_t height,
                                           uint32_t nonce, const Hash32& attest_blake3);
inline uint64_t gauge_live_height() { return 0; }
inline bool gauge_active(uint64_t) { return true; }
// YYYYMMDD from 20000000 to 22009999, month 1..12, day 1..31 (not checked against the month).
bool plausible_reading_date(uint32_t date);
// BLAKE3("ormek-gauge-v1|" || name); any name has an id.
Hash32 feed_id(std::string_view name);
// The known feed whose id this is, tried in table order; none otherwise.
std::optional<std::string_view> feed_name(const Hash32& id);

// The six known feeds, in table order.
inline constexpr std::string_view KNOWN_FEEDS[] = {"earth.k_resid",         "earth.k_p99",       "bio.k_bio",
                                                   "bio.breathing_pgc_day", "bio.ops_atp_log10", "bio.ppm"};

// Slot value helpers shared by the built-in engines: little-endian integers in the low
// bytes, the rest zero.
Hash32 u128_slot(u128 v);
Hash32 u64_slot(uint64_t v);
u128 slot_u128(const Hash32& v);
uint64_t slot_u64(const Hash32& v);

}  // namespace ormek_oracle
