// Pools, the stablecoin's status and its quotes, each from one snapshot of the ledger copy.
#include "ormek_api/market_views.hpp"

#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include "ormek_api/envelope.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_usds/usds.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::market_views {

namespace {

using vesk_codec::JsonValue;
using vesk_http::Request;
using vesk_http::Response;
namespace sr = signed_requests;

// A decimal u128 from a query value (an optional "+"), with the query decoder's texts.
vesk_core::Result<u128, std::string> parse_u128_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return vesk_core::Err(std::string("invalid digit found in string"));
  }
  if (text.empty()) return vesk_core::Err(std::string("cannot parse integer from empty string"));
  u128 v = 0;
  const u128 max = ~u128(0);
  for (char c : text) {
    if (c < '0' || c > '9') return vesk_core::Err(std::string("invalid digit found in string"));
    const u128 d = u128(c - '0');
    if (v > (max - d) / 10) return vesk_core::Err(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

JsonValue refusal(std::string text) {
  JsonValue o = JsonValue::object();
  o.members["error"] = JsonValue::string(std::move(text));
  o.members["ok"] = JsonValue::boolean_(false);
  return o;
}

std::shared_ptr<const ormek_state::OrmekState> ledger_of(const AppState& state) {
  return state.state ? state.state->load() : nullptr;
}

}  // namespace

vesk_core::Result<UsdsQuoteQuery, std::string> decode_quote_query(std::string_view query) {
  UsdsQuoteQuery q;
  bool seen_wallet = false;
  for (auto& [name, value] : vesk_http::parse_form(query)) {
    std::optional<u128>* amount = nullptr;
    if (name == "ormek_amount") amount = &q.ormek_amount;
    else if (name == "usds_amount") amount = &q.usds_amount;
    if (amount) {
      if (amount->has_value()) return vesk_core::Err("duplicate field `" + name + "`");
      auto v = parse_u128_field(value);
      if (!v.ok()) return vesk_core::Err(std::move(v).error());
      *amount = *v;
    } else if (name == "wallet") {
      if (seen_wallet) return vesk_core::Err(std::string("duplicate field `wallet`"));
      seen_wallet = true;
      q.wallet = std::move(value);
    }
  }
  if (!seen_wallet) return vesk_core::Err(std::string("missing field `wallet`"));
  return q;
}

uint64_t collateral_bps(u128 vault, u128 price, u128 supply) {
  if (supply == 0 || price == 0) return 0;
  if (vault != 0 && price > ~u128(0) / vault) return 0;
  // value <= 2^128 / 10^10, so value x 10,000 fits.
  const u128 value = vault * price / u128(10'000'000'000ULL);
  const u128 ratio = value * 10'000 / supply;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return ratio > kMax ? kMax : uint64_t(ratio);
}

std::string pools_text(const ormek_state::OrmekState* ledger) {
  std::vector<shapes::PoolSummary> rows;
  if (ledger) {
    rows.reserve(ledger->pools.size());
    ledger->pools.for_each([&](const Hash32& id, const ormek_state::PoolState& p) {
      rows.push_back(shapes::PoolSummary{hex_lower(id), hex_lower(p.token_a), hex_lower(p.token_b),
                                         display_symbol(p.token_a), display_symbol(p.token_b), p.reserve_a,
                                         p.reserve_b, p.lp_shares, p.fee_bps});
      return true;
    });
  }
  return shapes::value_text(shapes::pools_answer(rows));
}

shapes::UsdsStatusResponse usds_status(const ormek_state::OrmekState* ledger, uint64_t height) {
  shapes::UsdsStatusResponse s;
  u128 price = 0, vault = 0, supply = 0;
  if (ledger) {
    price = ormek_oracle::read_price(*ledger);
    s.price_height = ormek_oracle::read_price_height(*ledger);
    s.price_fresh = ormek_oracle::price_is_fresh(*ledger, height);
    if (auto f = ormek_oracle::read_feeder(*ledger)) s.feeder = hex_lower(*f);
    vault = ledger->balance_of(ormek_usds::USDS_VAULT_WALLET, ormek_state::NATIVE);
    supply = ormek_usds::read_supply(*ledger);
  }
  s.price = sr::dec(price);
  s.max_price_age_blocks = kMaxPriceAgeBlocks;
  s.vault_ormek = sr::dec(vault);
  s.usds_supply = sr::dec(supply);
  s.collateral_bps = collateral_bps(vault, price, supply);
  s.height = height;
  s.live_height = 0;
  s.live = true;
  s.usds_decimals = kUsdsDecimals;
  s.mint_buffer_bps = kMintBufferBps;
  s.fee_bps = kFeeBps;
  s.vault_wallet = hex_lower(ormek_usds::USDS_VAULT_WALLET);
  s.token_id = hex_lower(ormek_usds::USDS_TOKEN_ID);
  return s;
}

std::string quote_text(const ormek_state::OrmekState* ledger, const UsdsQuoteQuery& q, uint64_t height) {
  auto wallet = hex32(q.wallet);
  if (!wallet) return shapes::value_text(refusal("wallet must be 64-hex"));
  if (!ledger) return shapes::value_text(refusal("state lock poisoned"));
  const u128 price = ormek_oracle::read_price(*ledger);
  if (q.ormek_amount.has_value() == q.usds_amount.has_value())
    return shapes::value_text(refusal("pass exactly one of ormek_amount or usds_amount"));
  const bool mint = q.ormek_amount.has_value();
  JsonValue o = JsonValue::object();
  o.members["action"] = JsonValue::string(mint ? "mint" : "redeem");
  o.members["height"] = JsonValue::u64(height);
  auto planned = [&](auto result, const char* amount_key, u128 amount, const char* credit_key, auto credit) {
    if (!result.ok()) {
      o.members["error"] = JsonValue::string(result.error().message());
      o.members["ok"] = JsonValue::boolean_(false);
      return;
    }
    o.members["ok"] = JsonValue::boolean_(true);
    o.members["price"] = shapes::amount_value(price);
    o.members[amount_key] = shapes::amount_value(amount);
    o.members[credit_key] = shapes::amount_value(credit(*result));
    o.members["live"] = JsonValue::boolean_(true);
  };
  if (mint)
    planned(ormek_usds::plan_mint(*ledger, *wallet, *q.ormek_amount, height), "ormek_locked", *q.ormek_amount,
            "usds_to_wallet", [](const ormek_usds::MintPlan& p) { return p.usds_credited; });
  else
    planned(ormek_usds::plan_redeem(*ledger, *wallet, *q.usds_amount, height), "usds_burned", *q.usds_amount,
            "ormek_to_wallet", [](const ormek_usds::RedeemPlan& p) { return p.native_credited; });
  return shapes::value_text(o);
}

namespace {

// The text of the last ledger snapshot (and height) asked for: a snapshot never changes,
// so its text is written once and shared by every answer until the copy is replaced or
// the height moves. The snapshot is held weakly (an expired one matches no live ledger).
class SnapshotMemo {
 public:
  template <class Write>
  std::shared_ptr<const std::string> text_for(const std::shared_ptr<const ormek_state::OrmekState>& ledger,
                                              uint64_t height, Write write) {
    {
      vesk_core::MutexLock l(mu_);
      if (text_ && height_ == height && of_.lock() == ledger) return text_;
    }
    auto text = std::make_shared<const std::string>(write());
    vesk_core::MutexLock l(mu_);
    of_ = ledger;
    height_ = height;
    text_ = text;
    return text;
  }

 private:
  vesk_core::Mutex mu_;
  std::weak_ptr<const ormek_state::OrmekState> of_ GUARDED_BY(mu_);
  uint64_t height_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
};

}  // namespace

Response pools_handler(const AppState& state, const Request&) {
  static SnapshotMemo memo;
  auto ledger = ledger_of(state);
  if (!ledger) return answer_bare(pools_text(nullptr));
  auto text = memo.text_for(ledger, 0, [&] { return pools_text(ledger.get()); });
  Response r = answer_bare(std::string());
  r.shared.push_back(vesk_http::SharedBytes{text, *text});
  return r;
}

Response usds_status_handler(const AppState& state, const Request&) {
  static SnapshotMemo memo;
  // The height before the ledger: the two are read one after the other, never together.
  const uint64_t h = usds::current_height(state);
  auto ledger = ledger_of(state);
  if (!ledger) return answer_ok(shapes::to_json_text(usds_status(nullptr, h)));
  auto data = memo.text_for(ledger, h, [&] { return shapes::to_json_text(usds_status(ledger.get(), h)); });
  return answer_ok(*data);
}

Response usds_quote_handler(const AppState& state, const Request& req) {
  auto q = decode_quote_query(req.query);
  if (!q.ok()) return vesk_http::query_rejection(q.error());
  if (!hex32(q->wallet)) return answer_bare(shapes::value_text(refusal("wallet must be 64-hex")));
  const uint64_t h = usds::current_height(state);
  auto ledger = ledger_of(state);
  return answer_bare(quote_text(ledger.get(), *q, h));
}

std::optional<vesk_http::SyncHandler> market_views_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "pools_handler") fn = pools_handler;
  else if (name == "usds_status_handler") fn = usds_status_handler;
  else if (name == "usds_quote_handler") fn = usds_quote_handler;
  if (!fn) return std::nullopt;
  return vesk_http::SyncHandler([s, fn](const Request& r) { return fn(s, r); });
}

}  // namespace ormek_api::market_views
