#include "ormek_api/handlers.hpp"

#include <fmt/format.h>

#include "ormek_api/bridge.hpp"
#include "ormek_api/dex.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_http/answer.hpp"
#include "vesk_http/json_body.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api {

namespace {
constexpr ormek_api::u128 kMaxSupply = ormek_api::u128(210'000'000'000'000'000ULL);
constexpr Hash32 kNativeToken{};
}  // namespace

std::string TxStatusResponse::json() const {
  JsonObject o;
  o.str("tx_hash", tx_hash).str("status", status);
  if (reason) o.str("reason", *reason);
  if (first_seen_height) o.u64("first_seen_height", *first_seen_height);
  return o.done();
}

std::optional<uint64_t> applied_height(const ormek_state::OrmekState& ledger, const Hash32& key) {
  if (!ormek_state::is_applied(ledger, key)) return std::nullopt;
  Hash32 slot = ledger.contract_slot(ormek_state::APPLIED_REGISTRY, key);
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = h << 8 | slot[size_t(1 + i)];
  return h;
}

namespace {

// The wallet-signed queues that answer with a transaction id (swaps, claims, mints, bridge
// parts): the first that knows the id.
std::optional<pending::IdStatus> request_status(const AppState& state, const Hash32& id) {
  std::optional<pending::IdStatus> s;
  if (!s && state.dex) s = state.dex->queue().status_of(id);
  if (!s && state.nation) s = state.nation->queue().status_of(id);
  if (!s && state.usds) s = state.usds->queue().status_of(id);
  if (!s && state.bridge) s = state.bridge->request_status(id);
  if (!s && state.usds_bridge) s = state.usds_bridge->request_status(id);
  return s;
}

}  // namespace

TxStatusResponse tx_status_of(const AppState& state, const Hash32& id, std::string_view id_text) {
  TxStatusResponse r;
  r.tx_hash = std::string(id_text);
  std::optional<ShieldedStatus> s;
  if (state.shielded) s = state.shielded->status(id);
  if (s) {
    switch (s->kind) {
      case ShieldedStatus::Kind::Queued:
        r.status = "pending";
        r.reason = s->in_frontier
                       ? fmt::format("in a candidate block on the DAG frontier, awaiting finality (offered to {} "
                                     "candidate(s), {} permanent refusal(s))",
                                     s->offers, s->refusals)
                       : fmt::format("offered to {} candidate(s), {} permanent refusal(s)", s->offers, s->refusals);
        return r;
      case ShieldedStatus::Kind::Applied:
        r.status = "applied";
        return r;
      case ShieldedStatus::Kind::Rejected:
        r.status = "rejected";
        r.reason = s->reason;
        return r;
    }
  }
  if (auto q = request_status(state, id)) {
    switch (q->kind) {
      case pending::IdStatus::Kind::Queued:
        r.status = "pending";
        r.reason = fmt::format("waiting in the {} queue for a braid block", q->queue);
        return r;
      case pending::IdStatus::Kind::Applied:
        r.status = "applied";
        return r;
      case pending::IdStatus::Kind::GaveUp:
        r.status = "rejected";
        r.reason = fmt::format("given up by the {} queue: no block carried it within {} s or {} offers", q->queue,
                               pending::kMaxAge.count(), pending::kMaxAttempts);
        return r;
    }
  }
  // A transaction the ledger copy's registry holds has been applied, whoever carried it.
  if (applied_height(*state.state->load(), id)) {
    r.status = "applied";
    return r;
  }
  r.status = state.mempool && state.mempool->contains(id) ? "mempool" : "unknown";
  // How long it has waited: the final height at which this node first took it.
  if (r.status == "mempool") r.first_seen_height = state.mempool->first_seen_height(id);
  return r;
}

std::optional<uint64_t> certified_height(const AppState& state) {
  auto v = state.finality_certificate->load();
  if (!v) return std::nullopt;
  return slot_height(*v, false);
}

vesk_http::Response balance(const AppState& state, const vesk_http::Request& req) {
  auto q = vesk_http::extract_query(req.query, {{"wallet", true}, {"token", false}});
  if (!q.ok()) return vesk_http::query_rejection(q.error());
  auto wallet = hex32(*(*q)[0]);
  if (!wallet) return answer_err("wallet must be 64-hex");
  Hash32 token = kNativeToken;
  if ((*q)[1]) {
    auto t = hex32(*(*q)[1]);
    if (!t) return answer_err("token must be 64-hex");
    token = *t;
  }
  u128 amount = state.state->load()->balance_of(*wallet, token);
  return answer_ok(
      JsonObject().str("wallet", hex_lower(*wallet)).str("token", hex_lower(token)).str("balance", u128_decimal(amount)).done());
}

vesk_http::Response supply(const AppState& state, const vesk_http::Request&) {
  u128 native = state.state->load()->native_supply;
  return answer_ok(JsonObject()
                       .str("native_supply", u128_decimal(native))
                       .str("max_supply", u128_decimal(kMaxSupply))
                       .f64("minted_pct", double(native) * 100.0 / 2.1e17)
                       .done());
}

// Well-formed JSON at all? Decides between the two refusal texts of a body that does
// not decode.
std::optional<std::string> syntax_error(std::string_view body) {
  vesk_codec::JsonReader r(body);
  if (r.peek() < 0) {
    r.fail_here("EOF while parsing a value");
    return r.error().message;
  }
  if (!r.skip_value()) return r.error().message;
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return r.error().message;
  }
  return std::nullopt;
}

