// The stablecoin bridge's routes: decode, one bridge call, the answer. Lock, unlock,
// pause and rotate answer plain objects (keys ascending); status and the feed the
// envelope. Malformed bodies and queries get the server's plain-text rejections.
#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/query_record.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::usds_bridge {

namespace {

using vesk_http::Request;
using vesk_http::Response;

constexpr std::string_view kLockNote = "queued for the next braid block \u2014 the relayer mints on Polygon once this settles";
constexpr std::string_view kUnlockNote = "queued for the next braid block";
constexpr std::string_view kFollowerText =
    "this node does not produce blocks \u2014 send wallet-signed requests to a producing node";

template <class T>
vesk_core::Result<T, Response> decode(const Request& req) {
  auto r = vesk_http::decode_json_body<T>(req);
  if (!r.ok()) return vesk_core::Err(r.error().response());
  return std::move(*r);
}

Response refused(std::string_view text) { return answer_bare(lock_feed::refused_answer(text)); }

std::shared_ptr<const ormek_state::OrmekState> ledger_of(const AppState& s) {
  return s.state ? s.state->load() : nullptr;
}

}  // namespace

Response usds_bridge_lock_handler(const AppState& state, const Request& req) {
  auto r = decode<UsdsBridgeLockRequest>(req);
  if (!r.ok()) return std::move(r).error();
  if (!state.produces) return refused(kFollowerText);
  const auto ledger = ledger_of(state);
  auto rec = state.usds_bridge->submit_lock(r->from, r->amount, r->dest_polygon_address, r->sig, r->req_nonce,
                                            ledger.get());
  if (!rec.ok()) return refused(rec.error().text());
  return answer_bare(JsonObject()
                         .u64("lock_id", rec->id)
                         .str("note", kLockNote)
                         .boolean("ok", true)
                         .str("tx_hash", rec->tx_hash)
                         .str("vault", hex_lower(USDS_BRIDGE_VAULT_WALLET))
                         .done());
}

Response usds_bridge_unlock_handler(const AppState& state, const Request& req) {
  auto r = decode<UsdsBridgeUnlockRequest>(req);
  if (!r.ok()) return std::move(r).error();
  if (!state.produces) return refused(kFollowerText);
  const auto ledger = ledger_of(state);
  auto id = state.usds_bridge->submit_unlock(r->relayer, r->to, r->amount, r->polygon_burn_tx, r->sig, r->req_nonce,
                                             ledger.get());
  if (!id.ok()) return refused(id.error().text());
  return answer_bare(
      JsonObject().str("note", kUnlockNote).boolean("ok", true).str("tx_hash", hex_lower(*id)).done());
}

Response usds_bridge_status_handler(const AppState& state, const Request&) {
  shapes::UsdsBridgeStatusResponse s;
  s.vault = hex_lower(USDS_BRIDGE_VAULT_WALLET);
  u128 balance = 0;
  if (auto ledger = ledger_of(state)) balance = ledger->balance_of(USDS_BRIDGE_VAULT_WALLET, USDS_TOKEN_ID);
  s.vault_balance = u128_decimal(balance);
  const auto& b = *state.usds_bridge;
  s.relayer = b.relayer_hex();
  s.admin = b.admin_hex();
  s.paused = b.paused();
  s.lock_count = b.lock_count();
  s.relayer_source = b.relayer_source();
  return answer_ok(shapes::to_json_text(s));
}

Response usds_bridge_pause_handler(const AppState& state, const Request& req) {
  auto r = decode<lock_feed::BridgePauseRequest>(req);
  if (!r.ok()) return std::move(r).error();
  auto done = state.usds_bridge->set_paused(r->admin, r->paused, r->sig, r->req_nonce);
  if (!done.ok()) return refused(done.error().text());
  return answer_bare(lock_feed::pause_answer(r->paused));
}

Response usds_bridge_rotate_relayer_handler(const AppState& state, const Request& req) {
  auto r = decode<lock_feed::BridgeRotateRelayerRequest>(req);
  if (!r.ok()) return std::move(r).error();
  auto done = state.usds_bridge->rotate_relayer(r->admin, r->new_relayer, r->sig, r->req_nonce);
  if (!done.ok()) return refused(done.error().text());
  return answer_bare(lock_feed::rotate_answer(r->new_relayer));
}

Response usds_bridge_locks_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<lock_feed::LocksSinceQuery>(req);
  if (!q.ok()) return std::move(q).error();
  const auto ledger = ledger_of(state);
  const auto page = state.usds_bridge->locks_since(q->since.value_or(0), ledger.get());
  return answer_ok(shapes::to_json_text<vesk_codec::List<vesk_codec::Nested>>(page));
}

std::optional<vesk_http::SyncHandler> usds_bridge_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "usds_bridge_lock_handler") fn = usds_bridge_lock_handler;
  else if (name == "usds_bridge_unlock_handler") fn = usds_bridge_unlock_handler;
  else if (name == "usds_bridge_status_handler") fn = usds_bridge_status_handler;
  else if (name == "usds_bridge_pause_handler") fn = usds_bridge_pause_handler;
  else if (name == "usds_bridge_rotate_relayer_handler") fn = usds_bridge_rotate_relayer_handler;
  else if (name == "usds_bridge_locks_handler") fn = usds_bridge_locks_handler;
  if (!fn || !s.usds_bridge) return std::nullopt;
  return vesk_http::SyncHandler([s, fn](const Request& r) { return fn(s, r); });
}

}  // namespace ormek_api::usds_bridge
