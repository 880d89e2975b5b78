// The USDC balance of an EVM address on Ethereum or Polygon mainnet, read with one
// JSON-RPC `eth_call` of the token's `balanceOf` against a short list of endpoints tried in
// order, served on GET /v1/eth/usdc (and /api/v1/eth/usdc). Read-only: nothing is stored.
//
// Every answer an endpoint gives is checked before it is believed: a JSON-RPC 2.0 object
// with id 1 whose `result` is one 32-byte word ("0x" + 64 hex digits); the endpoint's chain
// id (`eth_chainId`) is asked once per endpoint URL and remembered; bodies are capped at
// 64 KiB; a failing endpoint (transport, status, body, chain, word, overflow) passes the
// read on to the next one. A request takes at most 8 s, a read at most 25 s in all.
//
// The reads block, so the route runs them on a pool of its own (8 threads), never on the
// API's connection loops, and refuses a ninth read in flight. A provider key never appears
// in an answer or an error: endpoint URLs in texts are cut to scheme, host and port.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {
struct AppState;
}

namespace ormek_api::eth {

using u128 = unsigned __int128;

struct Chain {
  enum class Id : uint8_t { Ethereum, Polygon };
  Id id = Id::Ethereum;

  // Trimmed, ASCII lower-cased, then: "", "eth", "ethereum", "mainnet", "ethereum-mainnet"
  // are Ethereum; "matic", "polygon", "polygon-pos" are Polygon; anything else nothing.
  static std::optional<Chain> parse(std::string_view text);

  std::string_view name() const;      // "ethereum" / "polygon"
  uint64_t chain_id() const;          // 1 / 137
  std::string_view contract() const;  // the USDC token contract, mixed case as sent
  bool operator==(const Chain&) const = default;
};

inline constexpr Chain kEthereum{Chain::Id::Ethereum};
inline constexpr Chain kPolygon{Chain::Id::Polygon};

// One endpoint to try. `allow_private`: the operator's own node may sit on loopback or a
// private network (ETH_RPC_URL); the public endpoints and the hosted provider may not.
struct Endpoint {
  std::string url;
  bool allow_private = false;
  std::string secret;  // a provider key inside `url`, hidden wherever it would appear
};

// Limits of one read (the defaults are the service's; tests shorten them).
struct ReadLimits {
  std::chrono::milliseconds per_endpoint{8'000};  // each request to an endpoint
  std::chrono::milliseconds overall{25'000};
};

inline constexpr std::size_t kMaxAnswerBody = 64 << 10;
inline constexpr std::size_t kMaxReadsInFlight = 8;

inline constexpr std::string_view kBadAddressText = "address must be a 20-byte hex EVM address (0x + 40 hex chars)";
inline constexpr std::string_view kNotOneWordText = "RPC result is not one 32-byte word";
inline constexpr std::string_view kBusyText = "too many balance reads in flight — try again";

// The hosted provider's key file: ~/.ormek/alchemy.key (nullopt without HOME).
std::optional<std::filesystem::path> provider_key_path();

// The endpoints of one read, built afresh each time: for Ethereum with ETH_RPC_URL set (even
// empty) that URL alone; else the hosted provider's URL when `key_file` (at most 4 KiB) holds
// a key (trimmed, not empty), then the chain's public endpoints (2 for Ethereum, 3 for Polygon).
std::vector<Endpoint> endpoints_for(Chain chain, const std::optional<std::filesystem::path>& key_file);

// "0x70a08231" and the address (optional "0x", 40 hex digits) lower-cased and left-padded
// to 64 digits; kBadAddressText otherwise.
vesk_core::Result<std::string, std::string> balance_call_data(std::string_view address);

// The JSON-RPC bodies sent: compact, members in this order.
std::string balance_call_body(std::string_view data, Chain chain);
std::string chain_id_body();

// One endpoint's answer body to the balance call: the balance, or that endpoint's error
// ("response not JSON: …", "RPC error: …", "RPC response missing \"result\"",
// kNotOneWordText, "balance overflows u128 or isn't hex: …").
vesk_core::Result<u128, std::string> read_balance_answer(std::string_view body);
// The same for `eth_chainId`: the chain id (a quantity of at most 64 bits).
vesk_core::Result<uint64_t, std::string> read_chain_id_answer(std::string_view body);

// `text` with every endpoint URL of `endpoints` cut to scheme, host and port, and the key
// of each (user information, path, query, fragment) removed wherever it still appears.
std::string hide_secrets(std::string text, const std::vector<Endpoint>& endpoints);
// scheme://host[:port] of a URL (the text before any user information dropped too).
std::string url_origin(std::string_view url);

// The blocking read against the given endpoints, in order.
vesk_core::Result<u128, std::string> usdc_balance_raw_with(std::string_view address, Chain chain,
                                                           const std::vector<Endpoint>& endpoints,
                                                           ReadLimits limits = {});
// The same against endpoints_for(chain, provider_key_path()).
vesk_core::Result<u128, std::string> usdc_balance_raw(std::string_view address, Chain chain);

// "1.234567" for 1,234,567: the quotient by 10^6, ".", the remainder in 6 digits.
std::string format_balance(u128 raw);
// The bare answers: {"balance","balance_raw","chain","decimals":6,"ok":true,"symbol":"USDC"}
// and {"error","ok":false}.
std::string success_json(u128 raw, Chain chain);
std::string failure_json(std::string_view error);

// GET /v1/eth/usdc: query `address` (required) and `chain`; the chain is checked first.
// The read runs on the route's pool; at most kMaxReadsInFlight at once (kBusyText beyond).
boost::asio::awaitable<vesk_http::Response> eth_usdc_handler(const vesk_http::Request& request);

// Reads in flight on the route's pool right now.
std::size_t reads_in_flight();

// The route by table name ("eth_usdc_handler"), nothing for other names. It reads no
// state of the API's.
std::optional<vesk_http::Handler> eth_route(std::string_view name, const AppState& state);

// Tests: forget the remembered chain ids.
void forget_chain_ids_for_tests();

}  // namespace ormek_api::eth
