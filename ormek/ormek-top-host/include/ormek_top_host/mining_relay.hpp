// The mining relay: a loopback HTTP/1.1 forwarder that gives the miners on this machine one
// stable address for the mining routes of several upstream nodes, healthy and fast ones
// first, with failover, submissions kept on the upstream that issued their challenge, a
// gate until the dashboard has verified the chain, and counters for the mining tab.
//
// Process-wide: one state behind one mutex, an accept thread ("mining-relay") and one
// thread per connection ("mining-relay-c", the kernel's 15-byte cut of "mining-relay-conn"),
// at most 64 connections at once. No lock is held while talking to an upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_host/node_values.hpp"  // RelayUpstream, RelaySnapshot
#include "ormek_top_host/plain_settings.hpp"

namespace ormek_top::mining_relay {

using Clock = std::chrono::steady_clock;
// One upstream node's health, and the counters the mining tab shows: the interface's values.
using Upstream = interfaces::RelayUpstream;
using RelaySnapshot = interfaces::RelaySnapshot;

inline constexpr uint16_t kDefaultPort = top_core::kRelayDefaultPort;
inline constexpr size_t kMaxStickyKeys = 256;
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxLineBytes = 8192;   // a request or header line, "\n" included
inline constexpr size_t kMaxHeaderLines = 64;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// A connection's request must have arrived whole this long after its accept, however the
// client spaces its bytes (each read also waits at most 10 s); else it is closed unanswered.
inline constexpr std::chrono::seconds kRequestTime{30};
inline constexpr std::string_view kUserAgent = "ormek-top-mining-relay/10.8.4";

// False exactly when ORMEK_MINING_RELAY is "0", "false" or "off" (case-sensitive).
bool enabled();
// ORMEK_MINING_RELAY_PORT at every call (u16 decimal, optional "+"), else 18186.
uint16_t port();
// "http://127.0.0.1:" + port().
std::string url();
// The relay runs and the dashboard's last verification of the chain tip succeeded.
bool relay_is_up();
void set_node_verified(bool verified, uint64_t height);
// Configures the upstreams (ORMEK_MINING_UPSTREAMS, then own_node) and starts the
// listener on 127.0.0.1:port(). Switched off, already up, or the port taken: returns
// quietly. A second call changes nothing.
void start(std::string own_node);
RelaySnapshot snapshot();
// Stops the relay that `start` brought up (listener closed, connection threads joined, the
// accept thread given up to 5 s to let go of it) and forgets it, so a later `start` sets
// up a new one. The dashboard's relay lives as long as its process; tests stop theirs so
// that no relay thread outlives them (a forked child, say, would find its memory
// unreachable).
void stop();

// The order in which upstreams are tried: stably by (cooling, ewma_ms); a preferred index
// that is in range and not cooling goes first. Cooling upstreams are only tried last.
std::vector<size_t> pick_order(const std::vector<Upstream>& upstreams, std::optional<size_t> preferred,
                               Clock::time_point now);

// The upstream list of `start`: each comma-separated entry of `configured` then
// `own_node`, trimmed, trailing "/" removed, empty ones, repeats and `self_url` skipped.
std::vector<std::string> upstream_list(std::optional<std::string_view> configured, std::string_view own_node,
                                       std::string_view self_url);

}  // namespace ormek_top::mining_relay
