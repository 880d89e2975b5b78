// The one outgoing HTTP client: a blocking libcurl POST for webhooks and feeds.
// Each call builds a fresh handle (no connection reuse), so calls are independent and
// any number may run at once on different threads. Never call it on an event loop.
#pragma once

#include "vesk_core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_http_client {

inline constexpr std::string_view kPrivatePeer = "target resolves to a loopback / private / link-local address";

struct PostRequest {
  std::string url;                                          // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{5'000};                 // the whole attempt
  // Addresses the host must be reached at (from a registration's one resolution);
  // when set, the resolver is not asked again. Numeric IPv4/IPv6 texts.
  std::vector<std::string> pinned;
  // Connect to loopback / private / link-local peers too (off: refused before connecting).
  bool allow_private = false;
  std::size_t max_body = 1 << 20;   // larger request bodies are refused unsent
  std::size_t max_head = 16 << 10;  // a longer response head aborts the attempt
};

// One attempt: the status of any answer (the body is not read; redirects are returned,
// not followed; HTTPS verifies certificates as libcurl does by default), or a text
// saying why no answer came (libcurl's words, or kPrivatePeer, or a cap).
vesk_core::Result<std::uint16_t, std::string> post(const PostRequest& request);

// Loopback, private, link-local and other non-public IPv4/IPv6 addresses (text form):
// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 0/8, 100.64/10, 255.255.255.255;
// ::, ::1, fc00::/7, fe80::/10, and ::ffff:a.b.c.d judged as a.b.c.d. Unparsable: nullopt.
std::optional<bool> ip_is_private(std::string_view address);

// Resolves a host once through the system resolver (numeric results, both families).
vesk_core::Result<std::vector<std::string>, std::string> resolve(const std::string& host);

}  // namespace vesk_http_client
