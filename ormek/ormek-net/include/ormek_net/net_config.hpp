// The node-level network settings read from the environment before anything networked
// starts: transport choice, network id and topic prefix, bootstrap list, data directory
// and ports. Called by the node's start-up, its WireGuard verbs and the one-shot block
// broadcast. Pure values; the readers take the environment at the moment they are
// called and are thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_net {

// How the node reaches its peers. The WireGuard forms carry a lower-case interface name
// that is safe as a file name (see ormek_net_wg::valid_interface_name).
struct TransportKind {
  enum class Kind { Direct, WireGuard, Tor, WireGuardThenTor };
  Kind kind = Kind::Direct;
  std::string wg_interface_name;  // only for WireGuard and WireGuardThenTor

  static TransportKind direct() { return {}; }
  static TransportKind tor() { return {Kind::Tor, {}}; }
  static TransportKind wireguard(std::string name) { return {Kind::WireGuard, std::move(name)}; }
  static TransportKind wireguard_then_tor(std::string name) { return {Kind::WireGuardThenTor, std::move(name)}; }
  bool uses_wireguard() const { return kind == Kind::WireGuard || kind == Kind::WireGuardThenTor; }
  bool operator==(const TransportKind&) const = default;
};

struct NetError {
  enum class Kind { NonAbsoluteDbPath, EmptyWgInterfaceName, UnknownTransport, InvalidWgInterfaceName };
  Kind kind = Kind::UnknownTransport;
  std::string detail;  // the path, the offending value or the interface name

  // The message shown to the user, e.g. `unknown ORMEK_TRANSPORT value: "Quic"`.
  std::string to_string() const;
  bool operator==(const NetError&) const = default;
};

inline constexpr char kDefaultNetworkId[] = "ormek-g3";
inline constexpr char kDefaultTopicPrefix[] = "/ormek/g3/";
inline constexpr uint16_t kDefaultP2pPort = 9501;
inline constexpr uint16_t kDefaultApiPort = 8181;

struct OrmekNetConfig {
  TransportKind transport;
  std::string network_id = kDefaultNetworkId;
  std::string topic_prefix = kDefaultTopicPrefix;
  std::vector<std::string> bootstrap_peers;
  std::filesystem::path db_path;
  uint16_t p2p_port = kDefaultP2pPort;
  uint16_t api_port = kDefaultApiPort;

  // The defaults: reads "ORMEK_DB_PATH" (used when absolute), else "HOME" joined with
  // "ormek-data", else "/var/lib/ormek-data"; and read_bootstrap_peers(). Never fails.
  static OrmekNetConfig defaults();
  // First failure of: db_path absolute; a WireGuard transport has a non-empty and valid
  // interface name. Bootstrap list, ids and ports are not checked.
  vesk_core::Result<void, NetError> validate() const;
};

// Splits at commas, trims Unicode white space, drops empty pieces; entries are not parsed.
std::vector<std::string> parse_bootstrap_list(std::string_view text);
// "ORMEK_BOOTSTRAP_PEERS" when set and valid UTF-8 (blank means none), else the built-in
// list of three seed addresses.
std::vector<std::string> read_bootstrap_peers();
// The built-in seed addresses (ports 9501, 853, 9501).
const std::vector<std::string>& builtin_bootstrap_peers();

// "", "direct", "tor", "wireguard:<if>", "wg+tor:<if>", "wg-then-tor:<if>" (case and
// surrounding white space ignored; the interface name is lower-cased and must be a valid
// WireGuard interface name).
vesk_core::Result<TransportKind, NetError> parse_transport_str(std::string_view text);
// parse_transport_str of "ORMEK_TRANSPORT" (unset or not UTF-8 counts as empty).
vesk_core::Result<TransportKind, NetError> read_transport_env();

}  // namespace ormek_net
