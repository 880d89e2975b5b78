// Multiaddresses: text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3Koo...") and binary forms for
// ip4, ip6, tcp, udp, dns, dns4, dns6, dnsaddr, p2p and a few flag protocols.
// Values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_p2p/identity.hpp"

namespace vesk_p2p {

// Multicodec codes of the supported protocols.
enum class Proto : uint32_t {
  Ip4 = 4, Tcp = 6, Dns = 53, Dns4 = 54, Dns6 = 55, DnsAddr = 56, Ip6 = 41, Udp = 273,
  P2pCircuit = 290, P2p = 421, Tls = 448, Quic = 460, QuicV1 = 461, Ws = 477, Wss = 478,
};

// Real addresses have a handful of components; a peer's address with more is refused
// (it would only cost memory and time).
inline constexpr size_t kMaxMultiaddrParts = 32;

struct MultiaddrPart {
  Proto proto;
  Bytes value;  // binary value (empty for flag protocols)
  bool operator==(const MultiaddrPart&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // Errors: "invalid multiaddr" texts naming the failing part.
  static vesk_core::Result<Multiaddr, std::string> parse(std::string_view text);
  static vesk_core::Result<Multiaddr, std::string> from_bytes(ByteSpan bin);
  // For address lists a peer supplies: nullopt for anything unparsable or with an
  // unknown protocol code (the whole address is skipped, never an error).
  static std::optional<Multiaddr> from_bytes_lenient(ByteSpan bin);
  static Multiaddr tcp(std::string_view ip, uint16_t port);  // ip4 or ip6 literal

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<MultiaddrPart>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }

  // The /p2p/ component, if any.
  std::optional<PeerId> peer_id() const;
  // Copy without a trailing /p2p/ component.
  Multiaddr without_peer_id() const;
  Multiaddr with_peer_id(const PeerId& id) const;
  // The first ip4/ip6 component as text.
  std::optional<std::string> first_ip() const;
  // Host (ip or dns name) and TCP port when the address is a dialable TCP address.
  struct TcpTarget { std::string host; uint16_t port; bool is_dns; };
  std::optional<TcpTarget> tcp_target() const;

  void push(MultiaddrPart p) { parts_.push_back(std::move(p)); }
  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrPart> parts_;
};

}  // namespace vesk_p2p
