// The mining routes: GET /v1/mining/challenge, POST /v1/mining/submit and GET
// /v1/mining/miners (each also under /api/v1). Thin adapters over the node's one
// `MiningBridge`: decode the request, call the bridge, write the answer. The challenge and
// submit answers are bare compact JSON (a relay spots an accepted submission by the text
// `"accepted":true`); u64 values are exact decimal numbers, byte strings arrays of numbers.
//
// The decoding and writing pieces are pure and exposed for tests and fuzzing; the
// handlers hold no lock of their own (the bridge locks inside).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::mining_routes {

// A decimal floating-point number in the grammar of the query decoder:
//   [+-] ( "inf" | "infinity" | "nan" | digits ["." digits*] | "." digits ) [(e|E) [+-] digits]
// (words in any case, the exponent only after a number), correctly rounded; overflow
// gives an infinity and underflow zero. Errors: "cannot parse float from empty string",
// "invalid float literal".
vesk_core::Result<double, std::string> parse_float(std::string_view text);

// The challenge request's query: every key optional, each at most once, others ignored.
struct ChallengeQuery {
  std::optional<std::string> wallet;
  std::optional<double> hps;
  std::optional<std::string> rig;
  std::optional<std::string> kind;
};
// Pairs are read in order; the first refusal wins: "duplicate field `{key}`" at a key's
// second appearance, or the float error of `hps`.
vesk_core::Result<ChallengeQuery, std::string> parse_challenge_query(std::string_view query);

// The rig name a miner gave: its ASCII letters, digits, '+', '-' and '.', at most 24 of
// them; nothing when none is left.
std::optional<std::string> clean_rig(std::string_view rig);

// The bare challenge answer.
std::string challenge_json(const shapes::MiningChallenge& c);

// The submit answer: {"accepted":..,"reason":..,"share":..}.
std::string submit_accepted_json(bool share);
std::string submit_rejected_json(std::string_view code, std::string_view message);

// The shielded-address registry's view the miners listing needs: membership and size.
// Marks each row's `shielded` (null when its wallet text is not 32 bytes of hex) and
// returns the summed rate of the registered rows; with no ledger every row is null and
// `registered` is left empty.
double mark_shielded(std::vector<shapes::MinerEntry>& rows, const ormek_state::OrmekState* ledger,
                     std::optional<uint64_t>& registered);

// The handlers, over `state.mining` (which must be set for them to be mounted).
vesk_http::Response mining_challenge(const AppState& state, const vesk_http::Request& req);
vesk_http::Response mining_submit(const AppState& state, const vesk_http::Request& req);
vesk_http::Response mining_miners(const AppState& state, const vesk_http::Request& req);

// The handler of a mining route by its table name, when the state carries a bridge.
std::optional<vesk_http::SyncHandler> mining_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::mining_routes
