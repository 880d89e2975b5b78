#include "ormek_deruvarav/config.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "vesk_core/env.hpp"

namespace ormek_deruvarav {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length, or 0 when the bytes there are
// not a valid encoding (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_scalar(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) { cp = c; return 1; }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_scalar(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trims white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  uint32_t cp;
  size_t start = 0;
  while (start < s.size()) {
    size_t n = utf8_scalar(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last scalar.
    size_t k = end - 1;
    while (k > start && (uint8_t(s[k]) & 0xC0) == 0x80) --k;
    utf8_scalar(s, k, cp);
    if (!is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<uint64_t> setting_u64(const char* name) {
  auto raw = raw_env(name);
  if (!raw) return std::nullopt;
  return detail::parse_setting_u64(std::string_view(*raw));
}

uint64_t setting_or(const char* name, uint64_t fallback) {
  return setting_u64(name).value_or(fallback);
}

}  // namespace

namespace detail {
std::optional<uint64_t> parse_setting_u64(const std::optional<std::string_view>& raw) {
  if (!raw || !valid_utf8(*raw)) return std::nullopt;
  return vesk_core::parse_unsigned(trim_unicode(*raw));
}
}  // namespace detail

BraidConfig BraidConfig::from_env() {
  BraidConfig c;
  c.final_depth = setting_or("ORMEK_DAG_FINAL_DEPTH", c.final_depth);
  c.max_window = setting_or("ORMEK_DAG_MAX_WINDOW", c.max_window);
  c.max_pending = setting_or("ORMEK_DAG_MAX_PENDING", c.max_pending);
  c.max_merge_parents = setting_or("ORMEK_DAG_MAX_MERGE_PARENTS", c.max_merge_parents);
  if (auto k = setting_u64("ORMEK_DAG_GHOSTDAG_K"); k && *k <= std::numeric_limits<uint32_t>::max())
    c.ghostdag_k = uint32_t(*k);
  c.final_blue_depth = setting_u64("ORMEK_DAG_FINAL_BLUE_DEPTH");
  c.final_quorum = setting_u64("ORMEK_DAG_FINAL_QUORUM");
  c.saturated_self_heal_window =
      setting_or("ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW", c.saturated_self_heal_window);
  c.pending_max_tip_lag = setting_or("ORMEK_DAG_PENDING_MAX_TIP_LAG", c.pending_max_tip_lag);
  c.cert_pending_grace = setting_or("ORMEK_DAG_CERT_PENDING_GRACE", c.cert_pending_grace);
  // The two switches compare the raw value, untrimmed (a non-UTF-8 value never equals
  // the one ASCII character).
  auto fork = raw_env("ORMEK_DAG_CERT_FORK_CHOICE");
  c.cert_fork_choice = fork && *fork == "1";
  auto depth = raw_env("ORMEK_DAG_DEPTH_FINALITY");
  c.depth_finality = !(depth && *depth == "0");
  return c;
}

}  // namespace ormek_deruvarav
