// The block list order of the views and the fleet health check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <chrono>

#include "ormek_top_base/http.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::top_core {

namespace {

// "host:port" as a numeric socket address; none when it is not one.
bool fleet_parse_addr(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  // inet_pton takes literal addresses only and does no lookup, so a name such as
  // "seed.ormek.network" gives false here and is left to the HTTPS request.
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out, &v4, sizeof v4);
    len = sizeof v4;
    return true;
  }
  // An IPv6 host may come in brackets: "[::1]" is tried as "::1".
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out, &v6, sizeof v6);
    len = sizeof v6;
    return true;
  }
  return false;
}

// The socket is non-blocking so that poll, not the kernel's own connect timeout, bounds the wait.
// Past the socket call there is one exit, and it closes fd.
bool fleet_connects(const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds limit) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // POLLOUT also fires when a connect has failed, so SO_ERROR has to be read to tell the two
    // apart. A timeout (0) or a poll error (-1) leaves ok false.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 above that, hence both
// branches. A missing, negative, fractional or non-number value reads as 0.
uint64_t fleet_u64(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  return 0;
}

}  // namespace

// Newest first, one block per height. unique drops only neighbours, so the sort must come first,
// and its stability keeps the block that came earliest in the input: heights 5a, 7, 5b with limit
// 2 become 7, 5a.
void merge_block_stream(std::vector<FeedBlock>& blocks, size_t limit) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const FeedBlock& a, const FeedBlock& b) { return a.height > b.height; });
  blocks.erase(std::unique(blocks.begin(), blocks.end(),
                           [](const FeedBlock& a, const FeedBlock& b) { return a.height == b.height; }),
               blocks.end());
  if (blocks.size() > limit) blocks.resize(limit);
}

// Nodes are checked one after another on the calling thread, so the waits of slow nodes add up.
void check_fleet_health(std::vector<FleetNode>& fleet) {
  constexpr auto kLimit = std::chrono::seconds(3);
  HttpSession http(kLimit, top_user_agent());
  if (!http.ready()) return;
  for (auto& node : fleet) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (fleet_parse_addr(node.host, node.port, addr, len) && fleet_connects(addr, len, kLimit)) {
      // A bare connect proves reachability only; height, version and uptime keep the values they
      // had.
      node.reachable = true;
      continue;
    }
    node.reachable = false;
    auto answer = http.get("https://" + node.host + ":8181/api/v1/status");
    if (!answer.ok()) {
      node.height = 0;
      node.version.clear();
      continue;
    }
    // An ok answer counts as reachable before its body is read. A body that is not a JSON object
    // leaves the earlier figures in place.
    node.reachable = true;
    boost::system::error_code ec;
    const auto v = boost::json::parse(answer.value().body, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    // tip_height is consulted only when block_height is absent; a block_height of the wrong type
    // gives 0.
    node.height = o.if_contains("block_height") ? fleet_u64(o, "block_height") : fleet_u64(o, "tip_height");
    const auto* ver = o.if_contains("version");
    node.version = ver && ver->is_string() ? std::string(ver->as_string()) : std::string();
    node.uptime = fleet_u64(o, "uptime");
  }
}

// An unset or malformed ORMEK_TOP_FLEET_NODE gives the built-in node, while a blank one gives an
// empty fleet.
std::vector<FleetNode> builtin_fleet() {
  const FleetNode operators{"Vizaraz", "seed.ormek.network", "", 0, 0, 9501, false};
  const auto v = vesk_core::env_get("ORMEK_TOP_FLEET_NODE");
  if (!v || !vesk_core::is_valid_utf8(*v)) return {operators};
  const std::string_view t = vesk_core::trim_unicode_whitespace(*v);
  if (t.empty()) return {};
  // The last colon splits host from port, so "[::1]:9501" gives "[::1]" and 9501.
  const size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {operators};
  const auto port = vesk_core::parse_unsigned(t.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return {operators};
  return {FleetNode{"fleet node", std::string(t.substr(0, colon)), "", 0, 0, uint16_t(*port), false}};
}

}  // namespace ormek_top::top_core
