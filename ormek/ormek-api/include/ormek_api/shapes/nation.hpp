// Nation, gauge-feed and cover-contract answers, and the request body of a wallet-signed
// cover-contract call (`WalletTalusCallRequest`).
#pragma once

#include "ormek_api/shapes/common.hpp"
#include "ormek_vm/talus_call.hpp"

namespace ormek_api::shapes {

inline constexpr std::string_view kFinancedBy =
    "mining dev-fee carve (200 of the 750-bps dev fee; master nets 550), paid out as USDS; TEV/TEVUSD welfare runs "
    "on Corvane Graph";

// GET /v1/nation/status.
struct NationStatusResponse {
  bool active = false;
  uint64_t activation_height = 0, height = 0;
  std::string treasury_glyphs, treasury_wallet, stipend_glyphs, payout_asset = "USDS", stipend_usd_e8,
      oracle_price_usd_e8;
  uint64_t oracle_price_height = 0;
  bool oracle_price_fresh = false;
  std::string oracle_feeder;
  uint64_t usds_live_height = 0, claim_interval_blocks = 0, welfare_bps = 0;
  std::string authority_wallet, financed_by = std::string(kFinancedBy);
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<NationStatusResponse>) {
  using T = NationStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "NationStatusResponse", ORMEK_SHAPE_FIELD(T, active, Bool), ORMEK_SHAPE_FIELD(T, activation_height, U64),
      ORMEK_SHAPE_FIELD(T, height, U64), ORMEK_SHAPE_FIELD(T, treasury_glyphs, Text),
      ORMEK_SHAPE_FIELD(T, treasury_wallet, Text), ORMEK_SHAPE_FIELD(T, stipend_glyphs, Text),
      ORMEK_SHAPE_FIELD(T, payout_asset, Text), ORMEK_SHAPE_FIELD(T, stipend_usd_e8, Text),
      ORMEK_SHAPE_FIELD(T, oracle_price_usd_e8, Text), ORMEK_SHAPE_FIELD(T, oracle_price_height, U64),
      ORMEK_SHAPE_FIELD(T, oracle_price_fresh, Bool), ORMEK_SHAPE_FIELD(T, oracle_feeder, Text),
      ORMEK_SHAPE_FIELD(T, usds_live_height, U64), ORMEK_SHAPE_FIELD(T, claim_interval_blocks, U64),
      ORMEK_SHAPE_FIELD(T, welfare_bps, U64), ORMEK_SHAPE_FIELD(T, authority_wallet, Text),
      ORMEK_SHAPE_FIELD(T, financed_by, Text));
}

// GET /v1/nation/citizen.
struct CitizenResponse {
  std::string wallet;
  bool citizen = false;
  uint64_t last_claim_height = 0, next_claim_height = 0;
  bool claimable_now = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<CitizenResponse>) {
  using T = CitizenResponse;
  using namespace codec;
  return vesk_codec::record<T>("CitizenResponse", ORMEK_SHAPE_FIELD(T, wallet, Text), ORMEK_SHAPE_FIELD(T, citizen, Bool),
                               ORMEK_SHAPE_FIELD(T, last_claim_height, U64),
                               ORMEK_SHAPE_FIELD(T, next_claim_height, U64), ORMEK_SHAPE_FIELD(T, claimable_now, Bool));
}

// One feed of GET /v1/gauge: a feed without a reading writes null for value, value_e6,
// reading_date, height and attest_blake3; value is null also when not finite.
struct GaugeFeedResponse {
  std::string name, feed;
  std::optional<double> value;
  std::optional<std::string> value_e6;
  std::optional<uint32_t> reading_date;
  std::optional<uint64_t> height;
  uint32_t nonce = 0;
  std::optional<std::string> attest_blake3;
  bool fresh = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeFeedResponse>) {
  using T = GaugeFeedResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "GaugeFeedResponse", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, feed, Text),
      ORMEK_SHAPE_FIELD(T, value, Optional<F64>), ORMEK_SHAPE_FIELD(T, value_e6, Optional<Text>),
      ORMEK_SHAPE_FIELD(T, reading_date, Optional<U32>), ORMEK_SHAPE_FIELD(T, height, Optional<U64>),
      ORMEK_SHAPE_FIELD(T, nonce, U32), ORMEK_SHAPE_FIELD(T, attest_blake3, Optional<Text>),
      ORMEK_SHAPE_FIELD(T, fresh, Bool));
}

inline constexpr std::string_view kGaugeNote =
    "value = value_e6 / 1e6; attest_blake3 is the ormek-earth attest digest the reading came from (cross-check "
    "/v1/earth/attest). Nothing is committed while live_height is dormant.";

