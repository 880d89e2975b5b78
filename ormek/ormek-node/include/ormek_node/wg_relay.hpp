// The WireGuard relay's hello: what a node tells each peer about its WireGuard side
// (public key, listen port, mesh address), carried as a request and its answer on the
// backfill protocol; and where an interface's peers manifest lives.
//
// Layout: u64 LE length + pubkey (UTF-8), u16 LE listen_port, u64 LE length + wg_ip
// (UTF-8); 18 bytes plus the two texts. Bytes after the second text are ignored.
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ormek_net_wg/wg.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::wg_relay {

inline constexpr size_t kHelloFixedBytes = 18;

struct WgHelloMsg {
  std::string pubkey;  // 32 bytes, standard Base64 with padding
  uint16_t listen_port = 0;
  std::string wg_ip;   // dotted IPv4, 10.99.0.1..254
  bool operator==(const WgHelloMsg&) const = default;

  vesk_core::Bytes encode() const;
  // Nothing when too short for its fields, a length runs past the end, or a text is not
  // valid UTF-8.
  static std::optional<WgHelloMsg> decode(vesk_core::ByteSpan bytes);
};

// The relay state the runtime builds while its WireGuard interface is up. Shared by the
// main loop and the hello tasks: `peer_ips` and `peered` each have their own mutex (never
// held together); `manifest_mu` serialises every load-modify-save of the manifest.
struct WgState {
  std::string iface;
  std::string pubkey;  // this node's key, as sent in its hello
  std::string wg_ip;
  uint16_t listen_port = 0;
  std::filesystem::path base_dir;
  std::string wg_program = "wg";  // looked up in PATH; tests point it at a stand-in
  std::chrono::milliseconds wg_timeout{10'000};
  std::mutex peer_ips_mu;
  std::unordered_map<std::string, std::string> peer_ips;  // peer id -> address
  std::mutex peered_mu;
  std::unordered_set<std::string> peered;  // canonical keys taken this run
  std::mutex manifest_mu;
};

// Takes one peer's hello: admission checks, "wg set", then the manifest. Every outcome is
// one line on standard error (none for the node's own key or a key already taken). It
// waits for `wg` (at most wg_timeout): call it off the main loop.
void handle_hello(WgState& state, const std::string& peer, const WgHelloMsg& hello);

// The peers of the manifest; empty when it is missing, unreadable or not a manifest.
std::vector<ormek_net_wg::WgPeer> load_peers_manifest_for(const std::filesystem::path& base_dir,
                                                          const std::string& iface);
// Writes the manifest (sibling "json.tmp", then rename); failures are silent.
void save_peers_manifest_for(const std::filesystem::path& base_dir, const std::string& iface,
                             const std::vector<ormek_net_wg::WgPeer>& peers);

}  // namespace ormek_node::wg_relay

namespace ormek_node::wg_manifest {

// At most this many entries are read or kept (the mesh has 254 addresses).
inline constexpr size_t kMaxEntries = 254;

// base_dir / "wg-peers" / "{iface}.json"
std::filesystem::path peers_manifest_path(const std::filesystem::path& base_dir, const std::string& iface);
// The manifest: no file gives an empty list; "reading {path}: ..." and
// "parsing JSON manifest at {path}: ..." otherwise.
vesk_core::Result<std::vector<ormek_net_wg::WgPeer>, std::string> load_peers_manifest(
    const std::filesystem::path& base_dir, const std::string& iface);
// The manifest's bytes: a JSON array of peers (objects, or arrays of the five values),
// nothing after it, at most kMaxEntries entries.
vesk_core::Result<std::vector<ormek_net_wg::WgPeer>, std::string> parse_manifest(vesk_core::ByteSpan bytes);
// "a.b.c.d:port" or "[v6]:port"; host names are refused.
std::optional<ormek_net_wg::SocketAddr> parse_socket_addr(std::string_view text);
// Four decimal octets without leading zeros.
std::optional<std::array<uint8_t, 4>> parse_dotted_ipv4(std::string_view text);
// The JSON array, pretty-printed (two spaces, every member, absent values as null).
std::string write_manifest(const std::vector<ormek_net_wg::WgPeer>& peers);

}  // namespace ormek_node::wg_manifest
