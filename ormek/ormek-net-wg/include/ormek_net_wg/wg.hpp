// WireGuard through its standard tools: X25519 keys and their base64 text, interface and
// peer descriptions, their rendering into the file "wg-quick" reads, and a backend that
// writes that file (0600: it holds the private key) and brings the interface up or down.
// Keys and rendering are pure; backends block the calling thread while the tool runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_net_wg {

struct KeyError {
  enum class Kind { Base64, WrongLength } kind;
  std::string message;  // the base64 decoder's message
  size_t length = 0;    // decoded bytes, for WrongLength
  std::string to_string() const;
};

// Surrounding Unicode white space removed, standard base64 with canonical padding, 32 bytes.
vesk_core::Result<std::array<uint8_t, 32>, KeyError> decode_b64_32(std::string_view text);
std::string encode_b64_32(const std::array<uint8_t, 32>& key);

struct WgPublicKey {
  std::array<uint8_t, 32> bytes{};
  static vesk_core::Result<WgPublicKey, KeyError> from_base64(std::string_view text);
  std::string to_base64() const { return encode_b64_32(bytes); }
  bool operator==(const WgPublicKey&) const = default;
};

struct WgPrivateKey {
  std::array<uint8_t, 32> bytes{};  // as generated, not clamped
  static WgPrivateKey generate();
  // X25519 of the clamped key with the base point (RFC 7748).
  WgPublicKey public_key() const;
  ~WgPrivateKey();
};

struct SocketAddr {
  std::string ip;  // IPv4 dotted or IPv6 text
  uint16_t port = 0;
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
};

struct WgPeer {
  WgPublicKey public_key;
  std::optional<std::array<uint8_t, 32>> preshared_key;
  std::optional<SocketAddr> endpoint;
  std::vector<std::string> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;
  std::string to_conf_block() const;
};

struct WgInterface {
  std::string name;
  WgPrivateKey private_key;
  uint16_t listen_port = 0;
  std::vector<std::string> addresses;
  std::optional<uint16_t> mtu;
  std::vector<WgPeer> peers;
  std::string to_conf_file() const;
};

// [a-z0-9_=+.-]{1,15}, and neither "." nor "..": a name that is safe as a file name.
bool valid_interface_name(std::string_view name);

struct WgBackendError {
  enum class Kind { Cli, Io, Unsupported } kind;
  std::string text;
  std::string to_string() const;
};

class WgBackend {
 public:
  virtual ~WgBackend() = default;
  virtual vesk_core::Result<void, WgBackendError> apply_interface(const WgInterface& iface) = 0;
  virtual vesk_core::Result<void, WgBackendError> down(const std::string& name) = 0;
};

// Runs "wg-quick up|down <name>" (or `program`) with the configuration in `config_dir`.
// Needs wireguard-tools, the kernel module and root or CAP_NET_ADMIN.
class CliWgBackend final : public WgBackend {
 public:
  std::filesystem::path config_dir = "/etc/wireguard";
  std::optional<std::string> program;

  vesk_core::Result<void, WgBackendError> apply_interface(const WgInterface& iface) override;
  vesk_core::Result<void, WgBackendError> down(const std::string& name) override;
};

}  // namespace ormek_net_wg
