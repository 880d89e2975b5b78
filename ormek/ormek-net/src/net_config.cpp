#include "ormek_net/net_config.hpp"

#include <fmt/format.h>

#include "ormek_net_wg/wg.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_net {
namespace {

using vesk_core::Err;

// Quoted with backslash escapes for quotes, backslashes and control characters, so an
// odd value shows as what it is and cannot forge a second line in a log.
std::string quote_escaped(std::string_view s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': o += "\\\""; continue;
      case '\\': o += "\\\\"; continue;
      case '\n': o += "\\n"; continue;
      case '\r': o += "\\r"; continue;
      case '\t': o += "\\t"; continue;
      case '\0': o += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      o += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      o += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));  // C1 control
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

vesk_core::Result<void, NetError> check_wg_name(const TransportKind& t) {
  if (!t.uses_wireguard()) return {};
  if (t.wg_interface_name.empty()) return Err(NetError{NetError::Kind::EmptyWgInterfaceName, {}});
  if (!ormek_net_wg::valid_interface_name(t.wg_interface_name))
    return Err(NetError{NetError::Kind::InvalidWgInterfaceName, t.wg_interface_name});
  return {};
}

}  // namespace

std::string NetError::to_string() const {
  switch (kind) {
    case Kind::NonAbsoluteDbPath: return "db path is not absolute: " + detail;
    case Kind::EmptyWgInterfaceName: return "WireGuard transport requires a non-empty wg_interface_name";
    case Kind::UnknownTransport: return "unknown ORMEK_TRANSPORT value: " + quote_escaped(detail);
    case Kind::InvalidWgInterfaceName:
      return "invalid WireGuard interface name " + quote_escaped(detail) +
             ": use 1 to 15 of a-z 0-9 _ = + . - (not \".\" or \"..\")";
  }
  return "network configuration error";
}

std::vector<std::string> parse_bootstrap_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    auto piece = vesk_core::trim_unicode_whitespace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const std::vector<std::string>& builtin_bootstrap_peers() {
  // Seed addresses of the public network; no peer id, so Noise learns it on first dial.
  static const std::vector<std::string> seeds = {
      "/ip4/198.51.100.11/tcp/9501",
      "/ip4/198.51.100.12/tcp/853",
      "/ip4/203.0.113.13/tcp/9501",
  };
  return seeds;
}

std::vector<std::string> read_bootstrap_peers() {
  if (auto v = env_utf8("ORMEK_BOOTSTRAP_PEERS")) return parse_bootstrap_list(*v);
  return builtin_bootstrap_peers();
}

vesk_core::Result<TransportKind, NetError> parse_transport_str(std::string_view text) {
  auto trimmed = vesk_core::trim_unicode_whitespace(text);
  if (trimmed.empty()) return TransportKind::direct();
  std::string lower = ascii_lower(trimmed);
  auto unknown = [&] { return Err(NetError{NetError::Kind::UnknownTransport, std::string(trimmed)}); };
  if (lower.size() == 3 || lower.size() == 6) {
    if (lower == "tor") return TransportKind::tor();
    if (lower == "direct") return TransportKind::direct();
    return unknown();
  }
  struct Prefix {
    std::string_view text;
    TransportKind::Kind kind;
  };
  static constexpr Prefix prefixes[] = {
      {"wireguard:", TransportKind::Kind::WireGuard},
      {"wg+tor:", TransportKind::Kind::WireGuardThenTor},
      {"wg-then-tor:", TransportKind::Kind::WireGuardThenTor},
  };
  for (const auto& p : prefixes) {
    if (!std::string_view(lower).starts_with(p.text)) continue;
    TransportKind t{p.kind, std::string(vesk_core::trim_unicode_whitespace(std::string_view(lower).substr(p.text.size())))};
    auto ok = check_wg_name(t);
    if (!ok) return Err(std::move(ok).error());
    return t;
  }
  return unknown();
}

vesk_core::Result<TransportKind, NetError> read_transport_env() {
  return parse_transport_str(env_utf8("ORMEK_TRANSPORT").value_or(""));
}

OrmekNetConfig OrmekNetConfig::defaults() {
  OrmekNetConfig c;
  auto db = env_utf8("ORMEK_DB_PATH");
  if (db && !db->empty() && std::filesystem::path(*db).is_absolute()) {
    c.db_path = *db;
  } else if (auto home = env_utf8("HOME")) {
    c.db_path = std::filesystem::path(*home) / "ormek-data";
  } else {
    c.db_path = "/var/lib/ormek-data";
  }
  c.bootstrap_peers = read_bootstrap_peers();
  return c;
}

vesk_core::Result<void, NetError> OrmekNetConfig::validate() const {
  if (!db_path.is_absolute()) return Err(NetError{NetError::Kind::NonAbsoluteDbPath, db_path.string()});
  return check_wg_name(transport);
}

}  // namespace ormek_net
