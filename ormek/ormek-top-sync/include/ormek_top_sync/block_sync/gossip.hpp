// Two steps of every driver pass that listen to the swarm rather than ask it:
//
// - The gossip block drain: at most 512 messages of the blocks topic per pass; each
//   message's announced height counts toward the pass's highest, and the first 48 that
//   carry a record frame or a JSON block value are handed to the header ingest (which
//   admits a header only through the producer gate). The pass's highest height then
//   raises `network_tip` by the target rule of `verify::raise_network_tip`.
// - The mesh event log: the network layer's whole event queue at once, each event one
//   "[mesh] ..." line and a few shared-state figures (peer counts, bootstrap hosts seen,
//   dial failures, the stored top of the sync-progress events).
//
// Malformed payloads drop their message silently; nothing here fails. Both run on the
// driver's task; the state's mutex is taken per event (and once after the drain).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ormek_top_sync/block_sync/verify.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_p2p/network/events.hpp"

namespace ormek_top_sync::block_sync::gossip {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

inline constexpr size_t kMaxMessagesPerPass = 512;
inline constexpr size_t kMaxIngestsPerPass = 48;

// What one gossip payload is, before anything is stored.
struct Intake {
  enum class Kind { Drop, Record, Value } kind = Kind::Drop;
  std::optional<uint64_t> height;  // the announced height, when the payload names one
  vesk_codec::JsonValue value;     // Kind::Value: the parsed block value
};
// Reads one payload: a record frame (0xB5, version 1 or 2, at least 10 bytes: its height
// from the frame), 'Z' + zstd of JSON, or JSON; a value with `sync_from` is dropped.
Intake read_gossip_payload(ByteSpan payload);

// Where the drain hands what it stores: a record frame, or a JSON block value.
struct GossipSink {
  std::function<bool(ByteSpan record)> record;
  std::function<bool(const vesk_codec::JsonValue& value)> value;
};

struct DrainPass {
  size_t taken = 0;      // messages taken this pass
  size_t ingests = 0;    // ingest calls made
  uint64_t announced = 0;  // highest height announced
};
// Takes messages from `next` (none when the subscription is empty) until empty or 512.
DrainPass drain_gossip(const std::function<std::optional<std::pair<std::string, Bytes>>()>& next,
                       const GossipSink& sink);

// After the drain: raises `network_tip` to the pass's announced height by the target rule;
// when it moved, `updated_at` and `oracle_at` are now. True when it moved.
template <class State>
bool raise_from_gossip(std::mutex& state_mu, State& state, uint64_t announced) {
  if (announced == 0) return false;
  std::lock_guard lk(state_mu);
  if (!verify::raise_network_tip(state.network_tip, state.oracle_tip, announced)) return false;
  verify::stamp_now(state.updated_at);
  verify::stamp_now(state.oracle_at);
  return true;
}

// ---- mesh events

// The bootstrap hosts' labels, tested in this order: "epsilon", "delta", "gamma", "beta".
// Their addresses are deployment settings (empty: no connection gets their label).
struct BootstrapHosts {
  std::array<std::string, 4> address;  // epsilon, delta, gamma, beta
};
inline constexpr std::array<std::string_view, 4> kBootstrapLabels = {"epsilon", "delta", "gamma", "beta"};
// The label of a connection by its address text, "peer" for any other.
std::string_view peer_label(std::string_view addr, const BootstrapHosts& hosts);

std::string connect_line(std::string_view label, std::string_view peer, std::string_view addr, uint64_t before,
                         uint64_t after);
std::string drop_line(std::string_view peer, uint64_t before, uint64_t after);
std::string dial_fail_line(std::string_view peer, std::string_view error);
std::string inbound_fail_line(std::string_view addr, std::string_view error);

// Handles `events` in order. `peer_count` reads the network layer's connected-peer count;
// `hint` maps a dial error text to the dial hint shown to the user; `log` takes the lines.
// State needs `peers`, `mesh_peers`, `bootstrap_seen_first`, `bootstrap_seen_second`,
// `dial_failures`, `status_text`, `dial_hint`, `last_hash`, `stored_to`, `network_tip`,
// `oracle_tip`.
template <class State, class PeerCount, class Hint>
void log_mesh_events(std::vector<vesk_p2p::network::SwarmAppEvent> events, std::mutex& state_mu, State& state,
                     PeerCount&& peer_count, Hint&& hint, const BootstrapHosts& hosts,
                     const std::function<void(std::string)>& log) {
  namespace app = vesk_p2p::network::app;
  for (auto& ev : events) {
    if (auto* c = std::get_if<app::PeerConnected>(&ev)) {
      std::lock_guard lk(state_mu);
      const uint64_t now = peer_count();
      const uint64_t before = state.peers;
      state.peers = now;
      state.mesh_peers = now;
      if (!hosts.address[1].empty() && c->addr.find(hosts.address[1]) != std::string::npos)
        state.bootstrap_seen_first = true;
      if (!hosts.address[0].empty() && c->addr.find(hosts.address[0]) != std::string::npos)
        state.bootstrap_seen_second = true;
      log(connect_line(peer_label(c->addr, hosts), c->peer.to_base58(), c->addr, before, now));
    } else if (auto* d = std::get_if<app::PeerDisconnected>(&ev)) {
      const uint64_t now = peer_count();
      std::lock_guard lk(state_mu);
      const uint64_t before = state.peers;
      state.peers = now;
      state.mesh_peers = now;
      if (now == 0) {
        state.bootstrap_seen_first = false;
        state.bootstrap_seen_second = false;
      }
      log(drop_line(d->peer.to_base58(), before, now));
    } else if (auto* f = std::get_if<app::DialFailed>(&ev)) {
      const std::string peer = f->peer ? f->peer->to_base58() : std::string("?");
      std::lock_guard lk(state_mu);
      if (state.dial_failures != std::numeric_limits<decltype(state.dial_failures)>::max()) state.dial_failures += 1;
      if (state.peers == 0) state.status_text = "\xE2\x9C\x97 dial failed: " + f->error;
      state.dial_hint = hint(std::string_view(f->error));
      log(dial_fail_line(peer, f->error));
    } else if (auto* i = std::get_if<app::IncomingConnectionFailed>(&ev)) {
      log(inbound_fail_line(i->addr, i->error));
    } else if (auto* p = std::get_if<app::SyncProgress>(&ev)) {
      // The network layer's record: `best_height` carries the session's target and
      // `stored_tip` the block store's best height.
      std::lock_guard lk(state_mu);
      state.last_hash = p->hash;
      state.stored_to = p->stored_tip;
      verify::raise_network_tip(state.network_tip, state.oracle_tip, p->best_height);
    }
  }
}

}  // namespace ormek_top_sync::block_sync::gossip
