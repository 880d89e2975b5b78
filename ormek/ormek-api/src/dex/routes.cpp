// The exchange routes: decode, (for a swap) find the pool in the ledger copy, hand the
// request to the exchange queue, answer at once with the transaction id or the refusal.
#include "ormek_api/dex.hpp"

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_api::dex {

namespace {
using vesk_http::Request;
using vesk_http::Response;
}  // namespace

// A body that does not decode yields a BodyRejection, which the handlers answer with its own
// response, not with the refused() shape.
vesk_core::Result<SwapRequest, vesk_http::BodyRejection> decode_swap(const Request& req) {
  return vesk_http::decode_json_body<SwapRequest>(req);
}
vesk_core::Result<AddLiquidityRequest, vesk_http::BodyRejection> decode_add_liquidity(const Request& req) {
  return vesk_http::decode_json_body<AddLiquidityRequest>(req);
}
vesk_core::Result<RemoveLiquidityRequest, vesk_http::BodyRejection> decode_remove_liquidity(const Request& req) {
  return vesk_http::decode_json_body<RemoveLiquidityRequest>(req);
}

namespace {

// {"error":..,"ok":false}
Response refused(std::string_view text) {
  std::string out = "{\"error\":";
  // Escaped because refusal texts can hold quotes, as the one for a bad dir does.
  append_json_string(out, text);
  out += ",\"ok\":false}";
  return answer_bare(std::move(out));
}

// {"note":..,"ok":true[,"pool":..],"tx_hash":..}
Response queued(const Hash32& id, const Hash32* pool = nullptr) {
  std::string out;
  out.reserve(200);
  out += "{\"note\":\"";
  // Added without escaping, so kQueuedNote must stay free of characters that JSON needs escaped.
  out += kQueuedNote;
  out += "\",\"ok\":true,";
  if (pool) {
    out += "\"pool\":\"";
    out += hex_lower(*pool);
    out += "\",";
  }
  out += "\"tx_hash\":\"";
  out += hex_lower(id);
  out += "\"}";
  return answer_bare(std::move(out));
}

// Handlers use the result unchecked. dex_route gives out a handler only when dex is set, so they
// should be reached through it.
DexBridge* bridge_of(const AppState& state) { return state.dex.get(); }

}  // namespace

// The pool is looked up first because its two tokens decide which one is paid in. The wallet is
// checked later, in submit_swap, so a bad from with an unknown pool is answered with kNoSuchPool.
Response swap_handler(const AppState& state, const Request& req) {
  auto r = decode_swap(req);
  if (!r.ok()) return r.error().response();
  if (!state.produces) return refused(kFollowerText);
  const auto pool_id = hex32(r->pool);
  if (!pool_id) return refused(DexSubmitError(DexSubmitError::BadPool).message());
  // One snapshot for the pool and the applied registry; no lock is held after load().
  const auto ledger = state.state ? state.state->load() : nullptr;
  // Borrowed from the snapshot, so ledger must stay alive while pool is used. No ledger gives the
  // same refusal as an unknown pool.
  const ormek_state::PoolState* pool = ledger ? ledger->pool(*pool_id) : nullptr;
  if (!pool) return refused(kNoSuchPool);
  Hash32 in_token;
  if (r->dir == "AtoB") in_token = pool->token_a;
  else if (r->dir == "BtoA") in_token = pool->token_b;
  else return refused(DexSubmitError(DexSubmitError::BadDir).message());
  auto id = bridge_of(state)->submit_swap(r->from, r->pool, r->dir, in_token, r->amount_in, r->min_out, r->sig,
                                          r->req_nonce, ledger.get());
  if (!id.ok()) return refused(id.error().message());
  return queued(*id);
}

// Unlike a swap this goes on without a ledger: submit_lp_deposit derives the pool id itself, and
// finish() then skips the applied check.
Response add_liquidity_handler(const AppState& state, const Request& req) {
  auto r = decode_add_liquidity(req);
  if (!r.ok()) return r.error().response();
  if (!state.produces) return refused(kFollowerText);
  const auto ledger = state.state ? state.state->load() : nullptr;
  auto id = bridge_of(state)->submit_lp_deposit(r->from, r->token_a, r->token_b, r->amt_a, r->amt_b, r->fee_bps,
                                                r->sig, r->req_nonce, ledger.get());
  if (!id.ok()) return refused(id.error().message());
  // The pool id goes into the answer so the client learns which pool its tokens and fee lead to.
  return queued(id->first, &id->second);
}

// The pool is not looked up here, so a well-formed id of an unknown pool is still passed on to the
// queue.
Response remove_liquidity_handler(const AppState& state, const Request& req) {
  auto r = decode_remove_liquidity(req);
  if (!r.ok()) return r.error().response();
  if (!state.produces) return refused(kFollowerText);
  const auto ledger = state.state ? state.state->load() : nullptr;
  auto id = bridge_of(state)->submit_lp_withdraw(r->from, r->pool, r->shares, r->sig, r->req_nonce, ledger.get());
  if (!id.ok()) return refused(id.error().message());
  return queued(*id);
}

// Nothing is returned both for a name that is not an exchange route and for a node without an
// exchange queue.
std::optional<vesk_http::SyncHandler> dex_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "swap_handler") fn = swap_handler;
  else if (name == "add_liquidity_handler") fn = add_liquidity_handler;
  else if (name == "remove_liquidity_handler") fn = remove_liquidity_handler;
  if (!fn || !s.dex) return std::nullopt;
  // The state is captured by copy, so the handler does not depend on the caller's AppState staying
  // alive.
  return vesk_http::SyncHandler([s, fn](const Request& r) { return fn(s, r); });
}

}  // namespace ormek_api::dex
