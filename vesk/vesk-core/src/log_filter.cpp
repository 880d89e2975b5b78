#include "vesk_core/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace vesk_core {
namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

struct Installed {
  std::mutex mu;
  std::optional<LogFilter> filter;
};
Installed& installed() {
  static Installed* s = new Installed;  // read by loggers during static destruction
  return *s;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string t;
  for (char c : text) t.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  if (t == "trace") return LogLevel::trace;
  if (t == "debug") return LogLevel::debug;
  if (t == "info") return LogLevel::info;
  if (t == "warn" || t == "warning") return LogLevel::warn;
  if (t == "error" || t == "err" || t == "critical") return LogLevel::error;
  if (t == "off") return LogLevel::off;
  return std::nullopt;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view d = trim_ws(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_log_level(d)) {
        f.fallback = *l;
        any = true;
      }
      continue;
    }
    const std::string_view target = trim_ws(d.substr(0, eq));
    auto l = parse_log_level(trim_ws(d.substr(eq + 1)));
    if (!l || !valid_target(target)) continue;
    f.targets.emplace_back(std::string(target), *l);
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const std::pair<std::string, LogLevel>* best = nullptr;
  for (const auto& d : targets) {
    const std::string& name = d.first;
    const bool covers = target == name || (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                                           target.substr(name.size(), 2) == "::");
    // A later directive for the same target wins, as a later setting would.
    if (covers && (!best || name.size() >= best->first.size())) best = &d;
  }
  if (best) return best->second;
  return fallback.value_or(LogLevel::error);
}

LogLevel LogFilter::max_level() const {
  LogLevel m = fallback.value_or(LogLevel::error);
  for (const auto& d : targets) m = std::min(m, d.second);
  return m;
}

LogFilter log_filter_from_env() {
  auto v = env_get(kLogFilterVar);
  if (v && is_valid_utf8(*v))
    if (auto f = parse_log_filter(*v)) return *f;
  return LogFilter{};
}

bool install_log_filter(LogFilter filter) {
  auto& s = installed();
  std::lock_guard lk(s.mu);
  if (s.filter) return false;
  s.filter = std::move(filter);
  return true;
}

std::optional<LogFilter> installed_log_filter() {
  auto& s = installed();
  std::lock_guard lk(s.mu);
  return s.filter;
}

}  // namespace vesk_core
