#include "ormek_emission/controller.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "vesk_codec/json.hpp"
#include "vesk_codec/sink.hpp"

namespace ormek_emission {
namespace {

constexpr u128 kU128Max = std::numeric_limits<u128>::max();

inline uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline u128 sub0(u128 a, u128 b) { return a > b ? a - b : 0; }
inline u128 sat_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// NaN-ignoring clamp, so a NaN rate reads as the lower bound.
inline double clamp_rate(double r) { return std::fmin(std::fmax(r, kMinRate), kMaxRate); }

// Double to unsigned integer by truncation; negative (and NaN) give 0.
inline u128 trunc_u128(double x) {
  if (!(x > 0)) return 0;
  if (x >= 3.4028236692093846e38) return kU128Max;
  return u128(x);
}

// Sum of the budgets of eras 0 .. n-1.
u128 budgets_before(uint64_t n) {
  u128 s = 0;
  for (uint64_t e = 0; e < n && e < 64; ++e) s += era_budget(e);
  return s;
}

}  // namespace

u128 era_budget(uint64_t era) { return era >= 128 ? 0 : kEraZeroBudget >> era; }
u128 era_yearly(uint64_t era) { return era >= 128 ? 0 : kEraZeroYearly >> era; }

u128 expected_issuance(uint64_t t) {
  uint64_t e = t / kEraSeconds;
  u128 x = budgets_before(std::min<uint64_t>(e, 64));
  if (t < kEndOfIssuance) x += era_budget(e) * u128(t % kEraSeconds) / kEraSeconds;
  return x;
}

double correction_factor_for(u128 actual, u128 expected) {
  if (expected == 0) return 1.0;
  u128 target = std::min(expected, kSupplyCap);
  double a = double(actual);
  double t = double(target);
  double r = (a - t) / t;
  double k = 1.0 + (-0.8 * r);
  if (std::fabs(r) > 0.1) {
    double sq = 2.0 * r * r;
    if (r > 0) k += -sq;
    else if (r < 0) k += sq;
  }
  k = std::fmax(k, 0.01);
  k = std::fmin(k, 5.0);
  return k;
}

double EmissionController::smoothed_rate() const {
  if (on_time_count_ < 2) return 1.0;
  uint64_t span = sub0(rate_samples_.back().first, rate_samples_.front().first);
  span = std::max<uint64_t>(span, 1);
  double rate = double(on_time_count_) / double(span);
  return clamp_rate(rate);
}

u128 EmissionController::reward_core(uint64_t elapsed, double rate, u128 total, u128 issued_this_era,
                                     u128 cumulative) const {
  if (total >= kSupplyCap || elapsed >= kEndOfIssuance) return 0;
  double rc = clamp_rate(rate);
  uint64_t blocks_per_year = uint64_t(trunc_u128(rc * kSecondsPerYear));
  if (blocks_per_year == 0) return kRewardFloor;
  uint64_t e = elapsed / kEraSeconds;
  u128 budget = era_budget(e);
  u128 yearly = era_yearly(e);
  u128 nominal = yearly / blocks_per_year;
  u128 left = sub0(budget, issued_this_era);
  u128 pace = left / std::max<uint64_t>(blocks_per_year, kMinBlocksPerYear);
  u128 base = std::min(std::max(pace, kRewardFloor), nominal);
  double k = correction_factor_for(cumulative, expected_issuance(elapsed));
  u128 u = trunc_u128(double(base) * k);
  u128 limit = std::max(2 * nominal, kRewardFloor);
  u128 f = u < kRewardFloor ? kRewardFloor : std::min({u, limit, kRewardCeiling});
  return std::min(f, kSupplyCap - total);
}

u128 EmissionController::adaptive_reward(uint64_t elapsed, double rate, u128 total) const {
  return reward_core(elapsed, rate, total, total_emitted_this_era_, total_cumulative_emission_);
}

u128 EmissionController::calculate_block_reward(uint64_t now, u128 total) {
  uint64_t elapsed = sub0(now, genesis_timestamp_);
  uint64_t e = elapsed / kEraSeconds;
  if (e != current_era_) {
    current_era_ = e;
    total_emitted_this_era_ = 0;
  }
  u128 reward = adaptive_reward(elapsed, smoothed_rate(), total);
  double k = correction_factor_for(total_cumulative_emission_, expected_issuance(elapsed));
  // The blend weight is the double 1.0 - 0.8 (0.19999999999999996), not 0.2.
  correction_factor_ = k * (1.0 - 0.8) + correction_factor_ * 0.8;
  return reward;
}

u128 EmissionController::chainwide_reward(uint64_t now, u128 chain_total, double rate) const {
  uint64_t elapsed = sub0(now, genesis_timestamp_);
  if (chain_total >= kSupplyCap || elapsed >= kEndOfIssuance) return 0;
  uint64_t e = elapsed / kEraSeconds;
  u128 issued_this_era = sub0(chain_total, budgets_before(e));
  return reward_core(elapsed, rate, chain_total, issued_this_era, chain_total);
}

void EmissionController::record_sample(uint64_t ts, bool on_time) {
  rate_samples_.emplace_back(ts, on_time);
  if (on_time) ++on_time_count_;
  uint64_t cutoff = sub0(ts, kRateWindow);
  while (!rate_samples_.empty() && rate_samples_.front().first < cutoff) {
    if (rate_samples_.front().second && on_time_count_ > 0) --on_time_count_;
    rate_samples_.pop_front();
  }
}

void EmissionController::add_block(uint64_t height, uint64_t expected_ts, uint64_t ts) {
  last_tracked_height_ = std::max(last_tracked_height_, height);
  record_sample(ts, sub0(ts, expected_ts) <= kOnTimeLateness);
}

void EmissionController::feed_settled_height(std::optional<uint64_t>& last_fed, uint64_t settled_height,
                                             uint64_t settled_ts, uint64_t now) {
  if (last_fed) {
    uint64_t p = *last_fed;
    if (settled_height <= p) return;
    if (settled_height - p <= kMaxHeightGap) {
      bool on_time = sub0(now, settled_ts) <= kOnTimeLateness;
      for (uint64_t h = p + 1; h <= settled_height; ++h) {
        last_tracked_height_ = std::max(last_tracked_height_, h);
        record_sample(now, on_time);
      }
    }
  }
  last_fed = settled_height;
}

void EmissionController::add_paid_reward(u128 reward) {
  total_emitted_this_era_ = sat_add(total_emitted_this_era_, reward);
  total_cumulative_emission_ = sat_add(total_cumulative_emission_, reward);
}

// ---- state file ---------------------------------------------------------------------

namespace {

// Shortest text that reads back to the same double, with ".0" on integral values.
void write_double(vesk_codec::Sink& sink, double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, size_t(res.ptr - buf));
  sink.put(s.data(), s.size());
  if (s.find_first_of(".eE") == std::string_view::npos) sink.put(".0", 2);
}

}  // namespace

