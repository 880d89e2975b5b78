// The node and feed proxy of the loopback web surface: API calls no local endpoint answers
// go to a node (ORMEK_NODE_URL, the caught-up own node for a few reads, else the public
// site), missing status feed files are fetched. Never fails: every failure is an answer.
// Thread-safe; each call reads the settings afresh and opens its own connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_top::serve {

struct Proxied {
  std::string status;        // e.g. "200 OK", "502 Bad Gateway"
  std::string content_type;  // always "application/json": the node's own headers stay behind
  std::string body;
  std::string label;  // "network" or "your-node"
};

// One exchange with `base`: the request as the browser sent it (target = path with query).
// Only method, target, body and content type go out (no cookie, origin or token).
Proxied proxy_api_to(std::string_view base, std::string_view method, std::string_view target, std::string_view body,
                     std::string_view content_type);
// The whole proxy step: the target chosen, the exchange, the one retry of a "your-node"
// 502/504.
Proxied proxy_api(std::string_view method, std::string_view target, std::string_view body,
                  std::string_view content_type);

// One of the four feed names exactly.
bool is_feed_path(std::string_view name);
// The feed file's bytes and "application/json; charset=utf-8", or none.
std::optional<std::pair<std::string, std::string>> proxy_feed(std::string_view name);

// ---- the pieces, for tests and the fuzz target

// A node reply as received over this many bytes is not read further (502 "node reply too
// large").
inline constexpr std::size_t kMaxNodeReply = std::size_t{64} << 20;
inline constexpr std::uint16_t kDefaultNodePort = 18181;
inline constexpr std::uint16_t kDefaultTlsPort = 443;
// The built-in feed mirrors, tried in this order when ORMEK_FEED_URL is unset or blank.
inline constexpr std::array<std::string_view, 2> kFeedMirrors = {"https://status.ormek.network",
                                                                 "https://ormek.network"};

// Where a base URL points: leading "http://" and "https://" stripped (TLS when an
// "https://" was), the authority up to the first "/", split at its last ":" (a bracketed
// IPv6 address is kept whole); a missing, empty or bad port (digits with an optional "+",
// at most 65535) gives 443 with TLS, else 18181.
struct NodeAddress {
  std::string host;
  std::uint16_t port = kDefaultNodePort;
  bool tls = false;
};
NodeAddress node_address(std::string_view base);

// How reading the reply ended.
enum class ReplyEnd {
  closed,     // the node closed the connection
  cut_off,    // a read failed or timed out; `reason` says how
  too_large,  // the reply passed kMaxNodeReply
};
// The answer for the bytes a node sent (status line, head, a Content-Length or chunked
// body), with an empty label. Any bytes give an answer; the body is never longer than
// `reply`.
Proxied answer_from_reply(std::string_view reply, ReplyEnd end, std::string_view reason);

// Tests only: what the proxy uses in place of its fixed values (each empty or 0: the fixed
// one).
struct ProxyTestSettings {
  std::chrono::milliseconds io_timeout{0};  // each read and write of a node exchange (6 s)
  std::string ca_file;                      // authorities trusted for TLS nodes (the system's)
  std::string public_base;                  // the public site (top_core::kPublicSiteBase)
  std::vector<std::string> feed_mirrors;    // kFeedMirrors
};
void set_proxy_for_tests(ProxyTestSettings settings);

}  // namespace ormek_top::serve
