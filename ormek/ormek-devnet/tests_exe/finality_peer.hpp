// A peer on the node's own libp2p stack (a host in the test process) on the finality-votes
// topic, set up as the nodes set it up (content-derived ids, the topic's frames behind
// other traffic): it dials the given nodes, takes what the topic delivers and counts it by
// kind, and reads what the kernel counted on its connections to them. A flooder publishes
// votes of the right shape (a member's id, a signature that does not verify) as fast as
// it is told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ormek_grandpa/gossip/wire.hpp"
#include "ormek_grandpa/grandpa_node.hpp"
#include "tcp_counts.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/host.hpp"

namespace ormek_devnet::test {

using namespace std::chrono_literals;

inline constexpr const char* kFinalityTopic = ormek_grandpa::gossip::kTopic;

// What the topic delivered (each distinct message once: the ids are content-derived).
struct TopicCounts {
  uint64_t votes = 0, neighbors = 0, commits = 0, catch_ups = 0, unreadable = 0;
  uint64_t payload_bytes = 0;  // of every message delivered
  uint64_t top_round = 0;      // the highest round a vote named
  uint64_t messages() const { return votes + neighbors + commits + catch_ups + unreadable; }
};

inline std::unique_ptr<vesk_p2p::Host> finality_host(std::mt19937& rng) {
  vesk_p2p::HostConfig c;
  for (auto& b : c.identity_seed) b = uint8_t(rng());
  vesk_p2p::GossipsubConfig gs;
  gs.content_id_topics = {kFinalityTopic};
  gs.bulk_topics = {kFinalityTopic};
  c.gossipsub = gs;
  auto h = vesk_p2p::Host::create(std::move(c));
  if (!h.ok()) return nullptr;
  auto host = std::move(h).value();
  if (!host->subscribe(kFinalityTopic).ok()) return nullptr;
  return host;
}

class FinalityPeer {
 public:
  FinalityPeer(std::mt19937& rng, std::vector<uint16_t> ports)
      : host_(finality_host(rng)), ports_(std::move(ports)), wire_(std::set<uint16_t>(ports_.begin(), ports_.end())) {}
  bool ok() const { return host_ != nullptr; }
  vesk_p2p::Host& host() { return *host_; }

  // Takes events for `length`: whoever dropped the peer is dialled again once a second,
  // when the kernel's counters and the mesh are read too. `until` (read after each batch of
  // events) ends the wait early.
  void pump(std::chrono::milliseconds length, const std::function<bool()>& until = {}) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::vector<vesk_p2p::Event> events;
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_second_) {
        if (host_->connected_peers().size() < ports_.size())
          for (uint16_t p : ports_) host_->dial(vesk_p2p::Multiaddr::tcp("127.0.0.1", p));
        wire_.sample();
        mesh_high_ = std::max(mesh_high_, host_->gossip_mesh_peers(kFinalityTopic).size());
        next_second_ = now + 1s;
      }
      events.clear();
      host_->take_events(events, 1024);
      for (auto& e : events) take(e);
      if (until && until()) return;
      if (events.empty()) std::this_thread::sleep_for(5ms);
    }
  }

  const TopicCounts& counts() const { return counts_; }
  // The kernel's figures, read at the last whole second of pump (sample() reads them now).
  SocketBytes wire() const { return wire_.total(); }
  void sample() { wire_.sample(); }
  size_t connected() { return host_->connected_peers().size(); }
  // The most mesh peers the topic had at once since `reset_mesh`.
  size_t mesh_high() const { return mesh_high_; }
  void reset_mesh() { mesh_high_ = host_->gossip_mesh_peers(kFinalityTopic).size(); }

 private:
  void take(const vesk_p2p::Event& e) {
    const auto* m = std::get_if<vesk_p2p::event::GossipMessage>(&e);
    if (m == nullptr || m->topic != kFinalityTopic) return;
    counts_.payload_bytes += m->data.size();
    const auto w = ormek_grandpa::gossip::read(m->data);
    if (!w) {
      ++counts_.unreadable;
      return;
    }
    if (const auto* v = std::get_if<ormek_grandpa::gossip::VoteMsg>(&*w)) {
      ++counts_.votes;
      counts_.top_round = std::max(counts_.top_round, v->round);
    } else if (std::holds_alternative<ormek_grandpa::gossip::NeighborMsg>(*w)) {
      ++counts_.neighbors;
    } else if (std::holds_alternative<ormek_grandpa::gossip::CommitMsg>(*w)) {
      ++counts_.commits;
    } else {
      ++counts_.catch_ups;
    }
  }

  std::unique_ptr<vesk_p2p::Host> host_;
  std::vector<uint16_t> ports_;
  WireBytes wire_;
  TopicCounts counts_;
  size_t mesh_high_ = 0;
  std::chrono::steady_clock::time_point next_second_{};
};

