// What kind of failure an event reports. Events keep their error text (it names the
// detail: which limit, which address, the socket's own message); the kind is what a
// caller branches on. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk_p2p {

enum class ErrorKind : uint8_t {
  None,                 // no failure (a ping answered, a bootstrap that found peers)
  Timeout,              // a time-out fired: request, answer, ping, handshake, write, idle
  ConnectionClosed,     // the connection ended under the operation, or the remote closed it
  StreamReset,          // the stream was reset (by the remote, or refused on our side)
  LocalClose,           // we closed it: a local request or the host shutting down
  ConnectionLimit,      // refused by the connection limits
  OverBudget,           // the peer broke its budget and is being disconnected
  DialFailure,          // no usable address, or resolving or connecting failed
  UnsupportedProtocol,  // the remote refused every protocol offered
  Handshake,            // the Noise handshake failed, or we dialled ourselves
  PeerIdMismatch,       // the remote proved another identity than the dialled address named
  ProtocolViolation,    // a malformed frame or message from the remote
  TooLarge,             // a message, request or answer beyond its cap
  Io,                   // the socket reported an error
  Unavailable,          // the feature is off, or nobody could be asked
};

// A short name for logs ("timeout", "connection limit", ...).
std::string_view error_kind_name(ErrorKind k) noexcept;

}  // namespace vesk_p2p
