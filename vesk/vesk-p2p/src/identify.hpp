// The identify message (/ipfs/id/1.0.0 and its push form): the protobuf a peer sends
// about itself. Pure functions; thread-safe.
#pragma once

#include "vesk_core/result.hpp"
#include "vesk_p2p/host.hpp"

namespace vesk_p2p::identify {

// Largest identify message read from a peer.
inline constexpr size_t kMaxMessage = 64 * 1024;
// What is kept of one message: listen addresses and protocol names beyond these are
// dropped (a peer learns nothing from more, and we hold less).
inline constexpr size_t kMaxListenAddrs = 64;
inline constexpr size_t kMaxProtocols = 256;

struct Local {
  ByteSpan encoded_key;
  const std::vector<Multiaddr>& listen_addrs;
  const std::vector<std::string>& protocols;
  const Multiaddr& observed;  // the address we see the peer at (empty: none)
  const std::string& protocol_version;
  const std::string& agent_version;
};
Bytes encode(const Local& local);

// Reads a message from `peer` over `base` (a push updates what an earlier message
// said; a field present in the message replaces the whole list). Errors: a public
// key that is not the peer's, malformed protobuf. Unparsable addresses are skipped.
vesk_core::Result<IdentifyInfo, std::string> decode(ByteSpan msg, const PeerId& peer, IdentifyInfo base = {});

}  // namespace vesk_p2p::identify
