// GET /v1/mining/hashrate/history (and its /api/v1 alias): a thin layer over query_range.
#include "ormek_api/app_state.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/mining_history.hpp"
#include "ormek_api/query_record.hpp"

namespace ormek_api::mining_history {

namespace {
struct HistoryQuery {
  std::string range = "24h";
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<HistoryQuery>) {
  return vesk_codec::record<HistoryQuery>(
      "HistoryQuery", vesk_codec::field<&HistoryQuery::range, vesk_codec::Text>("range", vesk_codec::Presence::OptionalNamed));
}
}  // namespace

vesk_http::Response hashrate_history(const MiningHistoryStore& store, const vesk_http::Request& req,
                                     const WallClock& clock) {
  auto q = extract_query_record<HistoryQuery>(req);
  if (!q.ok()) return std::move(q).error();
  shapes::HistoryResponse answer{store.query_range(parse_range(q->range), clock())};
  return answer_ok(shapes::to_json_text(answer));
}

std::optional<vesk_http::SyncHandler> history_route(std::string_view name, const AppState& state) {
  if (name != "mining_hashrate_history" || !state.mining_history) return std::nullopt;
  return vesk_http::SyncHandler(
      [store = state.mining_history](const vesk_http::Request& r) { return hashrate_history(*store, r); });
}

}  // namespace ormek_api::mining_history
