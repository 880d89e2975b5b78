// The native bridge's HTTP routes: decode, call the bridge, answer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ormek_api/bridge.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/streams.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/json_body.hpp"
#include "vesk_http/query.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_api::bridge {

namespace {

using vesk_codec::JsonValue;
using vesk_http::Request;
using vesk_http::Response;

constexpr std::string_view kLockNote = "queued for the next braid block \u2014 the relayer mints on Polygon once every part settles";
constexpr std::string_view kUnlockNote = "queued for the next braid block";
constexpr std::string_view kPrepareNote = "sign the message over these parts IN ORDER, then POST /v1/bridge/lock";
constexpr std::string_view kSignFormat =
    "ormek-rpc/v1|bridge_lock_shielded|{from}|{amount}|{dest}|{amount0}|{cm0}|...|nonce={req_nonce}";

Response bare(const JsonValue& v) { return answer_bare(shapes::value_text(v)); }

Response refused(std::string_view text) {
  JsonValue o = JsonValue::object();
  o.members["error"] = JsonValue::string(std::string(text));
  o.members["ok"] = JsonValue::boolean_(false);
  return bare(o);
}

JsonValue hex_list(const std::vector<std::string>& ids) {
  JsonValue a = JsonValue::array();
  for (const auto& id : ids) a.items.push_back(JsonValue::string(id));
  return a;
}

template <class T>
vesk_core::Result<T, Response> decode(const Request& req) {
  auto r = vesk_http::decode_json_body<T>(req);
  if (!r.ok()) return vesk_core::Err(r.error().response());
  return std::move(*r);
}

std::shared_ptr<const ormek_state::OrmekState> ledger_of(const AppState& s) {
  return s.state ? s.state->load() : nullptr;
}

}  // namespace

Response bridge_lock_prepare_handler(const AppState& state, const Request& req) {
  auto body = decode<BridgePrepareRequest>(req);
  if (!body.ok()) return std::move(body.error());
  auto r = state.bridge->prepare_lock(body->amount);
  if (!r.ok()) return refused(r.error().text);
  JsonValue o = JsonValue::object();
  o.members["lock_id"] = JsonValue::u64(r->lock_id);
  o.members["note"] = JsonValue::string(std::string(kPrepareNote));
  o.members["ok"] = JsonValue::boolean_(true);
  JsonValue parts = JsonValue::array();
  for (const auto& p : r->parts) {
    JsonValue e = JsonValue::object();
    e.members["amount"] = JsonValue::string(signed_requests::dec(p.value));
    e.members["cm"] = JsonValue::string(p.cm);
    parts.items.push_back(std::move(e));
  }
  o.members["parts"] = std::move(parts);
  o.members["sign_message_format"] = JsonValue::string(std::string(kSignFormat));
  return bare(o);
}

Response bridge_lock_handler(const AppState& state, const Request& req) {
  auto body = decode<BridgeLockRequest>(req);
  if (!body.ok()) return std::move(body.error());
  if (!state.produces) return refused(kFollowerText);
  const auto& b = *body;
  auto copy = ledger_of(state);
  auto r = state.bridge->submit_lock(copy.get(), b.lock_id, b.from, b.amount, b.dest_polygon_address, b.parts, b.sig,
                                     b.req_nonce);
  if (!r.ok()) return refused(r.error().text);
  JsonValue o = JsonValue::object();
  o.members["lock_id"] = JsonValue::u64(r->id);
  o.members["note"] = JsonValue::string(std::string(kLockNote));
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["part_tx_hashes"] = hex_list(r->part_tx_hashes);
  o.members["tx_hash"] = JsonValue::string(r->tx_hash);
  o.members["vault"] = JsonValue::string(hex_lower(BRIDGE_VAULT_WALLET));
  return bare(o);
}

Response bridge_unlock_submit(const AppState& state, const BridgeUnlockRequest& b) {
  auto copy = ledger_of(state);
  auto r = state.bridge->submit_unlock(copy.get(), b.relayer, b.to, b.amount, b.polygon_burn_tx, b.sig, b.req_nonce);
  if (!r.ok()) return refused(r.error().text);
  std::vector<std::string> ids;
  for (const auto& id : *r) ids.push_back(hex_lower(id));
  JsonValue o = JsonValue::object();
  o.members["note"] = JsonValue::string(std::string(kUnlockNote));
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["tx_hash"] = JsonValue::string(ids.empty() ? std::string() : ids.front());
  o.members["part_tx_hashes"] = hex_list(ids);
  return bare(o);
}