vesk_http::Response body_refusal(std::string_view body, const std::string& decoder_message) {
  if (auto syntax = syntax_error(body))
    return vesk_http::text_answer(400, "Failed to parse the request body as JSON: " + *syntax);
  return vesk_http::text_answer(422, "Failed to deserialize the JSON body into the target type: " + decoder_message);
}

std::variant<vesk_http::Response, SubmitChecked> submit_checks(const AppState& state, const vesk_http::Request& req) {
  auto decoded = vesk_http::decode_json_body<ormek_tx::SignedTx>(req);
  if (!decoded.ok()) return decoded.error().response();
  SubmitChecked c{std::move(*decoded), {}};
  Hash32 id = ormek_tx::OrmekTx::hash(c.tx.tx);
  c.id_hex = hex_lower(id);
  if (auto check = ormek_tx::verify_signature_with_id(c.tx, id); !check.ok())
    return answer_err("signature invalid: " + check.error().debug());
  // A transaction the ledger copy already applied is never queued again.
  if (auto h = applied_height(*state.state->load(), id)) {
    JsonObject data;
    data.str("tx_hash", c.id_hex);
    data.boolean("accepted", false).str("note", fmt::format("already applied at height {}", *h));
    return answer_ok(data.done());
  }
  return c;
}

vesk_http::Response submit_answer(const std::string& id_hex, MempoolPort::Kept kept) {
  JsonObject data;
  data.str("tx_hash", id_hex);
  const bool admitted = kept == MempoolPort::Kept::admitted;
  data.boolean("accepted", admitted)
      .str("note", admitted                            ? "queued for the next braid block"
                   : kept == MempoolPort::Kept::unkept ? "not kept: the node could not write it to its journal"
                                                       : "rejected at mempool ingest (dup / nonce / precheck)");
  return answer_ok(data.done());
}

vesk_http::Response tx_status(const AppState& state, const vesk_http::Request& req) {
  std::string_view seg = req.param("hash");
  auto id = hex32(seg);
  if (!id) return answer_err("hash must be 64-hex");
  return answer_ok(tx_status_of(state, *id, seg).json());
}

vesk_http::Response events_status(const AppState& state, const vesk_http::Request&) {
  return answer_ok(JsonObject()
                       .u64("subscribers", state.events->receiver_count())
                       .u64("published", state.events->published())
                       .u64("webhooks", state.webhooks ? state.webhooks->len() : 0)
                       .u64("bus_capacity", events::EventBus::CAPACITY)
                       .u64("wait_max_ms", 25'000)
                       .done());
}

}  // namespace ormek_api

namespace ormek_api {

vesk_http::Response webhook_get(const AppState& state, const vesk_http::Request& req) {
  auto rec = state.webhooks->get(req.param("id"));
  if (!rec) return answer_err(events::kNoSuchWebhook);
  return answer_ok(rec->json());
}

vesk_http::Response webhook_delete(const AppState& state, const vesk_http::Request& req) {
  return answer_ok(state.webhooks->remove(req.param("id")) ? "true" : "false");
}

vesk_http::Response webhook_register_now(const AppState& state, const vesk_http::Request& req) {
  if (auto refusal = vesk_http::require_json_content_type(req)) return *refusal;
  auto parsed = events::parse_webhook_request(req.body);
  if (!parsed.ok()) return body_refusal(req.body, parsed.error());
  auto reg = state.webhooks->register_webhook(std::move(*parsed));
  if (!reg.ok()) return answer_err(reg.error().message());
  std::string data = reg->record.json(false);
  data += ",\"secret\":";
  append_json_string(data, reg->secret);
  data += ",\"signature_header\":\"X-Ormek-Signature\"}";
  return answer_ok(data);
}

}  // namespace ormek_api