// Publishes votes for `voter` (a committee member's public key) that read as votes and
// fail only their signature check: each with its own random signature and target, so no
// two are the same message, at `per_second` in batches every 10 ms.
class VoteFlooder {
 public:
  VoteFlooder(std::mt19937& rng, std::vector<uint16_t> ports, const vesk_grandpa::VoterId& voter)
      : rng_(rng()), host_(finality_host(rng)), ports_(std::move(ports)), voter_hex_(vesk_core::hex_encode(voter)),
        wire_(std::set<uint16_t>(ports_.begin(), ports_.end())) {}
  bool ok() const { return host_ != nullptr; }

  // Floods for `length` or until `stop` holds (read every 10 ms).
  void run(std::chrono::milliseconds length, uint64_t per_second, const std::function<bool()>& stop = {}) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + length;
    auto next_dial = start;
    std::vector<vesk_p2p::Event> events;
    uint64_t due_total = 0;
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_dial) {
        if (host_->connected_peers().size() < ports_.size())
          for (uint16_t p : ports_) host_->dial(vesk_p2p::Multiaddr::tcp("127.0.0.1", p));
        wire_.sample();
        next_dial = now + 1s;
      }
      events.clear();
      host_->take_events(events, 1024);
      for (auto& e : events) take(e);
      // As many as are due since the start; a batch of at most a second's worth, so a slow
      // moment is not made up for with a burst.
      const uint64_t due = uint64_t(std::chrono::duration<double>(now - start).count() * double(per_second));
      const uint64_t n = std::min<uint64_t>(due - std::min(due, due_total), std::max<uint64_t>(per_second, 1));
      due_total = std::max(due_total, due);
      if (n > 0 && !host_->connected_peers().empty()) {
        std::vector<vesk_core::Bytes> batch;
        batch.reserve(n);
        for (uint64_t i = 0; i < n; ++i) batch.push_back(vote());
        uint64_t size = 0;
        for (const auto& b : batch) size += b.size();
        for (const auto& r : host_->publish_batch(kFinalityTopic, std::move(batch))) {
          if (!r.ok()) {
            ++refused;
            continue;
          }
          ++sent;
        }
        bytes += size;
      }
      if (stop && stop()) break;
      std::this_thread::sleep_for(10ms);
    }
    wire_.sample();
  }

  // Read from other threads while it runs.
  std::atomic<uint64_t> sent{0}, refused{0}, bytes{0};
  // The kernel's figures per node port: what each node acknowledged of this peer's bytes.
  std::map<uint16_t, SocketBytes> wire_by_node() const { return wire_.by_remote(); }
  uint64_t round() const { return round_; }

 private:
  void take(const vesk_p2p::Event& e) {
    // The nodes' rounds, from their "neighbor" messages: the flood names rounds the nodes
    // are in or just ahead, so each vote is read through to its signature.
    const auto* m = std::get_if<vesk_p2p::event::GossipMessage>(&e);
    if (m == nullptr || m->topic != kFinalityTopic) return;
    if (const auto w = ormek_grandpa::gossip::read(m->data))
      if (const auto* n = std::get_if<ormek_grandpa::gossip::NeighborMsg>(&*w)) round_ = std::max(round_, n->round);
  }

  vesk_core::Bytes vote() {
    std::array<uint8_t, 64> sig{};
    std::array<uint8_t, 32> target{};
    for (auto& b : sig) b = uint8_t(rng_());
    for (auto& b : target) b = uint8_t(rng_());
    ormek_grandpa::gossip::VoteMsg v{ormek_grandpa::grandpa_node::SET_ID, round_ + uint64_t(rng_() % 3), uint8_t(1 + (rng_() & 1)),
                                     {vesk_core::hex_encode(target), round_, voter_hex_, vesk_core::hex_encode(sig)}};
    return ormek_grandpa::gossip::write(ormek_grandpa::gossip::Wire{std::move(v)});
  }

  std::mt19937 rng_;  // its own: run() may be on a thread of its own
  std::unique_ptr<vesk_p2p::Host> host_;
  std::vector<uint16_t> ports_;
  std::string voter_hex_;
  WireBytes wire_;
  uint64_t round_ = 1;
};

}  // namespace ormek_devnet::test
