// The nation module's operations over the API state: the height its reads judge at, the
// dry run of a built transaction, and the pass-through submission to the mempool.
#include <fmt/format.h>

#include "ormek_api/envelope.hpp"
#include "ormek_api/handlers.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/send.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_state/ledger.hpp"

namespace ormek_api::nation {

std::optional<uint64_t> known_tip(const AppState& state) {
  if (state.mining)
    if (auto tip = state.mining->current_tip()) return tip->height;
  // A follower publishes no tip: it still judges at the height it applied.
  const uint64_t applied = height::get();
  if (applied == height::UNSET) return std::nullopt;
  return applied;
}

uint64_t tip_height(const AppState& state) { return known_tip(state).value_or(0); }

std::optional<std::string> dry_run_reason(const AppState& state, const ormek_tx::OrmekTx& tx) {
  const uint64_t h = tip_height(state);
  const auto ledger = state.state->load();
  auto out = ormek_apply::apply_tx_inner(*ledger, send::to_signed(tx), h);
  if (out.ok()) return std::nullopt;
  return out.error().display();
}

vesk_http::Response submit_nation_tx(const AppState& state, const ormek_tx::SignedTx& stx, std::string_view label,
                                     bool kind_matches) {
  if (!kind_matches) return answer_err(fmt::format("this route only accepts a {} transaction", label));
  const Hash32 id = ormek_tx::OrmekTx::hash(stx.tx);
  if (auto check = ormek_tx::verify_signature_with_id(stx, id); !check.ok())
    return answer_err("signature invalid: " + check.error().debug());
  JsonObject data;
  data.str("tx_hash", hex_lower(id));
  const uint64_t h = tip_height(state);
  {
    const auto ledger = state.state->load();
    // One that landed already is answered where it landed; the mempool never sees it.
    if (auto at = applied_height(*ledger, id)) {
      data.boolean("accepted", false).str("note", fmt::format("already applied at height {}", *at));
      return answer_ok(data.done());
    }
    auto out = ormek_apply::apply_tx_inner(*ledger, stx, h);
    if (!out.ok()) return answer_err(out.error().display());
  }
  std::vector<ormek_tx::SignedTx> one;
  one.push_back(stx);
  const bool accepted = state.mempool && state.mempool->ingest(std::move(one)) > 0;
  data.boolean("accepted", accepted)
      .str("note", accepted ? kQueuedNote : std::string_view("rejected at mempool ingest (dup / nonce / precheck)"));
  return answer_ok(data.done());
}

}  // namespace ormek_api::nation
