// The mining handlers: decode, one or two bridge calls, the answer. Every clock read is
// taken afresh for the call that needs it.
#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/mining_routes.hpp"
#include "ormek_api/shapes/envelope.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/answer.hpp"
#include "vesk_http/json_body.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::mining_routes {

namespace {

using vesk_http::Request;
using vesk_http::Response;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Response mining_challenge(const AppState& state, const Request& req) {
  auto q = parse_challenge_query(req.query);
  if (!q.ok()) return vesk_http::query_rejection(q.error());
  mining::MiningBridge& bridge = *state.mining;
  const std::optional<Hash32> wallet = q->wallet ? hex32(*q->wallet) : std::nullopt;
  const std::optional<std::string> rig = q->rig ? clean_rig(*q->rig) : std::nullopt;
  const std::optional<std::string_view> rig_view = rig ? std::optional<std::string_view>(*rig) : std::nullopt;
  // The rate first, so the share target of this very answer follows it.
  if (q->hps) {
    const auto kind = mining::parse_miner_kind(q->kind ? std::optional<std::string_view>(*q->kind) : std::nullopt);
    bridge.report_hps_kind(wallet, rig_view, q->hps, kind, now_ms());
  }
  auto challenge = bridge.challenge_for(wallet, rig_view, now_ms());
  if (!challenge) return vesk_http::empty_answer(503);
  return vesk_http::json_answer(challenge_json(*challenge));
}

Response mining_submit(const AppState& state, const Request& req) {
  auto decoded = vesk_http::decode_json_body<shapes::Submission>(req);
  if (!decoded.ok()) return decoded.error().response();
  const mining::SubmitOutcome outcome = state.mining->submit(*decoded);
  return vesk_http::json_answer(std::visit(
      Overloaded{[](const mining::BlockSolve&) { return submit_accepted_json(false); },
                 [](const mining::Share&) { return submit_accepted_json(true); },
                 [](const mining::Rejected& r) { return submit_rejected_json(mining::reject_key(r.kind), r.reason); }},
      outcome));
}

Response mining_miners(const AppState& state, const Request& req) {
  auto q = vesk_http::extract_query(req.query, {{"wallet", false}});
  if (!q.ok()) return vesk_http::query_rejection(q.error());
  mining::MiningBridge& bridge = *state.mining;
  const mining::MiningStats stats = bridge.stats(now_ms());
  const std::optional<Hash32> wallet = (*q)[0] ? hex32(*(*q)[0]) : std::nullopt;

  shapes::MinersResponse r;
  r.miners = bridge.miners_snapshot(now_ms());
  const auto ledger = state.state ? state.state->load() : nullptr;
  r.shielded_hps = mark_shielded(r.miners, ledger.get(), r.registered_shield_keys);
  if (auto tip = bridge.current_tip()) r.height = tip->height;
  r.net_hps = stats.net_hps;
  r.live_miners = stats.live_miners;
  r.blocks_accepted = stats.blocks_accepted;
  r.shares_accepted = stats.shares_accepted;
  r.rejects = stats.rejects;
  r.queued_solves = bridge.queued_solves();
  r.my_hps = wallet ? bridge.hps_for_wallet_total(wallet) : 0.0;
  r.shielded_hps_pct = r.net_hps > 0 ? r.shielded_hps / r.net_hps * 100.0 : 0.0;
  return vesk_http::json_answer(envelope_ok_json(shapes::to_json_text(r), now_ms()));
}

std::optional<vesk_http::SyncHandler> mining_route(std::string_view name, const AppState& s) {
  if (!s.mining) return std::nullopt;
  using Fn = Response (*)(const AppState&, const Request&);
  static constexpr std::pair<std::string_view, Fn> kRoutes[] = {
      {"mining_challenge", mining_challenge},
      {"mining_submit", mining_submit},
      {"mining_miners", mining_miners},
  };
  for (const auto& [n, fn] : kRoutes)
    if (n == name) return vesk_http::SyncHandler([s, fn = fn](const Request& r) { return fn(s, r); });
  return std::nullopt;
}

}  // namespace ormek_api::mining_routes
