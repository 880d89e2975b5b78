// Exchange-pool, bridge and stablecoin answers. The pool list is a generic value sent
// bare (keys sorted); lock records write `amount` as a bare JSON number, all its digits.
#pragma once

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

struct PoolSummary {
  std::string id, token_a, token_b, sym_a, sym_b;
  u128 reserve_a = 0, reserve_b = 0, lp_shares = 0;
  uint64_t fee_bps = 0;
};
// GET /v1/pools: {"ok":true,"pools":[...]} with every pool's keys in ascending order.
vesk_codec::JsonValue pools_answer(const std::vector<PoolSummary>& pools);

// GET /v1/bridge/status. `relayer_source`: "file" when the relayer and the pause switch
// are an admin act's (the bridge's admin state file), "environment" while they are the
// start-up settings'.
struct BridgeStatusResponse {
  std::string vault, vault_balance;
  std::optional<std::string> vault_note_balance, relayer, admin;
  bool paused = false;
  uint64_t lock_count = 0;
  std::string relayer_source;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgeStatusResponse>) {
  using T = BridgeStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>("BridgeStatusResponse", ORMEK_SHAPE_FIELD(T, vault, Text),
                               ORMEK_SHAPE_FIELD(T, vault_balance, Text),
                               ORMEK_SHAPE_FIELD(T, vault_note_balance, Optional<Text>),
                               ORMEK_SHAPE_FIELD(T, relayer, Optional<Text>), ORMEK_SHAPE_FIELD(T, admin, Optional<Text>),
                               ORMEK_SHAPE_FIELD(T, paused, Bool), ORMEK_SHAPE_FIELD(T, lock_count, U64),
                               ORMEK_SHAPE_FIELD(T, relayer_source, Text));
}

// GET /v1/usds_bridge/status: the bridge status without vault_note_balance.
struct UsdsBridgeStatusResponse {
  std::string vault, vault_balance;
  std::optional<std::string> relayer, admin;
  bool paused = false;
  uint64_t lock_count = 0;
  std::string relayer_source;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsBridgeStatusResponse>) {
  using T = UsdsBridgeStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>("UsdsBridgeStatusResponse", ORMEK_SHAPE_FIELD(T, vault, Text),
                               ORMEK_SHAPE_FIELD(T, vault_balance, Text), ORMEK_SHAPE_FIELD(T, relayer, Optional<Text>),
                               ORMEK_SHAPE_FIELD(T, admin, Optional<Text>), ORMEK_SHAPE_FIELD(T, paused, Bool),
                               ORMEK_SHAPE_FIELD(T, lock_count, U64), ORMEK_SHAPE_FIELD(T, relayer_source, Text));
}

// GET /v1/bridge/locks elements.
struct LockRecord {
  uint64_t id = 0;
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, tx_hash;
  std::vector<std::string> part_tx_hashes;
  uint64_t ts_ms = 0;
  bool settled = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<LockRecord>) {
  using T = LockRecord;
  using namespace codec;
  return vesk_codec::record<T>("LockRecord", ORMEK_SHAPE_FIELD(T, id, U64), ORMEK_SHAPE_FIELD(T, from, Text),
                               ORMEK_SHAPE_FIELD(T, amount, NumU128), ORMEK_SHAPE_FIELD(T, dest_polygon_address, Text),
                               ORMEK_SHAPE_FIELD(T, tx_hash, Text), ORMEK_SHAPE_FIELD(T, part_tx_hashes, Texts),
                               ORMEK_SHAPE_FIELD(T, ts_ms, U64), ORMEK_SHAPE_FIELD(T, settled, Bool));
}
// GET /v1/usds_bridge/locks elements: no part_tx_hashes.
struct UsdsLockRecord {
  uint64_t id = 0;
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, tx_hash;
  uint64_t ts_ms = 0;
  bool settled = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsLockRecord>) {
  using T = UsdsLockRecord;
  using namespace codec;
  return vesk_codec::record<T>("UsdsLockRecord", ORMEK_SHAPE_FIELD(T, id, U64), ORMEK_SHAPE_FIELD(T, from, Text),
                               ORMEK_SHAPE_FIELD(T, amount, NumU128), ORMEK_SHAPE_FIELD(T, dest_polygon_address, Text),
                               ORMEK_SHAPE_FIELD(T, tx_hash, Text), ORMEK_SHAPE_FIELD(T, ts_ms, U64),
                               ORMEK_SHAPE_FIELD(T, settled, Bool));
}

// GET /v1/usds/status.
struct UsdsStatusResponse {
  std::string price;
  uint64_t price_height = 0;
  bool price_fresh = false;
  uint64_t max_price_age_blocks = 0;
  std::string feeder, vault_ormek, usds_supply;
  uint64_t collateral_bps = 0, height = 0, live_height = 0;
  bool live = false;
  uint8_t usds_decimals = 0;
  uint64_t mint_buffer_bps = 0, fee_bps = 0;
  std::string vault_wallet, token_id;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsStatusResponse>) {
  using T = UsdsStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "UsdsStatusResponse", ORMEK_SHAPE_FIELD(T, price, Text), ORMEK_SHAPE_FIELD(T, price_height, U64),
      ORMEK_SHAPE_FIELD(T, price_fresh, Bool), ORMEK_SHAPE_FIELD(T, max_price_age_blocks, U64),
      ORMEK_SHAPE_FIELD(T, feeder, Text), ORMEK_SHAPE_FIELD(T, vault_ormek, Text), ORMEK_SHAPE_FIELD(T, usds_supply, Text),
      ORMEK_SHAPE_FIELD(T, collateral_bps, U64), ORMEK_SHAPE_FIELD(T, height, U64), ORMEK_SHAPE_FIELD(T, live_height, U64),
      ORMEK_SHAPE_FIELD(T, live, Bool), ORMEK_SHAPE_FIELD(T, usds_decimals, U8),
      ORMEK_SHAPE_FIELD(T, mint_buffer_bps, U64), ORMEK_SHAPE_FIELD(T, fee_bps, U64),
      ORMEK_SHAPE_FIELD(T, vault_wallet, Text), ORMEK_SHAPE_FIELD(T, token_id, Text));
}

}  // namespace ormek_api::shapes