vesk_core::Bytes EmissionController::serialize_state() const {
  vesk_core::Bytes out;
  {
    vesk_codec::Sink sink(out);
    vesk_codec::JsonWriter w(sink);
    w.begin_object();
    w.key("genesis_timestamp", true);
    w.u64(genesis_timestamp_);
    w.key("current_era", false);
    w.u64(current_era_);
    w.key("total_emitted_this_era", false);
    w.u128(total_emitted_this_era_);
    w.key("total_cumulative_emission", false);
    w.u128(total_cumulative_emission_);
    w.key("correction_factor", false);
    write_double(sink, correction_factor_);
    w.key("last_tracked_height", false);
    w.u64(last_tracked_height_);
    w.key("rate_samples", false);
    w.begin_array();
    bool first = true;
    for (const auto& [ts, on_time] : rate_samples_) {
      w.element(first);
      first = false;
      w.begin_array();
      w.element(true);
      w.u64(ts);
      w.element(false);
      w.boolean(on_time);
      w.end_array(false);
    }
    w.end_array(rate_samples_.empty());
    w.end_object(false);
  }
  return out;
}

namespace {

using vesk_codec::JsonReader;

bool read_u128(JsonReader& r, u128& out) {
  int c = r.peek();
  if (c < '0' || c > '9') return false;
  vesk_codec::JsonExactNumber n;
  if (!r.exact_number(n)) return false;
  if (n.kind == vesk_codec::JsonExactNumber::U64) {
    out = n.u;
    return true;
  }
  if (n.kind != vesk_codec::JsonExactNumber::Text) return false;
  u128 v = 0;
  for (char ch : n.text) {
    if (ch < '0' || ch > '9') return false;  // fraction, exponent or sign
    u128 d = u128(ch - '0');
    if (v > (kU128Max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool read_u64(JsonReader& r, uint64_t& out) {
  u128 v;
  if (!read_u128(r, v) || v > std::numeric_limits<uint64_t>::max()) return false;
  out = uint64_t(v);
  return true;
}

bool read_f64(JsonReader& r, double& out) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return false;
  vesk_codec::JsonNumber n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case vesk_codec::JsonNumber::U64: out = double(n.u); break;
    case vesk_codec::JsonNumber::I64: out = double(n.i); break;
    case vesk_codec::JsonNumber::F64: out = n.f; break;
  }
  return std::isfinite(out);
}

bool read_bool(JsonReader& r, bool& out) {
  int c = r.peek();
  if (c == 't') { out = true; return r.literal("true"); }
  if (c == 'f') { out = false; return r.literal("false"); }
  return false;
}

bool read_samples(JsonReader& r, std::deque<std::pair<uint64_t, bool>>& out) {
  if (r.peek() != '[' || !r.enter()) return false;
  bool first = true, more = false;
  for (;;) {
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    if (r.peek() != '[' || !r.enter()) return false;
    bool f2 = true, m2 = false;
    uint64_t ts;
    bool flag;
    if (!r.seq_next(f2, m2) || !m2 || !read_u64(r, ts)) return false;
    if (!r.seq_next(f2, m2) || !m2 || !read_bool(r, flag)) return false;
    if (!r.seq_end()) return false;  // exactly two elements
    r.leave();
    out.emplace_back(ts, flag);
  }
  if (!r.seq_end()) return false;
  r.leave();
  return true;
}

}  // namespace

std::optional<EmissionController> EmissionController::restore_from_bytes(vesk_core::ByteSpan bytes) {
  JsonReader r(bytes);
  EmissionController c;
  // Field readers in the persisted order.
  auto read_field = [&](int i) -> bool {
    switch (i) {
      case 0: return read_u64(r, c.genesis_timestamp_);
      case 1: return read_u64(r, c.current_era_);
      case 2: return read_u128(r, c.total_emitted_this_era_);
      case 3: return read_u128(r, c.total_cumulative_emission_);
      case 4: return read_f64(r, c.correction_factor_);
      case 5: return read_u64(r, c.last_tracked_height_);
      case 6: return read_samples(r, c.rate_samples_);
    }
    return false;
  };
  static constexpr std::string_view kKeys[7] = {"genesis_timestamp",   "current_era",       "total_emitted_this_era",
                                                "total_cumulative_emission", "correction_factor", "last_tracked_height",
                                                "rate_samples"};
  int c0 = r.peek();
  if (c0 == '{') {
    if (!r.enter()) return std::nullopt;
    bool seen[7] = {};
    bool first = true, more = false;
    for (;;) {
      if (!r.map_next(first, more)) return std::nullopt;
      if (!more) break;
      std::string_view k;
      if (!r.key(k)) return std::nullopt;
      std::string key(k);  // the key view may not survive the next string read
      if (!r.colon()) return std::nullopt;
      int idx = -1;
      for (int i = 0; i < 7; ++i)
        if (key == kKeys[i]) idx = i;
      if (idx < 0) {
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      if (seen[idx] || !read_field(idx)) return std::nullopt;
      seen[idx] = true;
    }
    if (!r.map_end()) return std::nullopt;
    r.leave();
    for (bool s : seen)
      if (!s) return std::nullopt;
  } else if (c0 == '[') {
    if (!r.enter()) return std::nullopt;
    bool first = true, more = false;
    for (int i = 0; i < 7; ++i) {
      if (!r.seq_next(first, more) || !more || !read_field(i)) return std::nullopt;
    }
    if (!r.seq_end()) return std::nullopt;
    r.leave();
  } else {
    return std::nullopt;
  }
  if (r.peek() != -1) return std::nullopt;  // only white space may follow
  for (const auto& s : c.rate_samples_)
    if (s.second) ++c.on_time_count_;
  return c;
}

}  // namespace ormek_emission
