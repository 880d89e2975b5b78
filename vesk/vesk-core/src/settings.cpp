#include "vesk_core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

extern char** environ;

namespace vesk_core::settings {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += (i + 1 == words.size()) ? " or " : ", ";
    out += words[i];
  }
  return out;
}

Rule words_rule(std::vector<std::string> words, bool fold_case) {
  Rule r;
  r.kind = Rule::Kind::Words;
  r.expected = "expected " + join_words(words) + (fold_case ? " (any letter case)" : "");
  r.words = std::move(words);
  r.fold_case = fold_case;
  return r;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes one UTF-8 sequence at `s[i]` (already known valid when called on valid text).
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = uint8_t(s[i]);
  if (b < 0x80) { len = 1; return b; }
  if ((b >> 5) == 0x6) { len = 2; return (uint32_t(b & 0x1f) << 6) | (uint8_t(s[i + 1]) & 0x3f); }
  if ((b >> 4) == 0xe) {
    len = 3;
    return (uint32_t(b & 0x0f) << 12) | (uint32_t(uint8_t(s[i + 1]) & 0x3f) << 6) | (uint8_t(s[i + 2]) & 0x3f);
  }
  len = 4;
  return (uint32_t(b & 0x07) << 18) | (uint32_t(uint8_t(s[i + 1]) & 0x3f) << 12) |
         (uint32_t(uint8_t(s[i + 2]) & 0x3f) << 6) | (uint8_t(s[i + 3]) & 0x3f);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t valid_seq_len(std::string_view s, size_t i) {
  auto b = uint8_t(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return is_valid_utf8(s.substr(i, n)) ? n : 0;
}

}  // namespace

Rule flag_1_true() { return words_rule({"1", "0", "true", "false"}, true); }
Rule flag_1() { return words_rule({"1", "0"}, false); }
Rule not_0() { return words_rule({"1", "0"}, false); }
Rule not_0_false() { return words_rule({"1", "0", "true", "false"}, true); }
Rule one_of(std::vector<std::string> words, bool fold_case) { return words_rule(std::move(words), fold_case); }

Rule unsigned_in(uint64_t min, uint64_t max, bool trim) {
  Rule r;
  r.kind = Rule::Kind::Unsigned;
  r.allow_empty = false;
  r.trim = trim;
  r.min = min;
  r.max = max;
  std::string blanks = trim ? "" : ", no blanks";
  if (min == 0 && max == UINT64_MAX)
    r.expected = "expected an unsigned decimal integer (digits, an optional leading +" + blanks + ")";
  else
    r.expected = fmt::format("expected a decimal integer from {} to {} (digits, an optional leading +{})", min, max,
                             blanks);
  return r;
}
Rule u64(bool trim) { return unsigned_in(0, UINT64_MAX, trim); }
Rule u16(bool trim, uint16_t min) { return unsigned_in(min, 65535, trim); }

Rule finite_float(double min) {
  Rule r;
  r.kind = Rule::Kind::Float;
  r.float_min = min;
  r.expected = fmt::format("expected a decimal number of at least {}", min);
  return r;
}

Rule hex32(bool allow_0x) {
  Rule r;
  r.kind = Rule::Kind::Hex32;
  r.allow_0x = allow_0x;
  r.expected = allow_0x ? "expected 64 hexadecimal digits (an optional 0x in front)" : "expected 64 hexadecimal digits";
  return r;
}

Rule text(bool allow_empty) {
  Rule r;
  r.kind = Rule::Kind::Text;
  r.allow_empty = allow_empty;
  r.expected = allow_empty ? "expected UTF-8 text" : "expected non-empty UTF-8 text";
  return r;
}

Rule ipv4() {
  Rule r;
  r.kind = Rule::Kind::Ipv4;
  r.allow_empty = false;
  r.expected = "expected an IPv4 address such as 127.0.0.1";
  return r;
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view value) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part != 0) {
      if (i >= value.size() || value[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned n = 0;
    while (i < value.size() && i - start < 4 && value[i] >= '0' && value[i] <= '9') n = n * 10 + unsigned(value[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || n > 255 || (digits > 1 && value[start] == '0')) return std::nullopt;
    out[part] = uint8_t(n);
  }
  if (i != value.size()) return std::nullopt;
  return out;
}

std::optional<std::string> judge(const Rule& rule, std::string_view value) {
  if (!is_valid_utf8(value)) return rule.expected;
  bool ok = false;
  switch (rule.kind) {
    case Rule::Kind::Words:
      ok = std::any_of(rule.words.begin(), rule.words.end(), [&](const std::string& w) {
        return rule.fold_case ? equal_fold(w, value) : w == value;
      });
      break;
    case Rule::Kind::Unsigned: {
      std::string_view t = rule.trim ? trim_unicode_whitespace(value) : value;
      auto n = parse_unsigned(t);
      ok = (n && *n >= rule.min && *n <= rule.max) || (value.empty() && rule.allow_empty);
      break;
    }
    case Rule::Kind::Float: {
      // Digits, one point, an exponent; what strtod alone would also take ("inf", hex
      // floats, leading blanks) is refused first.
      bool shape = !value.empty();
      for (char c : value)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) shape = false;
      if (shape) {
        std::string copy(value);
        char* end = nullptr;
        double d = std::strtod(copy.c_str(), &end);
        ok = end == copy.c_str() + copy.size() && std::isfinite(d) && d >= rule.float_min;
      }
      break;
    }
    case Rule::Kind::Hex32: {
      std::string_view t = value;
      if (rule.allow_0x && t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
      ok = t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex);
      break;
    }
    case Rule::Kind::Text:
      ok = rule.allow_empty || !value.empty();
      break;
    case Rule::Kind::Ipv4:
      ok = parse_ipv4(value).has_value();
      break;
  }
  if (ok) return std::nullopt;
  return rule.expected;
}

Env Env::from_process() {
  std::vector<EnvEntry> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.push_back({std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1))});
  }
  return Env(std::move(out));
}

