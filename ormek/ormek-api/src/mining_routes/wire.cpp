// The mining routes' wire pieces: the challenge query, the rig name, the two bare answers
// and the shielded marking of the miners listing.
#include <clocale>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <locale.h>

#include "ormek_api/json_text.hpp"
#include "ormek_api/mining_routes.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::mining_routes {

namespace {

constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kBadFloat = "invalid float literal";

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool iequals_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

// The text after the sign is a number of the grammar: digits with an optional fraction
// (at least one digit on either side of the point), then an optional exponent.
bool is_decimal(std::string_view s) {
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The C locale once, so a process locale with another decimal point changes nothing.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

bool hex_digit(char c) { return digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
uint8_t hex_value(char c) { return digit(c) ? uint8_t(c - '0') : uint8_t(lower(c) - 'a' + 10); }

// 64 hex digits of either case, no prefix.
std::optional<Hash32> plain_hex32(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Hash32 out{};
  for (size_t i = 0; i < 32; ++i) {
    if (!hex_digit(s[2 * i]) || !hex_digit(s[2 * i + 1])) return std::nullopt;
    out[i] = uint8_t(hex_value(s[2 * i]) << 4 | hex_value(s[2 * i + 1]));
  }
  return out;
}

}  // namespace

vesk_core::Result<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return vesk_core::Err(std::string(kEmptyFloat));
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals_word(body, "inf") || iequals_word(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (iequals_word(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                 : std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal(body)) return vesk_core::Err(std::string(kBadFloat));
  // Checked above: strtod reads exactly this text, rounding correctly, and gives an
  // infinity on overflow and zero or a subnormal on underflow.
  std::string copy(text);
  if (locale_t c = c_locale()) return strtod_l(copy.c_str(), nullptr, c);
  return std::strtod(copy.c_str(), nullptr);
}

vesk_core::Result<ChallengeQuery, std::string> parse_challenge_query(std::string_view query) {
  ChallengeQuery q;
  bool seen[4] = {};
  static constexpr std::string_view kNames[4] = {"wallet", "hps", "rig", "kind"};
  for (auto& [name, value] : vesk_http::parse_form(query)) {
    size_t k = 0;
    while (k < 4 && name != kNames[k]) ++k;
    if (k == 4) continue;
    if (seen[k]) return vesk_core::Err("duplicate field `" + std::string(kNames[k]) + "`");
    seen[k] = true;
    switch (k) {
      case 0: q.wallet = std::move(value); break;
      case 1: {
        auto v = parse_float(value);
        if (!v.ok()) return vesk_core::Err(std::move(v).error());
        q.hps = *v;
        break;
      }
      case 2: q.rig = std::move(value); break;
      default: q.kind = std::move(value); break;
    }
  }
  return q;
}

std::optional<std::string> clean_rig(std::string_view rig) {
  std::string out;
  for (char c : rig) {
    if (out.size() == 24) break;
    const bool keep = digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
    if (keep) out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string challenge_json(const shapes::MiningChallenge& c) { return shapes::to_json_text(c); }

std::string submit_accepted_json(bool share) {
  return share ? "{\"accepted\":true,\"reason\":null,\"share\":true}" : "{\"accepted\":true,\"reason\":null,\"share\":false}";
}

std::string submit_rejected_json(std::string_view code, std::string_view message) {
  std::string reason(code);
  reason += ": ";
  reason += message;
  std::string out = "{\"accepted\":false,\"reason\":";
  append_json_string(out, reason);
  out += ",\"share\":false}";
  return out;
}

double mark_shielded(std::vector<shapes::MinerEntry>& rows, const ormek_state::OrmekState* ledger,
                     std::optional<uint64_t>& registered) {
  registered.reset();
  double shielded_hps = 0;
  if (!ledger) {
    for (auto& row : rows) row.shielded.reset();
    return 0;
  }
  const auto& addresses = ledger->shielded.addresses;
  for (auto& row : rows) {
    auto wallet = plain_hex32(row.wallet);
    if (!wallet) {
      row.shielded.reset();
      continue;
    }
    row.shielded = addresses.contains(*wallet);
    if (*row.shielded) shielded_hps += row.hash_rate;
  }
  registered = addresses.size();
  return shielded_hps;
}

}  // namespace ormek_api::mining_routes
