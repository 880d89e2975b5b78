// The market views (each also under /api/v1), read-only over the API's ledger copy:
//   GET /v1/pools        {"ok":true,"pools":[...]}: every pool, ascending by id, keys sorted
//   GET /v1/usds/status  the envelope around UsdsStatusResponse (oracle price, freshness,
//                        feeder, vault, supply, collateral ratio, the fixed parameters)
//   GET /v1/usds/quote   ?wallet=&ormek_amount= | &usds_amount=: the mint or redemption the
//                        ledger would make at the current height, or its refusal, keys sorted
// The current height is the stablecoin routes' (usds::current_height). Nothing is locked:
// each answer reads one snapshot of the ledger copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_api/app_state.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::market_views {

using u128 = unsigned __int128;

inline constexpr uint64_t kMaxPriceAgeBlocks = 40000;
inline constexpr uint64_t kMintBufferBps = 10500;
inline constexpr uint64_t kFeeBps = 30;
inline constexpr uint8_t kUsdsDecimals = 8;

// The quote's query. Amounts decimal (an optional "+"), u128.
struct UsdsQuoteQuery {
  std::optional<u128> ormek_amount, usds_amount;
  std::string wallet;
  bool operator==(const UsdsQuoteQuery&) const = default;
};
// From the raw query text, with the query decoder's reasons ("missing field `wallet`",
// "duplicate field `{}`", "invalid digit found in string", ...).
vesk_core::Result<UsdsQuoteQuery, std::string> decode_quote_query(std::string_view query);

// Vault × price / 10^10 × 10,000 / supply: 0 with no supply or price or when the product
// overflows; saturated at 2^64 − 1.
uint64_t collateral_bps(u128 vault, u128 price, u128 supply);

// The answers' JSON texts (null ledger: read as empty).
std::string pools_text(const ormek_state::OrmekState* ledger);
shapes::UsdsStatusResponse usds_status(const ormek_state::OrmekState* ledger, uint64_t height);
std::string quote_text(const ormek_state::OrmekState* ledger, const UsdsQuoteQuery& q, uint64_t height);

vesk_http::Response pools_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_status_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_quote_handler(const AppState& state, const vesk_http::Request& req);

// The handler of a market-view route-table name.
std::optional<vesk_http::SyncHandler> market_views_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::market_views
