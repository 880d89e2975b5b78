// The core handlers of the API. Synchronous ones answer at once from AppState; the two
// waiting ones (event stream, transaction wait) live in streams.hpp.
#pragma once

#include <variant>

#include <optional>
#include <string>
#include <string_view>

#include "ormek_api/app_state.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {

// A transaction's status as the API reports it.
struct TxStatusResponse {
  std::string tx_hash;
  std::string status;  // "pending", "applied", "rejected", "mempool", "unknown"
  std::optional<std::string> reason;
  // With "mempool": the final height at which this node first admitted the transaction
  // (a client can tell how long it has waited); left out of the JSON otherwise.
  std::optional<uint64_t> first_seen_height;

  bool terminal() const { return status == "applied" || status == "rejected"; }
  std::string json() const;
};

// Shielded bridge, then the ledger copy's applied registry, then the mempool.
TxStatusResponse tx_status_of(const AppState& state, const Hash32& id, std::string_view id_text);

// Height at which the applied registry of the ledger copy recorded `key`, if it did.
std::optional<uint64_t> applied_height(const ormek_state::OrmekState& ledger, const Hash32& key);

// "height" of the certificate slot, when the slot holds one with such a member.
std::optional<uint64_t> certified_height(const AppState& state);

vesk_http::Response balance(const AppState& state, const vesk_http::Request& req);
vesk_http::Response supply(const AppState& state, const vesk_http::Request& req);
// POST /v1/transactions runs in two steps around the mempool's answer, which the route
// waits for (streams.hpp): the checks before the hand-over give an answer, or the
// transaction with its id in hex; then the answer for what became of it.
struct SubmitChecked {
  ormek_tx::SignedTx tx;
  std::string id_hex;
};
std::variant<vesk_http::Response, SubmitChecked> submit_checks(const AppState& state, const vesk_http::Request& req);
vesk_http::Response submit_answer(const std::string& id_hex, MempoolPort::Kept kept);
vesk_http::Response tx_status(const AppState& state, const vesk_http::Request& req);
// GET /v1/integrity: a bare object, members in ascending name order.
vesk_http::Response integrity_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response events_status(const AppState& state, const vesk_http::Request& req);
vesk_http::Response webhook_get(const AppState& state, const vesk_http::Request& req);
vesk_http::Response webhook_delete(const AppState& state, const vesk_http::Request& req);
// POST /v1/webhooks, run where blocking is allowed (it may resolve the target's host).
vesk_http::Response webhook_register_now(const AppState& state, const vesk_http::Request& req);

// 400 (not JSON) or 422 (JSON of the wrong shape) in the framework's plain-text words.
vesk_http::Response body_refusal(std::string_view body, const std::string& decoder_message);

}  // namespace ormek_api
