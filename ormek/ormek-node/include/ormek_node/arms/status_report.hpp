// The node's status lines: the two DAG-mode lines at boot, and on every heartbeat the
// committee verdict and the braid's safety warnings, with the braid's missing parents,
// GRANDPA's round, the last frontier and the traffic by kind every sixth heartbeat (the
// first one included).
// The texts are built here from what the braid, the voter, the produce tick and the
// finality wire report; none of those read a clock or print: StatusReport writes the
// lines to the loop's error stream.
//
// Owner: the main loop task. GRANDPA's values are read under the voter's own locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ormek_deruvarav/braid.hpp"
#include "ormek_grandpa/gossip/transport.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "vesk_p2p/traffic.hpp"

namespace ormek_finality::finality_wire {
class FinalityWire;
}
namespace ormek_grandpa::grandpa_node {
class GrandpaNode;
}

namespace ormek_node::arms {

// Boot, DAG mode: whether topology mismatches are refused (ORMEK_TOPOLOGY_ENFORCE).
std::string topology_line(bool enforce);
// Boot, DAG mode: the ordering in force (GHOSTDAG colouring when a k is configured).
std::string dag_mode_banner(const std::optional<uint32_t>& ghostdag_k);

// Braid::missing_parent_report's shape: each missing parent with the parked blocks
// (hash, height) waiting for it, lowest first.
using MissingParents = std::vector<std::pair<vesk_core::Hash32, std::vector<std::pair<vesk_core::Hash32, uint64_t>>>>;
// "🧩 parked …": the braid's parked count, final height, evictions and missing parents.
std::string parked_line(const ormek_deruvarav::BraidStats& stats, const MissingParents& missing);

// What the GRANDPA status line shows, read from the running voter.
struct GrandpaStatus {
  uint64_t round = 0;
  std::optional<uint64_t> last_completed;
  uint64_t finalized = 0;
  std::optional<std::pair<uint64_t, vesk_core::Hash32>> preferred;  // height, hash
  // GossipTransport::round_summary of the current round: (target, kind byte, voter byte).
  std::vector<std::tuple<uint64_t, uint8_t, uint8_t>> held;
  uint64_t blocks_asked = 0;
};
GrandpaStatus grandpa_status(const ormek_grandpa::grandpa_node::GrandpaNode& node);
// "🏁 grandpa status: …"; the held votes as one (voter, prevoted, precommitted) entry per
// voter, in the order the voters' first messages arrived.
std::string grandpa_line(const GrandpaStatus& s);
// "📶 traffic since start …": the process's gossip per topic (with the copies that came in
// already seen), each gossipsub control kind, requests per protocol, and the finality
// topic's payloads per kind when GRANDPA runs; messages and kB, in → out; then, where
// there are any, the copies of the node's own publishes per topic and the message ids
// IHAVEs carried per topic (ids and kB).
std::string traffic_line(const vesk_p2p::Traffic& net, const ormek_grandpa::gossip::Traffic* finality);
// "🧭 frontier: …" for the last frontier a minting tick built.
std::string frontier_line(const FrontierReport& f);
// The braid's safety lines for one heartbeat: a permanent drop since the last one
// (`dropped_seen`, updated), then an exhausted or low finality margin.
std::vector<std::string> safety_lines(const ormek_deruvarav::BraidStats& stats, uint64_t& dropped_seen);
// "🔗 …": the committee verdict at `next_height` (or the wire's highest checkpoint seen,
// when higher); none without a committee.
std::optional<std::string> verdict_line(const ormek_finality::finality_wire::FinalityWire& wire, uint64_t next_height);

class StatusReport {
 public:
  // What one heartbeat reports on; each source is absent when the node runs without it.
  struct Sources {
    const ormek_deruvarav::Braid* braid = nullptr;
    const ormek_grandpa::grandpa_node::GrandpaNode* grandpa = nullptr;
    const std::optional<FrontierReport>* frontier = nullptr;
    const ormek_finality::finality_wire::FinalityWire* wire = nullptr;
    uint64_t next_height = 0;
  };
  // One heartbeat's lines, written to `err`.
  void on_heartbeat(const Sources& s, std::FILE* err);
  uint64_t heartbeats() const noexcept { return beats_; }

 private:
  uint64_t beats_ = 0;         // heartbeats so far; every sixth (from 0) adds the long reports
  uint64_t dropped_seen_ = 0;  // the braid's total dropped at the last heartbeat
};

}  // namespace ormek_node::arms
