// Network settings of a NetworkManager and the small helpers every constructor of a
// manager and the bootstrap dialling share: bootstrap lists from the environment,
// de-duplication, endpoint and host forms of addresses, the node identity seed and the
// peer-id file that tells a local dashboard the node's peer id. Pure values and free
// functions; all thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_p2p/budget.hpp"

namespace vesk_p2p::network {

inline constexpr char kComboAffinityTopic[] = "/vesk/combo-affinity/v1";
inline constexpr char kBackfillProtocol[] = "/ormek/backfill/1";

struct NetworkConfig {
  std::string node_id = "vesk-node-0";
  std::string listen_addr = "/ip4/0.0.0.0/tcp/9003";
  std::vector<std::string> bootstrap_peers = {"/ip4/10.77.0.1/tcp/9003", "/ip4/10.77.0.2/tcp/9003"};
  std::vector<std::string> topics = {"/tzo/mainnet-genesis/blocks", "/vesk/1/compile-request",
                                     "/vesk/1/compile-result",      "/vesk/1/cache-invalidate",
                                     "/deruvarav/1/vertices",       kComboAffinityTopic};
  // Topics whose gossip ids are derived from the message's content
  // (GossipsubConfig::content_id_topics).
  std::vector<std::string> content_id_topics;
  // Topics whose gossip may wait behind requests and other gossip
  // (GossipsubConfig::bulk_topics).
  std::vector<std::string> bulk_topics;
  // Messages for the author's own peers only (GossipsubConfig::neighbours_only).
  std::function<bool(std::string_view topic, vesk_core::ByteSpan data)> neighbours_only;
  // Own publishes not sent when the same content was seen (GossipsubConfig::unless_seen).
  std::function<bool(std::string_view topic, vesk_core::ByteSpan data)> unless_seen;
  bool gossip = true;  // carried only; nothing consults it
  bool peer_scoring = true;
  bool kademlia = true;  // carried only; nothing consults it
  bool entanglement = true;
  // The node secret that keys the identity seed (node_identity_seed). Unset: the key
  // follows from the node name alone, as peer_id_string computes it.
  std::optional<std::array<uint8_t, 32>> node_secret;
  // Liveness pings on every connection: a peer that misses two in a row is dropped. The
  // node keeps the defaults; multi-process tests shorten them to see a partition fast.
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds ping_timeout{5000};
  // The held-bytes account (NetworkManager::held): all peers together, and each peer's
  // share (a peer past it is disconnected).
  size_t held_max_bytes = size_t{1} << 30;
  size_t held_per_peer_bytes = PeerBudget{}.max_held_bytes;
};

// Bootstrap entries from the environment variable `name`: split at commas, semicolons
// and Unicode white space, trimmed, empties dropped. nullopt when unset, not UTF-8, or
// empty after parsing (then one WARN under "vesk_p2p" naming the variable).
std::optional<std::vector<std::string>> bootstrap_env(const char* name);
// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The IPv4 address a node's listening sockets bind, from `ORMEK_LISTEN_HOST`: the value
// when vesk-core's ipv4 rule accepts it, else (unset, not UTF-8, refused) "0.0.0.0", every
// interface. A devnet sets 127.0.0.1 so nothing it runs is reachable from the LAN.
inline constexpr const char* kListenHostSetting = "ORMEK_LISTEN_HOST";
std::string listen_host(const std::optional<std::string>& value);
// listen_host over the process environment at the time of the call.
std::string listen_host_env();
// Splits an entry list as bootstrap_env does (exposed for tests and other callers).
std::vector<std::string> split_bootstrap_list(std::string_view text);
// Removes repeated entries (exact text), keeping the first occurrence and the order.
std::vector<std::string> dedupe_bootstrap_peers(std::vector<std::string> list);
// "/ip4/A/tcp/P..." -> "/ip4/A/tcp/P" (ip6 likewise); nullopt for any other shape.
std::optional<std::string> ip_tcp_endpoint(std::string_view address);
// "/ip4/A/..." -> "/ip4/A" (ip6 likewise); nullopt otherwise.
std::optional<std::string> ip_host(std::string_view address);

// The Ed25519 seed given to keypair_from_seed: BLAKE3 keyed by the node secret over the
// node name, or the name's bytes when there is no secret (the node name travels in
// heartbeats, so with a secret the name alone never yields the key).
vesk_core::Bytes node_identity_seed(const NetworkConfig& config);
// The 32-byte host identity seed (the Ed25519 secret) of the configuration.
std::array<uint8_t, 32> host_identity_seed(const NetworkConfig& config);
// Reads the 32-byte node secret at `path`, creating it once (mode 0600, random) when
// absent. A file that exists but cannot be read, or does not hold 32 bytes, is an
// error: it is never regenerated.
vesk_core::Result<std::array<uint8_t, 32>, std::string> load_or_create_node_secret(
    const std::filesystem::path& path);

// Location of the peer-id file: "ORMEK_PEERID_FILE" as set when it is non-blank, else
// "<tmp>/ormek-<uid>/ormek-node-g0.peerid".
std::filesystem::path ormek_peerid_path();
// Writes the trimmed peer id as the whole file (tmp + rename, no line end). The default
// location's directory is created 0700 and must be this user's real directory (not a
// symlink); otherwise nothing is written and an error is returned.
vesk_core::Result<void, std::string> publish_ormek_peerid(std::string_view peer_id);

}  // namespace vesk_p2p::network
