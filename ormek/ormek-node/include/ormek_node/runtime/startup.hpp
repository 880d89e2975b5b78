// What `start` settles before the node's asynchronous body runs: the network
// configuration completed from the environment, the listen address, node id and peer id,
// the start banner.
//
// Pure functions of the given environment, apart from the banner's stream. Called once, on the start-up thread, before the runtime exists.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ormek_net/net_config.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/settings.hpp"

namespace ormek_node::runtime {

inline constexpr char kNetworkId[] = "ormek-g3";
// The gossip topics the node subscribes to, in this order.
inline constexpr const char* kTopics[6] = {"/ormek/g3/tip-proofs", "/ormek/g3/peer-heights", "/ormek/g3/release",
                                           "/ormek/g3/blocks",     "/ormek/g3/txs",          "/ormek/g3/finality-votes"};

struct StartPlan {
  ormek_net::OrmekNetConfig config;
  std::string listen_addr;
  std::string node_id;
  std::string local_peer_id;
  bool require_handshake = false;
};

// Steps 1-6 and the peer id: an error is the fatal text ("parsing ORMEK_TRANSPORT: ...",
// or the validation's text). `base` is the configuration's defaults (from the process).
vesk_core::Result<StartPlan, std::string> plan_start(const vesk_core::settings::Env& env,
                                                     ormek_net::OrmekNetConfig base);

// The transport's display name: "direct", "wireguard", "tor", "wireguard+tor".
std::string transport_display(const ormek_net::TransportKind& t);

// The banner's first part (header, node id, peer id).
void print_banner_head(std::FILE* err, const StartPlan& plan);
// The banner's second part after the side-mesh step: peer-id publication line, network,
// transport, addresses, ports, data directory and bootstrap peers.
void print_banner_body(std::FILE* err, const StartPlan& plan, const std::string& peerid_line);

// Handshake required: exactly "1" or "true" in any case, no trimming.
bool handshake_required(const std::optional<std::string>& value);

}  // namespace ormek_node::runtime