// GET /v1/gauge: live_height is a decimal string beside the numeric height.
struct GaugeStatusResponse {
  uint64_t height = 0;
  uint64_t live_height = 0;
  bool live = false;
  uint64_t max_age_blocks = 3'000'000;
  std::string feeder;
  std::vector<GaugeFeedResponse> feeds;
  std::string note = std::string(kGaugeNote);
};
// live_height written as the decimal digits in a string.
struct U64Text {
  static void json_write(vesk_codec::JsonWriter& w, uint64_t v) { w.string(std::to_string(v)); }
  static bool json_read(vesk_codec::JsonReader& r, uint64_t& v);
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugeStatusResponse>) {
  using T = GaugeStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>("GaugeStatusResponse", ORMEK_SHAPE_FIELD(T, height, U64),
                               ORMEK_SHAPE_FIELD(T, live_height, U64Text), ORMEK_SHAPE_FIELD(T, live, Bool),
                               ORMEK_SHAPE_FIELD(T, max_age_blocks, U64), ORMEK_SHAPE_FIELD(T, feeder, Text),
                               ORMEK_SHAPE_FIELD(T, feeds, List<Nested>), ORMEK_SHAPE_FIELD(T, note, Text));
}

struct TalusPolicyResponse {
  uint64_t n = 0;
  std::string holder, cover;
  uint32_t from_date = 0, until_date = 0;
  bool claimed = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<TalusPolicyResponse>) {
  using T = TalusPolicyResponse;
  using namespace codec;
  return vesk_codec::record<T>("TalusPolicyResponse", ORMEK_SHAPE_FIELD(T, n, U64), ORMEK_SHAPE_FIELD(T, holder, Text),
                               ORMEK_SHAPE_FIELD(T, cover, Text), ORMEK_SHAPE_FIELD(T, from_date, U32),
                               ORMEK_SHAPE_FIELD(T, until_date, U32), ORMEK_SHAPE_FIELD(T, claimed, Bool));
}

// GET /v1/talus.
struct TalusStatusResponse {
  std::string symbol, name, token, contract;
  uint32_t decimals = 0;
  bool live = false, bootstrapped = false;
  std::string owner, intended_owner;
  bool paused = false;
  uint64_t fee_bps = 0;
  std::string total_supply, circulating, reflect_pool, pool_balance, pool_shares, nav_per_share_e10;
  uint64_t unstake_cooldown_blocks = 0, min_premium_bps = 0;
  std::vector<TalusPolicyResponse> policies;
  std::string trigger;
  std::vector<std::string> calls;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<TalusStatusResponse>) {
  using T = TalusStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "TalusStatusResponse", ORMEK_SHAPE_FIELD(T, symbol, Text), ORMEK_SHAPE_FIELD(T, name, Text),
      ORMEK_SHAPE_FIELD(T, token, Text), ORMEK_SHAPE_FIELD(T, contract, Text), ORMEK_SHAPE_FIELD(T, decimals, U32),
      ORMEK_SHAPE_FIELD(T, live, Bool), ORMEK_SHAPE_FIELD(T, bootstrapped, Bool), ORMEK_SHAPE_FIELD(T, owner, Text),
      ORMEK_SHAPE_FIELD(T, intended_owner, Text), ORMEK_SHAPE_FIELD(T, paused, Bool), ORMEK_SHAPE_FIELD(T, fee_bps, U64),
      ORMEK_SHAPE_FIELD(T, total_supply, Text), ORMEK_SHAPE_FIELD(T, circulating, Text),
      ORMEK_SHAPE_FIELD(T, reflect_pool, Text), ORMEK_SHAPE_FIELD(T, pool_balance, Text),
      ORMEK_SHAPE_FIELD(T, pool_shares, Text), ORMEK_SHAPE_FIELD(T, nav_per_share_e10, Text),
      ORMEK_SHAPE_FIELD(T, unstake_cooldown_blocks, U64), ORMEK_SHAPE_FIELD(T, min_premium_bps, U64),
      ORMEK_SHAPE_FIELD(T, policies, List<Nested>), ORMEK_SHAPE_FIELD(T, trigger, Text),
      ORMEK_SHAPE_FIELD(T, calls, Texts));
}

// ---- request body of POST /v1/talus/call_wallet (fee 0 when absent)
using ormek_vm::contracts::talus_cover::TalusCall;
struct WalletTalusCallRequest {
  std::string caller;
  TalusCall call;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletTalusCallRequest&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletTalusCallRequest>) {
  using T = WalletTalusCallRequest;
  using namespace codec;
  return vesk_codec::record<T>("WalletTalusCallRequest", ORMEK_SHAPE_FIELD(T, caller, Text),
                               ORMEK_SHAPE_FIELD(T, call, Nested),
                               ORMEK_SHAPE_FIELD(T, fee, U64, vesk_codec::Presence::Defaulted),
                               ORMEK_SHAPE_FIELD(T, sig, Text), ORMEK_SHAPE_FIELD(T, req_nonce, U64));
}

}  // namespace ormek_api::shapes
