#include "ormek_api/attribution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ormek_api/envelope.hpp"
#include "ormek_api/query_record.hpp"
#include "ormek_api/shapes/envelope.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "vesk_http/answer.hpp"

namespace ormek_api::attribution {

namespace {

constexpr u128 kU128Max = ~u128(0);

u128 add_saturating(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

struct AttributionQuery {
  std::optional<uint64_t> window;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<AttributionQuery>) {
  using T = AttributionQuery;
  return vesk_codec::record<T>("AttributionQuery",
                               vesk_codec::field<&T::window, vesk_codec::Optional<vesk_codec::U64>>(
                                   "window", vesk_codec::Presence::OptionalNamed));
}

}  // namespace

void Ring::record(uint64_t height, AttributionSource source, uint32_t payees, u128 value, uint32_t shielded_payees,
                  float shielded_pct, uint32_t registered_payees) {
  Entry e;
  e.value = value;
  e.height = height;
  e.payees = payees;
  e.shielded_payees = shielded_payees;
  e.shielded_pct = std::isnan(shielded_pct) ? 0.0f : std::clamp(shielded_pct, 0.0f, 100.0f);
  e.registered_payees = std::max(registered_payees, shielded_payees);
  e.source = source;
  vesk_core::MutexLock lock(mu_);
  if (rows_.size() >= kRingCapacity) rows_.pop_front();
  rows_.push_back(e);
}

size_t Ring::size() const {
  vesk_core::MutexLock lock(mu_);
  return rows_.size();
}

AttributionSummary Ring::summary(uint64_t window) const {
  AttributionSummary s;
  uint64_t paid_rows = 0, paid_payees = 0;
  double paid_value = 0, shielded_value = 0;
  {
    vesk_core::MutexLock lock(mu_);
    const size_t n = rows_.size();
    const size_t take = window == 0 || window > n ? n : size_t(window);
    if (take == 0) return s;
    s.height_lo = UINT64_MAX;
    for (size_t i = n - take; i < n; ++i) {
      const Entry& e = rows_[i];
      ++s.blocks;
      s.height_lo = std::min(s.height_lo, e.height);
      s.height_hi = std::max(s.height_hi, e.height);
      switch (e.source) {
        case AttributionSource::RealSolve:
          ++s.real_solve_blocks;
          s.real_solve_value = add_saturating(s.real_solve_value, e.value);
          break;
        case AttributionSource::SharePool:
          ++s.share_pool_blocks;
          s.share_pool_value = add_saturating(s.share_pool_value, e.value);
          break;
        case AttributionSource::ProducerFallback:
          ++s.producer_fallback_blocks;
          s.producer_fallback_value = add_saturating(s.producer_fallback_value, e.value);
          break;
      }
      if (e.source != AttributionSource::ProducerFallback) {
        ++paid_rows;
        paid_payees += e.payees;
        paid_value += double(e.value);
        shielded_value += double(e.shielded_pct) / 100.0 * double(e.value);
      }
      if (e.shielded_payees > 0) ++s.blocks_with_shielded_payees;
      if (e.registered_payees > 0) ++s.registered_blocks;
    }
  }
  const u128 total = add_saturating(add_saturating(s.real_solve_value, s.share_pool_value), s.producer_fallback_value);
  s.producer_fallback_pct = total == 0 ? 0.0 : double(s.producer_fallback_value) * 100.0 / double(total);
  s.mean_payees_when_paid = paid_rows == 0 ? 0.0 : double(paid_payees) / double(paid_rows);
  s.shielded_value_pct = paid_value > 0 ? 100.0 * shielded_value / paid_value : 0.0;
  s.alarm = s.blocks >= kAlarmMinBlocks && s.producer_fallback_pct > 50.0;
  return s;
}

Ring& global() {
  static Ring ring;
  return ring;
}

void record(uint64_t height, AttributionSource source, uint32_t payees, u128 value, uint32_t shielded_payees,
            float shielded_pct, uint32_t registered_payees) {
  global().record(height, source, payees, value, shielded_payees, shielded_pct, registered_payees);
}

AttributionSummary summary(uint64_t window) { return global().summary(window); }

std::string verdict(const AttributionSummary& s) {
  if (s.blocks == 0) return "no blocks minted by this node yet — nothing to attribute";
  if (s.alarm)
    return fmt::format(
        "🚨 {:.1f}% of emitted value went to the PRODUCER WALLET over the last {} blocks — real miners are not being "
        "paid. This is the 93.8%/94% failure mode; check that a block-target solve is reachable at the current mint "
        "cadence, and that the share-pool payout is enabled.",
        s.producer_fallback_pct, s.blocks);
  std::string out = fmt::format(
      "{:.1f}% of emitted value to the producer fallback over {} blocks ({} real-solve, {} share-pool, {} fallback; "
      "mean {:.1f} payees when paid). ",
      s.producer_fallback_pct, s.blocks, s.real_solve_blocks, s.share_pool_blocks, s.producer_fallback_blocks,
      s.mean_payees_when_paid);
  if (s.shielded_value_pct > 0)
    out += fmt::format(
        "{:.1f}% of paid value went to SHIELDED miners — that share is invisible to /v1/balance by design, so do not "
        "read a shielded miner's zero balance as unpaid.",
        s.shielded_value_pct);
  else if (s.registered_blocks > 0)
    out += fmt::format(
        "{} of {} blocks paid wallets REGISTERED for shielded rewards, but the coinbase is TRANSPARENT at these "
        "heights, so every cut landed in /v1/balance and 0 private notes were minted — `shielded: true` in "
        "/v1/mining/miners means registered, not hidden.",
        s.registered_blocks, s.blocks);
  else
    out += "No shielded payouts in this window.";
  return out;
}

std::optional<std::string> alarm_at(const Ring& ring, uint64_t height) {
  if (height % kAlarmEvery != 0) return std::nullopt;
  AttributionSummary s = ring.summary(0);
  if (!s.alarm) return std::nullopt;
  return verdict(s);
}

std::optional<std::string> alarm_at(uint64_t height) { return alarm_at(global(), height); }

std::string answer_json(const AttributionSummary& s) {
  shapes::AttributionResponse r;
  r.blocks = s.blocks;
  r.height_lo = s.height_lo;
  r.height_hi = s.height_hi;
  r.real_solve_blocks = s.real_solve_blocks;
  r.share_pool_blocks = s.share_pool_blocks;
  r.producer_fallback_blocks = s.producer_fallback_blocks;
  r.real_solve_value = s.real_solve_value;
  r.share_pool_value = s.share_pool_value;
  r.producer_fallback_value = s.producer_fallback_value;
  r.producer_fallback_pct = s.producer_fallback_pct;
  r.mean_payees_when_paid = s.mean_payees_when_paid;
  r.blocks_with_shielded_payees = s.blocks_with_shielded_payees;
  r.shielded_value_pct = s.shielded_value_pct;
  r.alarm = s.alarm;
  r.verdict = verdict(s);
  return shapes::to_json_text(r);
}

vesk_http::Response mining_attribution(const Ring& ring, const vesk_http::Request& req, uint64_t ts_ms) {
  auto q = extract_query_record<AttributionQuery>(req);
  if (!q.ok()) return std::move(q).error();
  return vesk_http::json_answer(envelope_ok_json(answer_json(ring.summary(q->window.value_or(0))), ts_ms));
}

vesk_http::Response mining_attribution(const vesk_http::Request& req) { return mining_attribution(global(), req, now_ms()); }

}  // namespace ormek_api::attribution
