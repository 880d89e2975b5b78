#include "ormek_top_host/env_overlay.hpp"

#include <unistd.h>  // environ
#include <cstdlib>
#include <map>
#include <mutex>

#include "vesk_core/bytes.hpp"

namespace ormek_top::env_overlay {

namespace {
std::mutex g_mu;
// Detached threads (the wallet's scanner, the miners) read settings while the process exits:
// the maps are never destroyed.
struct Maps {
  std::map<std::string, std::optional<std::string>, std::less<>> overlay;  // nullopt: removed
  std::map<std::string, std::string, std::less<>> secrets;
};
Maps& maps() {
  static Maps& m = *new Maps;
  return m;
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
  {
    Maps& m = maps();
    std::lock_guard l(g_mu);
    if (auto it = m.secrets.find(name); it != m.secrets.end()) return it->second;
    if (auto it = m.overlay.find(name); it != m.overlay.end()) return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool exists(std::string_view name) { return get(name).has_value(); }

void set(std::string_view name, std::string_view value) {
  std::lock_guard l(g_mu);
  maps().overlay[std::string(name)] = std::string(value);
}

void set_secret(std::string_view name, std::string_view value) {
  std::lock_guard l(g_mu);
  std::string& slot = maps().secrets[std::string(name)];
  vesk_core::secure_wipe(slot.data(), slot.size());
  slot.assign(value);
}

void unset(std::string_view name) {
  std::lock_guard l(g_mu);
  maps().overlay[std::string(name)] = std::nullopt;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                           const std::vector<std::string_view>& drop) {
  std::map<std::string, std::string, std::less<>> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    all.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  {
    std::lock_guard l(g_mu);
    for (const auto& [k, v] : maps().overlay) {
      if (v) all[k] = *v;
      else all.erase(k);
    }
  }
  for (auto d : drop) {
    if (auto it = all.find(d); it != all.end()) all.erase(it);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

void apply_to_process() {
  std::lock_guard l(g_mu);
  for (const auto& [k, v] : maps().overlay) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

void clear_for_tests() {
  Maps& m = maps();
  std::lock_guard l(g_mu);
  m.overlay.clear();
  for (auto& [k, v] : m.secrets) vesk_core::secure_wipe(v.data(), v.size());
  m.secrets.clear();
}

void drop_secrets_for_tests() {
  Maps& m = maps();
  std::lock_guard l(g_mu);
  for (auto& [k, v] : m.secrets) vesk_core::secure_wipe(v.data(), v.size());
  m.secrets.clear();
}

}  // namespace ormek_top::env_overlay
