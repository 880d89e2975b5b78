#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/shapes/chain.hpp"
#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shapes/mining.hpp"

namespace ormek_api::shapes {

using vesk_codec::JsonValue;

SupplyResponse SupplyResponse::of(u128 native_supply) {
  SupplyResponse s;
  s.native_supply = native_supply;
  s.minted_pct = double(native_supply) * 100.0 / 2.1e17;
  return s;
}

JsonValue gauge_not_ready(uint64_t ts_ms) {
  JsonValue v = JsonValue::object();
  v.members["ok"] = JsonValue::boolean_(true);
  v.members["ready"] = JsonValue::boolean_(false);
  v.members["reason"] = JsonValue::string(std::string(kGaugeNotReadyReason));
  v.members["ts_ms"] = JsonValue::u64(ts_ms);
  return v;
}

JsonValue pools_answer(const std::vector<PoolSummary>& pools) {
  JsonValue list = JsonValue::array();
  for (const PoolSummary& p : pools) {
    JsonValue o = JsonValue::object();
    o.members["id"] = JsonValue::string(p.id);
    o.members["token_a"] = JsonValue::string(p.token_a);
    o.members["token_b"] = JsonValue::string(p.token_b);
    o.members["sym_a"] = JsonValue::string(p.sym_a);
    o.members["sym_b"] = JsonValue::string(p.sym_b);
    o.members["reserve_a"] = amount_value(p.reserve_a);
    o.members["reserve_b"] = amount_value(p.reserve_b);
    o.members["lp_shares"] = amount_value(p.lp_shares);
    o.members["fee_bps"] = JsonValue::u64(p.fee_bps);
    list.items.push_back(std::move(o));
  }
  JsonValue v = JsonValue::object();
  v.members["ok"] = JsonValue::boolean_(true);
  v.members["pools"] = std::move(list);
  return v;
}

JsonValue door_value(const DoorStatus& d) {
  JsonValue o = JsonValue::object();
  o.members["deposits_paused"] = JsonValue::boolean_(d.deposits_paused);
  o.members["unshield_cap_active"] = JsonValue::boolean_(d.unshield_cap_active);
  o.members["unshield_cap_glyphs"] = opt_amount_value(d.unshield_cap_glyphs);
  o.members["unshield_used_glyphs"] = amount_value(d.unshield_used_glyphs);
  o.members["unshield_available_glyphs"] = opt_amount_value(d.unshield_available_glyphs);
  o.members["unshield_window_secs"] = JsonValue::u64(d.unshield_window_secs);
  o.members["unshield_admitted_in_window"] = JsonValue::u64(d.unshield_admitted_in_window);
  return o;
}

JsonValue door_answer(const DoorStatus& d, uint64_t ts_ms) {
  JsonValue v = JsonValue::object();
  v.members["door"] = door_value(d);
  v.members["ok"] = JsonValue::boolean_(true);
  v.members["ts_ms"] = JsonValue::u64(ts_ms);
  return v;
}

namespace {
JsonValue opt_u64(const std::optional<uint64_t>& v) { return v ? JsonValue::u64(*v) : JsonValue::null(); }
JsonValue opt_text(const std::optional<std::string>& v) { return v ? JsonValue::string(*v) : JsonValue::null(); }
}  // namespace

JsonValue receipt_value(const AcceptanceReceipt& r) {
  JsonValue s = JsonValue::object();
  s.members["depth_blocks"] = JsonValue::u64(r.settlement.depth_blocks);
  s.members["earliest_settlement_height"] = opt_u64(r.settlement.earliest_settlement_height);
  s.members["eta_seconds_estimate"] = JsonValue::u64(r.settlement.eta_seconds_estimate);
  s.members["eta_basis_block_rate_mhz"] = JsonValue::u64(r.settlement.eta_basis_block_rate_mhz);
  s.members["eta_is_estimate"] = JsonValue::boolean_(r.settlement.eta_is_estimate);
  s.members["note"] = JsonValue::string(r.settlement.note);
  JsonValue o = JsonValue::object();
  o.members["schema"] = JsonValue::string(r.schema);
  o.members["finality"] = JsonValue::string(r.finality);
  o.members["kind"] = JsonValue::string(r.kind);
  o.members["tx_id"] = JsonValue::string(r.tx_id);
  o.members["wallet"] = opt_text(r.wallet);
  o.members["req_nonce"] = opt_u64(r.req_nonce);
  o.members["accepted_at_ms"] = JsonValue::u64(r.accepted_at_ms);
  o.members["accepted_at_height"] = opt_u64(r.accepted_at_height);
  o.members["settlement"] = std::move(s);
  o.members["node_pubkey"] = JsonValue::string(r.node_pubkey);
  o.members["key_provenance"] = JsonValue::string(r.key_provenance);
  o.members["sig"] = JsonValue::string(r.sig);
  return o;
}

}  // namespace ormek_api::shapes