std::optional<std::string> Env::get(std::string_view name) const {
  // The first occurrence wins, as getenv does.
  for (const EnvEntry& e : entries_)
    if (e.name == name) return e.value;
  return std::nullopt;
}

void Registry::add(Setting setting) {
  std::lock_guard lock(mu_);
  for (Setting& s : settings_) {
    if (s.name == setting.name) {
      s = std::move(setting);
      return;
    }
  }
  settings_.push_back(std::move(setting));
}

std::optional<Setting> Registry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const Setting& s : settings_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<Setting> Registry::all() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Report Registry::check(const Env& env, std::string_view prefix) const {
  std::lock_guard lock(mu_);
  Report report;
  for (const Setting& s : settings_) {
    auto value = env.get(s.name);
    if (!value) continue;
    if (auto expected = judge(s.rule, *value)) report.failures.push_back({s.name, *value, *expected});
  }
  for (const EnvEntry& e : env.entries()) {
    if (prefix.empty() || e.name.compare(0, prefix.size(), prefix) != 0) continue;
    bool known = std::any_of(settings_.begin(), settings_.end(), [&](const Setting& s) { return s.name == e.name; });
    if (!known && std::find(report.unknown.begin(), report.unknown.end(), e.name) == report.unknown.end())
      report.unknown.push_back(e.name);
  }
  std::sort(report.unknown.begin(), report.unknown.end());
  return report;
}

Registry& global_registry() {
  static Registry registry;
  return registry;
}

std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  size_t i = 0;
  while (i < value.size()) {
    size_t n = valid_seq_len(value, i);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", uint8_t(value[i]));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = decode_at(value, i, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(value.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string failure_line(std::string_view program, const Failure& failure) {
  return fmt::format("{}: setting {}={}: {}", program, failure.name, debug_quoted(failure.value), failure.expected);
}

}  // namespace vesk_core::settings
