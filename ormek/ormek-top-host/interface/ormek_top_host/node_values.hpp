// The values the host hands the views, the web surface and the assistant: one copy of the
// hosted node's status record, the mining relay's counters and upstreams, the tip-anchor
// record's name and an answer of the shared HTTP client. Plain data, copied out; nothing here reaches the host.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_top::interfaces {

// The status record at one moment (own_node::status, field by field).
struct NodeSnapshot {
  uint8_t phase = 0;  // 0 not hosting, 1 starting or syncing, 2 running, 3 stopped or failed
  uint64_t pid = 0;
  uint64_t peers = 0;
  uint64_t height = 0;
  uint64_t net_tip = 0;
  uint64_t settled = 0;
  uint64_t retry_at = 0;  // Unix seconds of the next start after a failure
  uint64_t restarts = 0;
  std::pair<uint64_t, uint64_t> boot{0, 0};  // (done, total) of the node's boot replay
  std::string message;
  std::string log;
  std::string polled_api;
  std::optional<std::string> queue;  // the queue report as JSON text
};

// One upstream node's health as the mining relay keeps it (mining_relay::Upstream).
struct RelayUpstream {
  using Clock = std::chrono::steady_clock;

  std::string base;                        // never ends in "/"
  std::optional<Clock::time_point> cool_until;
  double ewma_ms = 0;                      // exactly 0 until the first usable answer
  uint64_t ok = 0;
  uint64_t fail = 0;
  uint32_t fail_streak = 0;

  bool cooling(Clock::time_point now) const { return cool_until && *cool_until > now; }
  // Usable: ok+1, streak and cooling cleared, ewma = latency first, then 0.8 old + 0.2 new.
  // Not usable: fail+1, streak+1; the third failure in a row cools it for 30 s. Defined by
  // the relay (ormek-top-host).
  void record(bool usable, double latency_ms, Clock::time_point now);
};

// The relay's counters and upstreams (mining_relay::RelaySnapshot).
struct RelaySnapshot {
  uint64_t challenges = 0;
  uint64_t submits = 0;
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t failovers = 0;
  uint64_t refused_unverified = 0;
  std::vector<RelayUpstream> upstreams;
};

// The mining relay as the mining tab shows it.
struct RelayState {
  bool enabled = false;  // mining_relay::enabled()
  uint16_t port = 0;     // mining_relay::port()
  bool up = false;       // mining_relay::relay_is_up()
  RelaySnapshot snapshot;
};

}  // namespace ormek_top::interfaces

namespace ormek_top::release {

// The network's tip-anchor record: the host's anchor check and the views' tip sources ask it.
inline constexpr std::string_view kTipRecordName = "_ormek-tip.ormek.network";

}  // namespace ormek_top::release

namespace ormek_top::top_core {

// An answer of the shared HTTP client (top_core::HTTP).
struct SharedAnswer {
  uint16_t status = 0;
  std::string body;
};

}  // namespace ormek_top::top_core
