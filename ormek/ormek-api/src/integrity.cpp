#include <mutex>

#include "ormek_api/handlers.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_header/header.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_api {

namespace {

constexpr std::string_view kCompare =
    "poll both nodes until `height` matches, then compare `roots`, `native_supply` and `shielded`. A difference at "
    "DIFFERENT heights is just time passing, not a fork.";
constexpr std::string_view kCaveat =
    "`height` is the last APPLIED block and the roots are read from live state; OrmekState does not carry its own "
    "applied height, so under load the pair can be a block or two apart. Agreement is therefore strong evidence, but a "
    "SINGLE mismatch is inconclusive \xE2\x80\x94 re-sample, and treat only a mismatch that persists across several "
    "matched-height samples as a fork. `height: null` means this node does not yet know its tip and nothing here may "
    "be compared. If `unapplied_finalized_gap` > 0 the node certifies a higher `finalized_height` than it has APPLIED: "
    "these roots reflect `applied_height`, NOT the finalized tip, so do not treat them as this node's finalized state "
    "until it catches up.";

// What the integrity answer derives from one ledger snapshot alone: computed once per
// snapshot (snapshots are immutable), so polling costs no root walk.
struct SnapshotParts {
  std::string roots_json;
  std::string native_supply;
  std::string shielded_json;
};

SnapshotParts compute(const ormek_state::OrmekState& s) {
  auto roots = s.roots();
  SnapshotParts p;
  p.roots_json = JsonObject()
                     .str("contract_state_root", hex_lower(roots.contract_state_root))
                     .str("dex_state_root", hex_lower(roots.dex_state_root))
                     .str("event_log_root", hex_lower(roots.event_log_root))
                     .str("shielded_pool_root", hex_lower(s.shielded.pool_root()))
                     .str("wallet_state_root", hex_lower(roots.wallet_state_root))
                     .done();
  p.native_supply = u128_decimal(s.native_supply);
  p.shielded_json = JsonObject()
                        .str("anchor", hex_lower(s.shielded.current_root()))
                        .u64("notes", s.shielded.notes.size())
                        .u64("nullifiers", s.shielded.nullifiers.size())
                        .done();
  return p;
}

std::shared_ptr<const SnapshotParts> parts_for(const std::shared_ptr<const ormek_state::OrmekState>& ledger) {
  static std::mutex mu;
  static std::weak_ptr<const ormek_state::OrmekState> key;
  static std::shared_ptr<const SnapshotParts> memo;
  {
    std::lock_guard lock(mu);
    if (memo && !key.expired() && !key.owner_before(ledger) && !ledger.owner_before(key)) return memo;
  }
  auto fresh = std::make_shared<const SnapshotParts>(compute(*ledger));
  std::lock_guard lock(mu);
  key = ledger;
  memo = fresh;
  return fresh;
}

std::optional<uint64_t> u64_member(const vesk_codec::JsonValue& v, std::string_view name) {
  if (v.kind != vesk_codec::JsonValue::Kind::Object) return std::nullopt;
  auto it = v.members.find(std::string(name));
  if (it == v.members.end() || it->second.kind != vesk_codec::JsonValue::Kind::Number) return std::nullopt;
  const std::string& t = it->second.text;
  if (t.empty() || t.size() > 20) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > UINT64_MAX) return std::nullopt;
  return uint64_t(n);
}

}  // namespace

std::optional<uint64_t> slot_height(std::string_view json, bool look_inside_certificate) {
  auto v = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!v.ok()) return std::nullopt;
  if (auto h = u64_member(*v, "height")) return h;
  if (!look_inside_certificate || v->kind != vesk_codec::JsonValue::Kind::Object) return std::nullopt;
  auto it = v->members.find("certificate");
  if (it == v->members.end()) return std::nullopt;
  return u64_member(it->second, "height");
}

vesk_http::Response integrity_handler(const AppState& state, const vesk_http::Request&) {
  // One read: the ledger and the height it was installed with, never a neighbour's.
  auto [ledger, raw] = state.state->load_at();
  auto parts = parts_for(ledger);
  std::optional<uint64_t> applied = raw == height::UNSET ? std::nullopt : std::optional<uint64_t>(raw);
  std::optional<uint64_t> finalized;
  if (auto cert = state.finality_certificate->load()) finalized = slot_height(*cert, true);

  std::string out = "{\"applied_height\":";
  auto opt_num = [&](const std::optional<uint64_t>& v) { out += v ? std::to_string(*v) : "null"; };
  opt_num(applied);
  out += ",\"caveat\":";
  append_json_string(out, kCaveat);
  out += ",\"compare\":";
  append_json_string(out, kCompare);
  out += ",\"finalized_height\":";
  opt_num(finalized);
  out += ",\"height\":";
  opt_num(applied);
  out += ",\"native_supply\":";
  append_json_string(out, parts->native_supply);
  out += applied ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"roots\":" + parts->roots_json;
  out += ",\"roots_are_finalized_state\":";
  out += applied && finalized ? (*applied >= *finalized ? "true" : "false") : "null";
  out += ",\"shielded\":" + parts->shielded_json;
  out += ",\"shielded_pool_root_activation_height\":" + std::to_string(ormek_header::shielded_pool_root_activation_height());
  out += ",\"shielded_pool_root_in_header\":";
  out += applied ? (ormek_header::shielded_pool_root_required(*applied) ? "true" : "false") : "null";
  out += ",\"ts_ms\":" + std::to_string(now_ms());
  out += ",\"unapplied_finalized_gap\":";
  if (applied && finalized) out += std::to_string(*finalized > *applied ? *finalized - *applied : 0);
  else out += "null";
  out += "}";
  return answer_bare(std::move(out));
}

}  // namespace ormek_api