boost::asio::awaitable<Response> bridge_unlock_proving(const AppState& state, BridgeUnlockRequest request) {
  co_return bridge_unlock_submit(state, request);
}

// An unlock proves one spend per part: that runs on threads of the route's own, so the
// connection's loop goes on serving its other connections meanwhile.
boost::asio::awaitable<Response> bridge_unlock_handler(const AppState& state, const Request& req) {
  static boost::asio::thread_pool prover(2);
  auto body = decode<BridgeUnlockRequest>(req);
  if (!body.ok()) co_return std::move(body.error());
  if (!state.produces) co_return refused(kFollowerText);
  co_return co_await boost::asio::co_spawn(prover.get_executor(), bridge_unlock_proving(state, std::move(*body)),
                                           boost::asio::use_awaitable);
}

Response bridge_pause_handler(const AppState& state, const Request& req) {
  auto body = decode<BridgePauseRequest>(req);
  if (!body.ok()) return std::move(body.error());
  auto r = state.bridge->set_paused(body->admin, body->paused, body->sig, body->req_nonce);
  if (!r.ok()) return refused(r.error().text);
  JsonValue o = JsonValue::object();
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["paused"] = JsonValue::boolean_(body->paused);
  return bare(o);
}

Response bridge_rotate_relayer_handler(const AppState& state, const Request& req) {
  auto body = decode<BridgeRotateRelayerRequest>(req);
  if (!body.ok()) return std::move(body.error());
  auto r = state.bridge->rotate_relayer(body->admin, body->new_relayer, body->sig, body->req_nonce);
  if (!r.ok()) return refused(r.error().text);
  JsonValue o = JsonValue::object();
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["relayer"] = JsonValue::string(body->new_relayer);
  return bare(o);
}

Response bridge_status_handler(const AppState& state, const Request&) {
  shapes::BridgeStatusResponse s;
  s.vault = hex_lower(BRIDGE_VAULT_WALLET);
  auto copy = ledger_of(state);
  s.vault_balance = signed_requests::dec(copy ? copy->balance_of(BRIDGE_VAULT_WALLET, Hash32{}) : 0);
  auto& b = *state.bridge;
  if (auto n = b.vault_note_balance(copy.get())) s.vault_note_balance = signed_requests::dec(*n);
  s.relayer = b.relayer_hex();
  s.admin = b.admin_hex();
  s.paused = b.paused();
  s.lock_count = b.lock_count();
  s.relayer_source = b.relayer_source();
  return answer_ok(shapes::to_json_text(s));
}

Response bridge_locks_handler(const AppState& state, const Request& req) {
  auto q = vesk_http::extract_query(req.query, {{"since", false}});
  if (!q.ok()) return vesk_http::query_rejection(q.error());
  uint64_t since = 0;
  if (const auto& text = (*q)[0]) {
    auto v = parse_u64_field(*text);
    if (!v.ok()) return vesk_http::query_rejection(v.error());
    since = *v;
  }
  auto copy = ledger_of(state);
  const auto records = state.bridge->locks_since(since, copy.get());
  return answer_ok(shapes::to_json_text<vesk_codec::List<vesk_codec::Nested>>(records));
}

std::optional<vesk_http::Handler> bridge_route(std::string_view name, const AppState& s) {
  if (!s.bridge) return std::nullopt;
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "bridge_lock_prepare_handler") fn = bridge_lock_prepare_handler;
  else if (name == "bridge_lock_handler") fn = bridge_lock_handler;
  else if (name == "bridge_pause_handler") fn = bridge_pause_handler;
  else if (name == "bridge_rotate_relayer_handler") fn = bridge_rotate_relayer_handler;
  else if (name == "bridge_status_handler") fn = bridge_status_handler;
  else if (name == "bridge_locks_handler") fn = bridge_locks_handler;
  if (name == "bridge_unlock_handler")
    return vesk_http::Handler([s](const Request& r) { return bridge_unlock_handler(s, r); });
  if (!fn) return std::nullopt;
  return vesk_http::Handler([s, fn](const Request& r) -> boost::asio::awaitable<Response> { co_return fn(s, r); });
}

}  // namespace ormek_api::bridge
