// Mining answers (challenge, miners, attribution, hashrate history), the two records of
// the mining-history store, the network gauge's not-ready answer, and the request body of
// a mining solution (`Submission` with its `DualLaneBlock`).
#pragma once

#include "ormek_api/shapes/common.hpp"
#include "vesk_vdf/vdf.hpp"
#include "vesk_vdf/vdf_codec.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_api::shapes {

// GET /v1/mining/challenge, sent bare: the miner library's record (one owner).
using MiningChallenge = vesk_miner::client::Challenge;

// Miner kinds 0, 1, 2 and their texts.
enum class MinerKind : uint8_t { Cpu, Gpu, Unknown };
constexpr auto vesk_codec_describe(vesk_codec::Tag<MinerKind>) {
  return vesk_codec::unit_enum<MinerKind>("MinerKind", "cpu", "gpu", "unknown");
}

struct MinerEntry {
  std::string wallet, rig;
  double hash_rate = 0;
  uint64_t last_seen_secs_ago = 0;
  MinerKind kind = MinerKind::Unknown;
  std::optional<bool> shielded;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<MinerEntry>) {
  using T = MinerEntry;
  using namespace codec;
  return vesk_codec::record<T>("MinerEntry", ORMEK_SHAPE_FIELD(T, wallet, Text), ORMEK_SHAPE_FIELD(T, rig, Text),
                               ORMEK_SHAPE_FIELD(T, hash_rate, F64), ORMEK_SHAPE_FIELD(T, last_seen_secs_ago, U64),
                               ORMEK_SHAPE_FIELD(T, kind, Nested), ORMEK_SHAPE_FIELD(T, shielded, Optional<Bool>));
}

// GET /v1/mining/miners: every member always written.
struct MinersResponse {
  std::optional<uint64_t> height;
  double net_hps = 0;
  uint64_t live_miners = 0, blocks_accepted = 0, shares_accepted = 0, queued_solves = 0;
  std::vector<std::pair<std::string, uint64_t>> rejects;
  double my_hps = 0;
  std::vector<MinerEntry> miners;
  double shielded_hps = 0, shielded_hps_pct = 0;
  std::optional<uint64_t> registered_shield_keys;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<MinersResponse>) {
  using T = MinersResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "MinersResponse", ORMEK_SHAPE_FIELD(T, height, Optional<U64>), ORMEK_SHAPE_FIELD(T, net_hps, F64),
      ORMEK_SHAPE_FIELD(T, live_miners, U64), ORMEK_SHAPE_FIELD(T, blocks_accepted, U64),
      ORMEK_SHAPE_FIELD(T, shares_accepted, U64), ORMEK_SHAPE_FIELD(T, queued_solves, U64),
      ORMEK_SHAPE_FIELD(T, rejects, ReasonCounts), ORMEK_SHAPE_FIELD(T, my_hps, F64),
      ORMEK_SHAPE_FIELD(T, miners, List<Nested>), ORMEK_SHAPE_FIELD(T, shielded_hps, F64),
      ORMEK_SHAPE_FIELD(T, shielded_hps_pct, F64), ORMEK_SHAPE_FIELD(T, registered_shield_keys, Optional<U64>));
}

// GET /v1/mining/attribution; the three values are decimal strings.
struct AttributionResponse {
  uint64_t blocks = 0, height_lo = 0, height_hi = 0, real_solve_blocks = 0, share_pool_blocks = 0,
           producer_fallback_blocks = 0;
  u128 real_solve_value = 0, share_pool_value = 0, producer_fallback_value = 0;
  double producer_fallback_pct = 0, mean_payees_when_paid = 0;
  uint64_t blocks_with_shielded_payees = 0;
  double shielded_value_pct = 0;
  bool alarm = false;
  std::string verdict;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<AttributionResponse>) {
  using T = AttributionResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "AttributionResponse", ORMEK_SHAPE_FIELD(T, blocks, U64), ORMEK_SHAPE_FIELD(T, height_lo, U64),
      ORMEK_SHAPE_FIELD(T, height_hi, U64), ORMEK_SHAPE_FIELD(T, real_solve_blocks, U64),
      ORMEK_SHAPE_FIELD(T, share_pool_blocks, U64), ORMEK_SHAPE_FIELD(T, producer_fallback_blocks, U64),
      ORMEK_SHAPE_FIELD(T, real_solve_value, Amount), ORMEK_SHAPE_FIELD(T, share_pool_value, Amount),
      ORMEK_SHAPE_FIELD(T, producer_fallback_value, Amount), ORMEK_SHAPE_FIELD(T, producer_fallback_pct, F64),
      ORMEK_SHAPE_FIELD(T, mean_payees_when_paid, F64), ORMEK_SHAPE_FIELD(T, blocks_with_shielded_payees, U64),
      ORMEK_SHAPE_FIELD(T, shielded_value_pct, F64), ORMEK_SHAPE_FIELD(T, alarm, Bool),
      ORMEK_SHAPE_FIELD(T, verdict, Text));
}

// One hashrate sample: an answer element and the raw record of the mining-history store
// (a non-finite hashrate is stored as null and reads back as NaN).
struct HistoryPoint {
  uint64_t timestamp = 0;
  double hashrate = 0;
  uint32_t miners = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<HistoryPoint>) {
  using T = HistoryPoint;
  using namespace codec;
  return vesk_codec::record<T>("HistoryPoint", ORMEK_SHAPE_FIELD(T, timestamp, U64),
                               ORMEK_SHAPE_FIELD(T, hashrate, F64), ORMEK_SHAPE_FIELD(T, miners, U32));
}
struct HistoryResponse {
  std::vector<HistoryPoint> history;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<HistoryResponse>) {
  using T = HistoryResponse;
  using namespace codec;
  return vesk_codec::record<T>("HistoryResponse", ORMEK_SHAPE_FIELD(T, history, List<Nested>));
}
// A bucket aggregate of the mining-history store.
struct HistoryAgg {
  double sum_hashrate = 0, max_hashrate = 0, sum_miners = 0;
  uint32_t max_miners = 0;
  uint64_t n = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<HistoryAgg>) {
  using T = HistoryAgg;
  using namespace codec;
  return vesk_codec::record<T>("Agg", ORMEK_SHAPE_FIELD(T, sum_hashrate, F64), ORMEK_SHAPE_FIELD(T, max_hashrate, F64),
                               ORMEK_SHAPE_FIELD(T, sum_miners, F64), ORMEK_SHAPE_FIELD(T, max_miners, U32),
                               ORMEK_SHAPE_FIELD(T, n, U64));
}

// The gauge answer while its window holds one sample (sent bare, keys sorted).
inline constexpr std::string_view kGaugeNotReadyReason =
    "a window needs two samples; this call established the baseline. Poll again.";
vesk_codec::JsonValue gauge_not_ready(uint64_t ts_ms);

// ---- request body of POST /v1/mining/submit

// The mined solution and the body around it: the miner library's records (one owner;
// their descriptors live beside them).
using DualLaneBlock = vesk_miner::DualLaneBlock;
using Submission = vesk_miner::client::Submission;

}  // namespace ormek_api::shapes
