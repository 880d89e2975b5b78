// The node's status lines at boot and on the heartbeat.
#include "ormek_node/arms/status_report.hpp"

#include <algorithm>
#include <iterator>

#include "fmt/format.h"
#include "ormek_finality/finality_wire.hpp"
#include "ormek_grandpa/grandpa_node.hpp"

namespace ormek_node::arms {

namespace {

// Long reports every sixth heartbeat (about 30 s at one heartbeat in 5 s).
constexpr uint64_t kLongReportEvery = 6;
constexpr size_t kMissingParentsShown = 6;
// Below this many heights of margin the operator is warned.
constexpr uint64_t kMarginWarnBelow = 128;

// The first 8 bytes as 16 lower-case hex digits.
std::string hex8(const vesk_core::Hash32& h) {
  std::string s;
  s.reserve(16);
  for (size_t i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(s), "{:02x}", h[i]);
  return s;
}

}  // namespace

std::string topology_line(bool enforce) {
  return fmt::format("\U0001f9f6 QTFT topology verification: {} (ORMEK_TOPOLOGY_ENFORCE={})",
                     enforce ? "ENFORCING (rejects mismatches)" : "observe-only (logs mismatches, never rejects)",
                     enforce ? "1" : "0");
}

std::string dag_mode_banner(const std::optional<uint32_t>& ghostdag_k) {
  if (!ghostdag_k)
    return "\U0001f578 DAG mode \u2014 real braid ordering: deterministic braid linearization v1 (NOT GHOSTDAG, NOT "
           "DerUvarav-the-paper \u2014 docs/ORMEK_DERUVARAV_LANE_v0.md \u00a71)";
  return "\U0001f578 DAG mode \u2014 v2 GHOSTDAG-style k-cluster blue/red coloring ACTIVE (ORMEK_DAG_GHOSTDAG_K set; "
         "still NOT DerUvarav-the-paper \u2014 see ormek-deruvarav's ghostdag module doc for exact scope)";
}

std::string parked_line(const ormek_deruvarav::BraidStats& stats, const MissingParents& missing) {
  std::string joined;
  for (const auto& [parent, waiting] : missing) {
    if (!joined.empty()) joined += " | ";
    const std::string lowest =
        waiting.empty() ? std::string("-") : fmt::format("h={} {}", waiting.front().second, hex8(waiting.front().first));
    fmt::format_to(std::back_inserter(joined), "{} \u2190 {} waiting, lowest {}", hex8(parent), waiting.size(), lowest);
  }
  return fmt::format("\U0001f9e9 parked {} \u00b7 final H={} \u00b7 dropped-to-make-room {} \u00b7 missing parents: {}",
                     stats.parked, stats.final_height, stats.evicted, joined);
}

GrandpaStatus grandpa_status(const ormek_grandpa::grandpa_node::GrandpaNode& node) {
  GrandpaStatus s;
  if (node.env) {
    s.finalized = node.env->finalized().number;
    if (auto p = node.env->preferred()) s.preferred = std::pair(p->number, p->hash);
    s.blocks_asked = node.env->blocks_asked();
  }
  if (node.transport) {
    s.round = node.transport->my_round();
    s.last_completed = node.transport->completed_round();
    s.held = node.transport->round_summary(s.round);
  }
  return s;
}

std::string grandpa_line(const GrandpaStatus& s) {
  // One entry per voter (first byte of its id), in the order its first message came.
  struct Voter {
    uint8_t id = 0;
    bool prevoted = false, precommitted = false;
  };
  std::vector<Voter> voters;
  for (const auto& [target, kind, id] : s.held) {
    (void)target;
    auto it = std::find_if(voters.begin(), voters.end(), [id = id](const Voter& v) { return v.id == id; });
    if (it == voters.end()) it = voters.insert(voters.end(), Voter{id});
    if (kind == uint8_t(vesk_grandpa::Kind::Prevote)) it->prevoted = true;
    if (kind == uint8_t(vesk_grandpa::Kind::Precommit)) it->precommitted = true;
  }
  std::string held = "[";
  for (const auto& v : voters) {
    if (held.size() > 1) held += ", ";
    fmt::format_to(std::back_inserter(held), "({:02x}, {}, {})", v.id, v.prevoted, v.precommitted);
  }
  held += "]";
  const std::string last = s.last_completed ? std::to_string(*s.last_completed) : std::string("none");
  const std::string prefers =
      s.preferred ? fmt::format("H={} {}", s.preferred->first, hex8(s.preferred->second)) : std::string("nothing");
  return fmt::format(
      "\U0001f3c1 grandpa status: round {} \u00b7 last completed {} \u00b7 finalized H={} \u00b7 prefers {} \u00b7 "
      "votes held this round {} \u00b7 blocks asked {}",
      s.round, last, s.finalized, prefers, held, s.blocks_asked);
}

std::string traffic_line(const vesk_p2p::Traffic& net, const ormek_grandpa::gossip::Traffic* finality) {
  auto count = [](uint64_t messages, uint64_t bytes) { return fmt::format("{}/{}", messages, bytes / 1000); };
  auto io = [&](const vesk_p2p::TrafficInOut& x) {
    std::string s = count(x.in.messages, x.in.bytes);
    if (x.in_seen.messages) s += fmt::format(" (seen {})", count(x.in_seen.messages, x.in_seen.bytes));
    return s + " → " + count(x.out.messages, x.out.bytes);
  };
  std::string line = "📶 traffic since start, messages/kB in → out:";
  for (const auto& [topic, x] : net.topics) fmt::format_to(std::back_inserter(line), " gossip {} {} ·", topic, io(x));
  fmt::format_to(std::back_inserter(line), " IHAVE {} · IWANT {} · GRAFT {} · PRUNE {} · subscriptions {}",
                 io(net.ihave), io(net.iwant), io(net.graft), io(net.prune), io(net.subscriptions));
  for (const auto& [proto, x] : net.protocols) fmt::format_to(std::back_inserter(line), " · request {} {}", proto, io(x));
  if (finality) {
    line += " · finality";
    for (size_t k = 0; k < ormek_grandpa::gossip::Traffic::kKinds; ++k)
      fmt::format_to(std::back_inserter(line), "{} {} {} → {}", k ? "," : "", ormek_grandpa::gossip::Traffic::kNames[k],
                     count(finality->in[k].messages, finality->in[k].bytes),
                     count(finality->out[k].messages, finality->out[k].bytes));
  }
  // Appended, so readers of the fields before them keep their places.
  std::string own;
  for (const auto& [topic, x] : net.topics)
    if (x.out_own.messages)
      fmt::format_to(std::back_inserter(own), "{} {} {}", own.empty() ? "" : ",", topic,
                     count(x.out_own.messages, x.out_own.bytes));
  if (!own.empty()) line += " · own publishes out" + own;
  for (const auto& [topic, x] : net.ihave_ids)
    fmt::format_to(std::back_inserter(line), " · IHAVE ids {} {} → {}", topic, count(x.in.messages, x.in.bytes),
                   count(x.out.messages, x.out.bytes));
  return line;
}

std::string frontier_line(const FrontierReport& f) {
  const std::string reason = f.reason && !f.reason->empty() ? *f.reason : std::string("path complete");
  return fmt::format(
      "\U0001f9ed frontier: selected tip H={} \u00b7 walked {} \u00b7 applied {} \u00b7 {} \u00b7 next block H={}",
      f.selected_height, f.walked, f.applied, reason, f.next_height);
}

std::vector<std::string> safety_lines(const ormek_deruvarav::BraidStats& stats, uint64_t& dropped_seen) {
  std::vector<std::string> out;
  if (stats.dropped_total > dropped_seen)
    out.push_back(fmt::format(
        "\U0001f6a8 FINALITY VIOLATION: {} block(s) the braid was holding have been PERMANENTLY dropped (parent never "
        "arrived, or finality advanced past them) \u2014 total dropped={} refused_at_door={} finalized_height={}",
        stats.dropped_total - dropped_seen, stats.dropped_total, stats.refused_at_door, stats.final_height));
  dropped_seen = stats.dropped_total;
  if (stats.finality_margin && *stats.finality_margin == 0)
    out.push_back(fmt::format(
        "\U0001f6a8 finality margin EXHAUSTED \u2014 the next finality advance will orphan a pending block (pending={} "
        "finalized_height={})",
        stats.parked, stats.final_height));
  else if (stats.finality_margin && *stats.finality_margin < kMarginWarnBelow)
    out.push_back(fmt::format(
        "\u26a0 finality margin low: {} heights of safety remain before a pending block is orphaned (pending={})",
        *stats.finality_margin, stats.parked));
  return out;
}

std::optional<std::string> verdict_line(const ormek_finality::finality_wire::FinalityWire& wire, uint64_t next_height) {
  const auto& observer = wire.observer();
  if (observer.committee().empty()) return std::nullopt;
  const uint64_t at = std::max(next_height, wire.highest_checkpoint_seen());
  return "\U0001f517 " + ormek_finality::observer::ObserverReport::verdict(observer.report(at));
}

void StatusReport::on_heartbeat(const Sources& s, std::FILE* err) {
  const bool long_reports = beats_++ % kLongReportEvery == 0;
  std::optional<ormek_deruvarav::BraidStats> stats;
  if (s.braid) stats = s.braid->stats();
  if (long_reports) {
    if (stats) fmt::print(err, "{}\n", parked_line(*stats, s.braid->missing_parent_report(kMissingParentsShown)));
    if (s.grandpa) fmt::print(err, "{}\n", grandpa_line(grandpa_status(*s.grandpa)));
    if (s.frontier && *s.frontier) fmt::print(err, "{}\n", frontier_line(**s.frontier));
    std::optional<ormek_grandpa::gossip::Traffic> finality;
    if (s.grandpa && s.grandpa->transport) finality = s.grandpa->transport->traffic();
    fmt::print(err, "{}\n", traffic_line(vesk_p2p::traffic_in_process(), finality ? &*finality : nullptr));
  }
  if (s.wire)
    if (auto line = verdict_line(*s.wire, s.next_height)) fmt::print(err, "{}\n", *line);
  if (stats)
    for (const auto& line : safety_lines(*stats, dropped_seen_)) fmt::print(err, "{}\n", line);
}

}  // namespace ormek_node::arms
