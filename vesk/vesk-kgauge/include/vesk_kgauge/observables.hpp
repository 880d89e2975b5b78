// The inputs of one gauge observation: two snapshots of a node's counters, the window of
// recent DAG blocks, the assumed network size and the gauge's fixed configuration. The
// caller gathers them; this component reads no clock, file or socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk_kgauge {

// How a figure was obtained. Ordered: the worst of several is the highest.
enum class Provenance : uint8_t { Measured, Derived, Protocol, Placeholder, Unavailable };
std::string_view to_text(Provenance p);  // "measured", "derived", "protocol", "placeholder", "unavailable"
constexpr Provenance worst(Provenance a, Provenance b) { return a < b ? b : a; }

enum class NetworkSizeKind : uint8_t { Known, Estimated, Placeholder };
std::string_view to_text(NetworkSizeKind k);  // "known", "estimated", "placeholder"

// The assumed total number of nodes and how it was come by.
struct NetworkSize {
  NetworkSizeKind kind = NetworkSizeKind::Placeholder;
  uint64_t n = 0;
  bool operator==(const NetworkSize&) const = default;
};

// Cumulative figures of one node at one moment (peer_count and the heights are levels).
struct Counters {
  uint64_t mining_submitted = 0;  // mining solutions submitted to this node
  uint64_t mining_accepted = 0;   // of those, accepted
  uint64_t p2p_bytes_in = 0;
  uint64_t p2p_bytes_out = 0;
  uint64_t peer_count = 0;      // connected peers now
  uint64_t local_height = 0;    // this node's height
  uint64_t network_height = 0;  // best height a peer announced; 0 when none is known
  bool operator==(const Counters&) const = default;
};

// current − previous of one figure, 0 when that would be negative.
constexpr uint64_t delta(uint64_t previous, uint64_t current) { return current > previous ? current - previous : 0; }

using ProducerId = std::array<uint8_t, 32>;

struct ObservedBlock {
  std::optional<uint64_t> blue_score;
  uint64_t height = 0;
  ProducerId producer{};
  uint32_t merge_parent_count = 0;  // merge parents besides the selected parent
  std::optional<bool> is_blue;
  bool operator==(const ObservedBlock&) const = default;
};

// Recent blocks, sorted by height ascending; equal heights keep their given order.
class BlockWindow {
 public:
  BlockWindow() = default;
  explicit BlockWindow(std::vector<ObservedBlock> blocks);
  const std::vector<ObservedBlock>& blocks() const { return blocks_; }
  bool empty() const { return blocks_.empty(); }
  size_t size() const { return blocks_.size(); }
  // Number of different producer ids in the window.
  uint64_t distinct_producers() const;
  bool operator==(const BlockWindow&) const = default;

 private:
  std::vector<ObservedBlock> blocks_;
};

struct Observables {
  NetworkSize network_size;
  BlockWindow window;
  Counters previous, current;  // at the start and the end of the window
  double window_secs = 0;      // length of the window
  double kappa = 0;            // carried for display; the gauge uses its configuration's
};

// Fixed at gauge creation; the defaults are the values the node runs with.
struct KGaugeConfig {
  double target_block_rate = 1.0;    // expected blocks per second
  double kappa = 18.0;               // anticone bound of the DAG
  double commit_depth_factor = 100.0;  // commitment time constant in blocks, as a multiple of kappa
  double observer_coefficient = 1.0;   // weight of the observer correction
  double reorg_epsilon = 1e-6;         // tolerated chance of a reorganisation deeper than the bound
  double lambda_floor = 0.01;          // lower clamp of Lambda
  double approaching_threshold = 5.0;
  double critical_threshold = 10.0;
  bool phase_on_enhanced = false;  // the phase follows K_enhanced instead of K_base
};

}  // namespace vesk_kgauge
