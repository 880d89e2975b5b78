#include "host_check.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace vesk_http::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// "[v6]" in Host form.
bool is_bracketed_ipv6(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  std::string inner(s.substr(1, s.size() - 2));
  in6_addr a{};
  return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
}

struct HostPort {
  std::string host;
  std::optional<std::string> port;  // digits as written
};

// Splits "name", "name:port", "[v6]" or "[v6]:port"; none for anything else.
std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(text.substr(0, close + 1));
    text.remove_prefix(close + 1);
    if (text.empty()) return out;
    if (text.front() != ':') return std::nullopt;
    out.port = std::string(text.substr(1));
  } else {
    std::size_t colon = text.find(':');
    out.host = lower(text.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
  }
  if (out.host.empty()) return std::nullopt;
  if (out.port) {
    if (out.port->empty() || out.port->size() > 5) return std::nullopt;
    if (!std::all_of(out.port->begin(), out.port->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return out;
}

}  // namespace

HostRule make_host_rule(std::string_view bound_host, std::uint16_t port, const std::vector<std::string>& allowed) {
  HostRule r;
  r.port = port;
  std::string b = lower(bound_host);
  if (!b.empty() && b.front() != '[' && b.find(':') != std::string::npos) b = "[" + b + "]";
  if (!b.empty()) r.names.push_back(b);
  const bool wildcard = b == "0.0.0.0" || b == "[::]" || b.empty();
  const bool loopback = b == "localhost" || b == "[::1]" || (is_ipv4(b) && b.rfind("127.", 0) == 0);
  r.any_ip_literal = wildcard;
  if (wildcard || loopback)
    for (const char* n : {"localhost", "127.0.0.1", "[::1]"}) r.names.emplace_back(n);
  for (const auto& a : allowed) {
    auto hp = split_host(a);
    if (!hp) continue;
    std::optional<std::uint16_t> p;
    if (hp->port) {
      unsigned long n = std::stoul(*hp->port);
      if (n > 65535) continue;
      p = std::uint16_t(n);
    }
    r.allowed.push_back({std::move(hp->host), p});
  }
  return r;
}

namespace {

// `lowered` (lower case) against `text` lowered the way `lower` does, without a copy.
bool equals_lowered(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

// Whether `host` (as written) is an IPv4 literal or a bracketed IPv6 one, read as
// `is_ipv4` and `is_bracketed_ipv6` read its lowered copy, the copy made on the stack (a
// longer one takes the string form, NUL bytes included).
bool is_ip_literal(std::string_view host) {
  char buf[64];
  if (host.size() >= sizeof buf) {
    std::string s = lower(host);
    return is_ipv4(s) || is_bracketed_ipv6(s);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    buf[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  buf[host.size()] = '\0';
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    buf[host.size() - 1] = '\0';
    in6_addr a{};
    return ::inet_pton(AF_INET6, buf + 1, &a) == 1;
  }
  in_addr a{};
  return ::inet_pton(AF_INET, buf, &a) == 1;
}

}  // namespace

// Every request passes here: Host is split and compared in place, with no copies (the
// split_host form made two strings and read the port with std::stoul).
bool host_allowed(const HostRule& rule, std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view text = *host;
  std::string_view name;
  std::optional<std::string_view> port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    std::size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (name.empty()) return false;
  std::optional<unsigned long> port;
  if (port_text) {
    if (port_text->empty() || port_text->size() > 5) return false;
    unsigned long n = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    port = n;
  }
  for (const auto& a : rule.allowed)
    if (equals_lowered(a.name, name) && (!a.port || (port && *port == *a.port))) return true;
  if (port && *port != rule.port) return false;
  for (const auto& n : rule.names)
    if (equals_lowered(n, name)) return true;
  return rule.any_ip_literal && is_ip_literal(name);
}

}  // namespace vesk_http::detail
