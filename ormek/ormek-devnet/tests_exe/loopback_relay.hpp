// A TCP forwarder for devnet process tests and the netns devnet's API ports: one
// listening socket per link, each
// forwarding every connection to its target, so a test can cut a link between two nodes
// (live connections closed, new ones closed at once) and heal it again. Ends are TCP
// ports on 127.0.0.1 or Unix socket paths (to reach nodes in their own network
// namespaces, see netns_bridge.cpp).
//
// Threads: one relay thread owns every socket; cut/heal/counters may be called from any
// thread and return once the relay thread has applied them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_devnet::test {

// Where a link listens or connects: a TCP port on 127.0.0.1, or a Unix socket path
// (which reaches across network namespaces: the file system is shared), or as a target a
// TCP port on 127.0.0.1 inside a named network namespace (/run/netns; needs root).
struct Endpoint {
  uint16_t port = 0;  // TCP: 0 as a listening end lets the kernel pick the port
  std::string path;   // Unix socket when not empty
  bool any_address = false;  // a TCP listening end on every address (0.0.0.0), not 127.0.0.1
  std::string netns;  // a TCP target's network namespace when not empty
  static Endpoint tcp(uint16_t port) { return {port, {}, false, {}}; }
  static Endpoint tcp_any(uint16_t port) { return {port, {}, true, {}}; }
  static Endpoint unix_path(std::string path) { return {0, std::move(path), false, {}}; }
  static Endpoint tcp_in(std::string netns, uint16_t port) { return {port, {}, false, std::move(netns)}; }
};

class LoopbackRelay {
 public:
  struct LinkPlan {
    Endpoint listen, target;
  };

  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  // Stops the relay thread and closes every socket (a Unix listening path is removed).
  ~LoopbackRelay();

  // One link per plan. A Unix listening path left by an earlier run is replaced. Errors:
  // a socket call failed (a TCP port in use, a path too long).
  static vesk_core::Result<std::unique_ptr<LoopbackRelay>, std::string> start(const std::vector<LinkPlan>& links);
  // One link per target port, each listening on a TCP port the kernel picks (so no two
  // relays, and no relay and a node, ever share one).
  static vesk_core::Result<std::unique_ptr<LoopbackRelay>, std::string> start(const std::vector<uint16_t>& targets);

  // The TCP port link `i` listens on (0 for a Unix socket).
  uint16_t port(size_t i) const { return links_[i]->listen_port; }
  size_t size() const { return links_.size(); }

  // Cut: every live connection of the link is closed, and connections that arrive while
  // it is cut are accepted and closed at once (the port stays ours and dialers fail fast).
  // Heal: connections are forwarded again. Both return once in force.
  void cut(size_t i) { set_cut(i, true); }
  void heal(size_t i) { set_cut(i, false); }

  // Connections the link has forwarded (accepted while not cut) since the start.
  uint64_t forwarded(size_t i) const { return links_[i]->forwarded.load(); }

 private:
  struct Link {
    Endpoint target;
    std::string listen_path;
    uint16_t listen_port = 0;
    int listen_fd = -1;
    int netns_fd = -1;  // the target's network namespace, when it has one
    bool cut = false;  // relay thread only
    std::atomic<uint64_t> forwarded{0};
  };
  struct Pair;

  LoopbackRelay() = default;
  void set_cut(size_t i, bool cut);
  void run();
  void accept_on(size_t i);

  std::vector<std::unique_ptr<Link>> links_;  // fixed at start
  std::vector<std::unique_ptr<Pair>> pairs_;  // relay thread only
  int wake_[2] = {-1, -1};
  int home_netns_ = -1;  // the relay thread's own namespace, to return to after a target's

  std::mutex mu_;  // guards the fields below
  std::condition_variable applied_cv_;
  std::vector<std::pair<size_t, bool>> commands_;
  uint64_t requested_ = 0, applied_ = 0;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace ormek_devnet::test
