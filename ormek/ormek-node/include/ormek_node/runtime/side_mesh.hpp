// The automatic WireGuard side-mesh: at every start the node tries to bring up its own
// interface "ormek0" in 10.99.0.0/24 (address from its peer id, port 51822), reusing one
// that is already up and leaving alone a configuration that belongs to another node on
// the machine. Never fatal: every problem is one warning line and no relay.
//
// Runs on the start-up thread before the runtime exists; the relay context it returns is
// shared with the request server, whose hello handler fills its tables under their locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_net_wg/wg.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::runtime {

inline constexpr char kSideMeshInterface[] = "ormek0";
inline constexpr uint16_t kSideMeshPort = 51822;
inline constexpr char kForeignConfig[] = "/etc/wireguard/ormek0.conf";

struct RelayContext {
  std::string interface_name = kSideMeshInterface;
  std::string public_key_b64;
  std::string address;  // "10.99.0.N", without the prefix length
  std::filesystem::path data_dir;
  uint16_t listen_port = kSideMeshPort;
  // Filled by the hello handler: peers by WireGuard key, and peer ids by WireGuard key.
  std::mutex peers_mu;
  std::map<std::string, std::string> peers;
  std::mutex ids_mu;
  std::map<std::string, std::string> peer_ids;
};

// The world the step touches, injectable for tests.
struct SideMeshEnv {
  // Runs `ip -4 addr show ormek0`: (exit code, standard output), or none when it could not run.
  std::function<std::optional<std::pair<int, std::string>>()> ip_show;
  std::filesystem::path foreign_config = kForeignConfig;
  std::function<vesk_core::Result<void, std::string>(const ormek_net_wg::WgInterface&)> apply_interface;
  std::function<std::vector<ormek_net_wg::WgPeer>(const std::filesystem::path&, std::string_view)> load_peers;
  std::FILE* err = stderr;
};
SideMeshEnv real_side_mesh_env();

// Last octet of the side-mesh address: (first byte of BLAKE3(peer id) mod 253) + 1.
uint8_t side_mesh_octet(std::string_view local_peer_id);

// The key of the first "PrivateKey = ..." line of a WireGuard configuration (trimmed,
// possibly empty), or none when no such line has an "=".
std::optional<std::string> config_private_key(std::string_view text);

std::shared_ptr<RelayContext> auto_side_mesh(const std::filesystem::path& data_dir, std::string_view local_peer_id,
                                             const SideMeshEnv& env);

}  // namespace ormek_node::runtime
