// The stablecoin routes: decode, (transfer) dry-run against the ledger copy, hand the
// request to the queue, answer the id or the refusal.
#include <memory>

#include "ormek_api/envelope.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/send.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::usds {

namespace {

using vesk_codec::JsonValue;
using vesk_http::Request;
using vesk_http::Response;

std::string refusal(std::string text) {
  JsonValue o = JsonValue::object();
  o.members["error"] = JsonValue::string(std::move(text));
  o.members["ok"] = JsonValue::boolean_(false);
  return shapes::value_text(o);
}

std::string outcome(const vesk_core::Result<Hash32, UsdsSubmitError>& r) {
  if (!r.ok()) return refusal(r.error().message());
  JsonValue o = JsonValue::object();
  o.members["note"] = JsonValue::string(std::string(kQueuedNote));
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["tx_hash"] = JsonValue::string(hex_lower(*r));
  return shapes::value_text(o);
}

std::shared_ptr<const ormek_state::OrmekState> ledger_of(const AppState& state) {
  return state.state ? state.state->load() : nullptr;
}

template <class T, class F>
Response handle(const AppState& state, const Request& req, F&& answer) {
  auto r = vesk_http::decode_json_body<T>(req);
  if (!r.ok()) return r.error().response();
  return answer_bare(answer(state, *r));
}

}  // namespace

uint64_t current_height(const AppState& state) {
  if (state.mining)
    if (auto tip = state.mining->current_tip()) return tip->height;
  const uint64_t applied = height::get();
  return applied == height::UNSET ? 0 : applied;
}

std::string mint_answer(const AppState& state, const UsdsMintRequest& r) {
  if (!state.produces || !state.usds) return refusal(std::string(kNotProducingText));
  auto ledger = ledger_of(state);
  return outcome(state.usds->submit_mint(r.from, r.ormek_amount, r.sig, r.req_nonce, ledger.get()));
}

std::string redeem_answer(const AppState& state, const UsdsRedeemRequest& r) {
  if (!state.produces || !state.usds) return refusal(std::string(kNotProducingText));
  auto ledger = ledger_of(state);
  return outcome(state.usds->submit_redeem(r.from, r.usds_amount, r.sig, r.req_nonce, ledger.get()));
}

std::string transfer_answer(const AppState& state, const UsdsTransferRequest& r) {
  if (!state.produces || !state.usds) return refusal(std::string(kNotProducingText));
  auto ledger = ledger_of(state);
  auto from = hex32(r.from);
  auto to = hex32(r.to);
  if (from && to && ledger) {
    // The transfer as the block will carry it, tried on the applied ledger: a refusal
    // here costs neither the signature check nor the nonce.
    const uint64_t h = current_height(state);
    ormek_tx::Send s;
    s.from = *from;
    s.to = *to;
    s.amount = r.amount;
    s.token = USDS_TOKEN_ID;
    auto tried = ormek_apply::apply_tx_inner(*ledger, send::to_signed(ormek_tx::OrmekTx{s}), h);
    if (!tried.ok()) {
      JsonValue o = JsonValue::object();
      o.members["error"] = JsonValue::string(tried.error().display());
      o.members["height"] = JsonValue::u64(h);
      o.members["ok"] = JsonValue::boolean_(false);
      return shapes::value_text(o);
    }
  }
  return outcome(state.usds->submit_transfer(r.from, r.to, r.amount, r.sig, r.req_nonce, ledger.get()));
}

Response usds_mint_handler(const AppState& state, const Request& req) {
  return handle<UsdsMintRequest>(state, req, mint_answer);
}
Response usds_redeem_handler(const AppState& state, const Request& req) {
  return handle<UsdsRedeemRequest>(state, req, redeem_answer);
}
Response usds_transfer_handler(const AppState& state, const Request& req) {
  return handle<UsdsTransferRequest>(state, req, transfer_answer);
}

std::optional<vesk_http::SyncHandler> usds_route(std::string_view name, const AppState& s) {
  if (!s.usds) return std::nullopt;
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "usds_mint_handler") fn = usds_mint_handler;
  else if (name == "usds_redeem_handler") fn = usds_redeem_handler;
  else if (name == "usds_transfer_handler") fn = usds_transfer_handler;
  if (!fn) return std::nullopt;
  return vesk_http::SyncHandler([s, fn](const Request& r) { return fn(s, r); });
}

}  // namespace ormek_api::usds
