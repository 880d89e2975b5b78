/*
 * Turns amounts, durations, hashes and fractions into the short strings the views show. The
 * functions keep no state, and only countdown_now reads the clock before handing over to
 * countdown_at. Padding counts code points rather than bytes, so that "…" or "—" takes one column.
 */
#include "ormek_top_views/fmt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "digits.hpp"
#include "ormek_top_term/text_filter.hpp"

namespace ormek_top {

// Digits are collected lowest first, then written in reverse with a comma wherever a multiple of
// three remains: 1234567 becomes "1,234,567". The do-while makes zero print as "0".
std::string group_digits(unsigned __int128 v) {
  std::string d;
  do {
    d += char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out;
  out.reserve(d.size() + d.size() / 3);
  for (std::size_t i = d.size(); i-- > 0;) {
    out += d[i];
    if (i > 0 && i % 3 == 0) out += ',';
  }
  return out;
}

namespace fmt {
namespace {

constexpr int64_t kLaunch = 1797595200;

// Advancing by at least one byte keeps the loop moving should the decoder report length 0.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += std::max<std::size_t>(1, ormek_top_term::decode_utf8(s.substr(i)).len);
    ++n;
  }
  return n;
}

std::string repeat(std::string_view s, uint64_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (uint64_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Integer division drops the fraction: 15,000,000,000 prints as "1".
std::string fmt_supply(unsigned __int128 amount) {
  return group_digits(amount / static_cast<unsigned __int128>(10'000'000'000ULL));
}

// The largest unit that fits picks the form, and smaller remainders are cut, not rounded: 90061
// gives "1d 1h 1m".
std::string fmt_uptime(uint64_t s) {
  const uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s >= 86400) return format("{}d {}h {}m", d, h, m);
  if (s >= 3600) return format("{}h {}m", h, m);
  return format("{}m {}s", m, sec);
}

std::string fmt_eta(double secs) {
  // Written as a negation so that NaN lands here too; infinity also gets the dash, not "∞".
  if (!(secs > 0) || !std::isfinite(secs)) return "—";
  // 8553600 seconds is 99 days. The cap also keeps the cast below within uint64_t range.
  if (secs > 8553600.0) return "∞";
  const auto s = static_cast<uint64_t>(secs);
  if (s >= 86400) return format("{}d {}h", s / 86400, (s % 86400) / 3600);
  if (s >= 3600) return format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return format("{}m", s / 60);
  return format("{}s", s);
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Nine bytes make 18 digits and stay whole; from ten bytes on, the first 10 and last 6 digits
// remain.
std::string short_hex(std::span<const uint8_t> bytes) {
  std::string h = hex(bytes);
  if (h.size() < 19) return h;
  return h.substr(0, 10) + "…" + h.substr(h.size() - 6);
}

std::string short_root(std::string_view text) {
  if (text.empty()) return std::string(kGrey) + "—" + std::string(kReset);
  if (text.size() < 19) return std::string(text);
  return std::string(text.substr(0, 10)) + "…" + std::string(text.substr(text.size() - 6));
}

std::string countdown_at(int64_t unix_now) {
  // The launch second itself is already "LIVE", and returning here keeps the difference positive
  // for the unsigned cast.
  if (unix_now >= kLaunch) return "LIVE";
  const auto s = static_cast<uint64_t>(kLaunch - unix_now);
  const uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  if (s > 86400) return format("{}d {:02}h {:02}m", d, h, m);
  if (s % 86400 >= 3600) return format("{}h {:02}m", h, m);
  return format("{}m", m);
}

std::string countdown_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return countdown_at(static_cast<int64_t>(now));
}

std::string bar(double fraction, uint64_t width, std::string_view colour) {
  // NaN is replaced first because clamp would pass it through and its cast to an integer is
  // undefined. A fraction of 0.25 at width 10 rounds 2.5 up to 3 full cells and 7 empty ones.
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const auto n = std::min<uint64_t>(width, static_cast<uint64_t>(std::round(f * static_cast<double>(width))));
  std::string out(colour);
  out += repeat("█", n);
  out += kGrey;
  out += repeat("░", width - n);
  out += kReset;
  return out;
}

std::string num(double v, std::size_t width, int precision) {
  std::string s;
  if (std::isnan(v))
    s = "NaN";
  else if (std::isinf(v))
    s = v > 0 ? "inf" : "-inf";
  else
    s = format("{:.{}f}", v, std::clamp(precision, 0, 30));
  return pad_left(s, width);
}

// Text wider than the column is returned whole, never cut; pad_left does the same.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t n = code_points(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = code_points(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += text;
  return out;
}

}  // namespace fmt
}  // namespace ormek_top
