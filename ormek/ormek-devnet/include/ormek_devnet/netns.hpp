// The devnet on network namespaces (Linux, root): every node in a namespace of its own,
// its one link ("eth0", 10.211.0.<10 + i>/24) on a bridge that lives in the devnet's hub
// namespace, so no address, link or listening socket of the devnet exists in the
// machine's own namespace. With a delay, a node's link reaches the hub's bridge through a
// pair of taps with a vde_switch hub and a wirefilter between them (the kernel may lack
// netem): node link and tap A on a bridge of their own, tap B on the hub's bridge.
//
// Every command is an argument vector (ip, vde_switch, wirefilter; no shell), every name
// comes from a fixed prefix and a node index. One such devnet runs on a machine at a time
// (a lock under /run); what a devnet that was killed left is removed by the next start.
//
// Threads: a Network belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ormek_devnet/devnet.hpp"
#include "vesk_core/result.hpp"

namespace ormek_devnet::netns {

namespace fs = std::filesystem;

// Namespaces on one /24 (node addresses .10 up), and a node index in every name.
inline constexpr size_t kMaxNodes = 200;

// Every namespace's name starts with this.
inline constexpr std::string_view kPrefix = "ormek-dn-";

std::string hub_name();                // "ormek-dn-hub"
std::string node_name(size_t i);       // "ormek-dn-<i>"
std::string node_address(size_t i);    // "10.211.0.<10 + i>"
std::string node_mac(size_t i);        // "02:6f:64:00:<i / 256>:<i % 256>", hex
// The hub's side of node i's link, and with a delay its bridge and taps (hub names).
std::string hub_link(size_t i);        // "v<i>"
std::string link_bridge(size_t i);     // "b<i>"
std::string tap_a(size_t i);           // "ta<i>"
std::string tap_b(size_t i);           // "tb<i>"
inline constexpr const char* kHubBridge = "br0";
inline constexpr const char* kNodeLink = "eth0";

struct Shape {
  size_t nodes = 0;
  uint32_t delay_ms = 0;   // each way on every node's link; 0: no delay
  uint32_t jitter_ms = 0;  // uniformly within ±jitter around the delay; at most the delay
  bool operator==(const Shape&) const = default;
};

// Refuses 0 or more than kMaxNodes nodes, a jitter without a delay or above it, a delay
// above 10 s.
vesk_core::Result<void, std::string> check(const Shape& shape);

// What `ip -batch` runs in the hub (bridges, each node's link with its peer moved into
// the node's namespace, taps), and in node i (loopback, address, MAC, the other nodes'
// addresses as permanent neighbours: no ARP on a delayed, busy bridge).
std::string hub_batch(const Shape& shape);
std::string node_batch(const Shape& shape, size_t i);
// wirefilter's arguments for node i (between the vde_switch at `vde_dir` and tap B).
std::vector<std::string> wirefilter_args(const Shape& shape, size_t i, const fs::path& vde_dir);

// <dir>/netns.state: the shape of the devnet running on `dir`, read by the partition verb.
std::string state_text(const Shape& shape);
vesk_core::Result<Shape, std::string> parse_state(const std::string& text);

// "1,3,7": distinct node indices below `nodes`, node 0 (the producer) allowed.
vesk_core::Result<std::vector<size_t>, std::string> parse_node_list(const std::string& text, size_t nodes);

// Where the tools are (/usr/sbin, /usr/bin, /sbin, /bin), or why not: not root, not Linux,
// a tool missing (vde_switch and wirefilter only when `delayed`).
struct Tools {
  fs::path ip, vde_switch, wirefilter;
};
vesk_core::Result<Tools, std::string> find_tools(bool delayed);

class Network {
 public:
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  Network(Network&&) noexcept;
  Network& operator=(Network&&) = delete;
  // remove()
  ~Network();

  // Makes the namespaces, links and delay processes for `shape` and writes
  // <dir>/netns.state. Refused while another such devnet runs on this machine; what a dead
  // one left (its namespaces and the processes in them) is removed first. On an error
  // everything made so far is removed.
  static vesk_core::Result<Network, std::string> create(const Shape& shape, const fs::path& dir);

  // Puts every node of `o` (o.nodes == shape.nodes) in its namespace: the launch command,
  // the bootstrap list (every other node's address) and its P2P listening address.
  void apply(Options& o) const;

  // Stops the delay processes and deletes every namespace (and so every link). Idempotent.
  void remove();

  const Shape& shape() const { return shape_; }
  const Tools& tools() const { return tools_; }

 private:
  Network() = default;
  vesk_core::Result<void, std::string> build();

  Shape shape_;
  Tools tools_;
  fs::path dir_;
  int machine_lock_ = -1;
  std::vector<pid_t> filters_;    // wirefilter processes (0 once reaped)
  std::vector<int> filter_stdin_;  // each filter's console: it ends at EOF
  std::vector<fs::path> switch_pids_;  // vde_switch pid files
  bool made_ = false;
};

// The namespaces of this prefix that exist now (/run/netns).
std::vector<std::string> existing_namespaces();

// Cuts the links of `nodes` (detached from the hub's bridge, so their packets go nowhere),
// calls `on_cut`, waits `seconds` or until SIGINT/SIGTERM (both taken here), and heals them.
// The devnet must run on `dir` (its lock held) as a netns devnet (its state file).
vesk_core::Result<void, std::string> partition(const fs::path& dir, const std::vector<size_t>& nodes, uint32_t seconds,
                                               const std::function<void()>& on_cut);

// Cut (true) or heal (false) at once, for tests that time the two themselves.
vesk_core::Result<void, std::string> set_cut(const fs::path& dir, const std::vector<size_t>& nodes, bool cut);

}  // namespace ormek_devnet::netns
