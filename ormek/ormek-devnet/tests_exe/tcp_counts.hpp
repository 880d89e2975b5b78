// What the kernel counted on this process's TCP connections to chosen loopback ports:
// bytes received from the far end and bytes the far end acknowledged (TCP_INFO), the
// wire's own figures, whatever a host inside this process thinks it sent or read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace ormek_devnet::test {

struct SocketBytes {
  uint64_t received = 0;  // from the far end, as the kernel delivered them
  uint64_t acked = 0;     // sent and acknowledged by the far end
};

// Every open IPv4 TCP socket of this process whose remote port is one of `remote_ports`,
// by (local port, remote port).
std::map<std::pair<uint16_t, uint16_t>, SocketBytes> socket_bytes(const std::set<uint16_t>& remote_ports);

// Every IPv4 TCP socket of process `pid` (any process this one may inspect), by inode, as
// the kernel's socket diagnostics report them.
std::map<uint64_t, SocketBytes> process_socket_bytes(pid_t pid);

// A process's TCP sockets summed over every one seen, each at its last reading.
class ProcessWireBytes {
 public:
  explicit ProcessWireBytes(pid_t pid) : pid_(pid) {}
  void sample() {
    for (const auto& [inode, b] : process_socket_bytes(pid_)) seen_[inode] = b;
  }
  SocketBytes total() const {
    SocketBytes t;
    for (const auto& [inode, b] : seen_) {
      t.received += b.received;
      t.acked += b.acked;
    }
    return t;
  }

 private:
  pid_t pid_;
  std::map<uint64_t, SocketBytes> seen_;
};

// Sums over the connections ever seen: a closed connection keeps the last figures read
// from it, so a window's difference never goes back when a peer drops a link.
class WireBytes {
 public:
  explicit WireBytes(std::set<uint16_t> remote_ports) : ports_(std::move(remote_ports)) {}
  // Reads the open sockets again.
  void sample() {
    for (const auto& [key, b] : socket_bytes(ports_)) seen_[key] = b;
  }
  // Over every connection seen (read at the last sample).
  SocketBytes total() const {
    SocketBytes t;
    for (const auto& [key, b] : seen_) {
      t.received += b.received;
      t.acked += b.acked;
    }
    return t;
  }
  // Per remote port.
  std::map<uint16_t, SocketBytes> by_remote() const {
    std::map<uint16_t, SocketBytes> out;
    for (const auto& [key, b] : seen_) {
      out[key.second].received += b.received;
      out[key.second].acked += b.acked;
    }
    return out;
  }

 private:
  std::set<uint16_t> ports_;
  std::map<std::pair<uint16_t, uint16_t>, SocketBytes> seen_;
};

}  // namespace ormek_devnet::test
