// Start-up values, banner and identity key.
#include "ormek_node/runtime/startup.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "trim.hpp"
#include "ormek_node/settings/settings.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_node::runtime {

namespace {

using vesk_core::Err;

std::optional<std::string> utf8(const vesk_core::settings::Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !vesk_p2p::network::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

bool handshake_required(const std::optional<std::string>& value) {
  return value && (*value == "1" || lower(*value) == "true");
}

std::string transport_display(const ormek_net::TransportKind& t) {
  using K = ormek_net::TransportKind::Kind;
  switch (t.kind) {
    case K::Direct: return "direct";
    case K::WireGuard: return "wireguard";
    case K::Tor: return "tor";
    case K::WireGuardThenTor: return "wireguard+tor";
  }
  return "direct";
}

vesk_core::Result<StartPlan, std::string> plan_start(const vesk_core::settings::Env& env,
                                                     ormek_net::OrmekNetConfig base) {
  StartPlan p;
  p.config = std::move(base);
  auto transport = ormek_net::parse_transport_str(utf8(env, "ORMEK_TRANSPORT").value_or(""));
  if (!transport.ok()) return Err("parsing ORMEK_TRANSPORT: " + transport.error().to_string());
  p.config.transport = *transport;
  if (auto v = utf8(env, "ORMEK_P2P_PORT")) {
    if (auto port = settings::parse_u16(trim(*v)); port && *port != 0) p.config.p2p_port = *port;
  }
  if (auto ok = p.config.validate(); !ok.ok()) return Err(ok.error().to_string());

  using K = ormek_net::TransportKind::Kind;
  const auto loopback = fmt::format("/ip4/127.0.0.1/tcp/{}", p.config.p2p_port);
  switch (p.config.transport.kind) {
    case K::Direct:
      p.listen_addr = fmt::format("/ip4/{}/tcp/{}", vesk_p2p::network::listen_host(env.get(vesk_p2p::network::kListenHostSetting)),
                                  p.config.p2p_port);
      break;
    case K::Tor: p.listen_addr = loopback; break;
    case K::WireGuard:
    case K::WireGuardThenTor: {
      auto v = utf8(env, "ORMEK_WG_LISTEN_ADDR");
      p.listen_addr = v && !trim(*v).empty() ? *v : loopback;
      break;
    }
  }
  if (auto id = utf8(env, "ORMEK_NODE_ID")) {
    p.node_id = *id;
  } else {
    p.node_id = fmt::format("ormek-{}-{}", kNetworkId, utf8(env, "HOSTNAME").value_or("node"));
  }
  p.local_peer_id = vesk_p2p::peer_id_string(vesk_core::ByteSpan(
      reinterpret_cast<const uint8_t*>(p.node_id.data()), p.node_id.size()));
  p.require_handshake = handshake_required(env.get("ORMEK_HANDSHAKE_REQUIRE"));
  return p;
}

void print_banner_head(std::FILE* err, const StartPlan& p) {
  fmt::print(err, "\u26a1 ormek-node start\n");
  fmt::print(err, "   node_id:         {}\n", p.node_id);
  fmt::print(err, "   local_peer_id:   {}\n", p.local_peer_id);
}

void print_banner_body(std::FILE* err, const StartPlan& p, const std::string& peerid_line) {
  using K = ormek_net::TransportKind::Kind;
  const auto& c = p.config;
  fmt::print(err, "{}", peerid_line);
  fmt::print(err, "   network_id:      {}\n", kNetworkId);
  fmt::print(err, "   transport:       {}\n", transport_display(c.transport));
  if (c.transport.uses_wireguard())
    fmt::print(err, "   wg_interface:    {} (operator must bring up via wg-quick(8))\n", c.transport.wg_interface_name);
  if (c.transport.kind == K::Tor || c.transport.kind == K::WireGuardThenTor)
    fmt::print(err, "   tor:             \u26a0 stub mode \u2014 this build carries no Tor support\n");
  fmt::print(err, "   listen_addr:     {}\n", p.listen_addr);
  fmt::print(err, "   p2p_port:        {}\n", c.p2p_port);
  fmt::print(err, "   api_port:        {}\n", c.api_port);
  fmt::print(err, "   db_path:         {}\n", c.db_path.string());
  fmt::print(err, "   bootstrap_peers: {} entries\n", c.bootstrap_peers.size());
  for (const auto& b : c.bootstrap_peers) fmt::print(err, "                    - {}\n", b);
}

}  // namespace ormek_node::runtime
