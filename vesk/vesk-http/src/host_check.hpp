// The Host rule, checked before anything else of a request (the cross-origin rule and
// routing included): a page whose name was rebound to this machine's address sends its own
// name as Host, which is not one of ours, so it gets 421 and never reaches a handler that
// the same-origin rule would otherwise open to it.
//
// Ours: the bound host as written, the loopback names ("localhost", "127.0.0.1", "[::1]")
// when bound to a loopback or wildcard address, any IP literal when bound to the wildcard
// (a name is needed to rebind), and the configured names. A port, when given, must be the
// bound one, unless a configured entry names it. No Host at all passes: browsers always
// send one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_http::detail {

struct HostRule {
  std::vector<std::string> names;  // lower case, IPv6 in brackets
  bool any_ip_literal = false;     // bound to 0.0.0.0 or ::
  std::uint16_t port = 0;          // the bound port
  struct Allowed {
    std::string name;                  // lower case
    std::optional<std::uint16_t> port;  // none: any port
  };
  std::vector<Allowed> allowed;  // configured; malformed entries dropped
};

// `bound_host`: the host part the server was bound with ("127.0.0.1", "::1", "[::1]",
// "0.0.0.0", "localhost"); `allowed`: the configured entries.
HostRule make_host_rule(std::string_view bound_host, std::uint16_t port, const std::vector<std::string>& allowed);
bool host_allowed(const HostRule& rule, std::optional<std::string_view> host);

}  // namespace vesk_http::detail
