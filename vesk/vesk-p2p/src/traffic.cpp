// The process's traffic counts: one table under one mutex. A count is a few map steps
// over a handful of topics and protocols, taken once per frame on the network thread.
#include "vesk_p2p/traffic.hpp"

#include <mutex>

namespace vesk_p2p {
namespace {

// Topics and protocols are named by peers too (a peer may subscribe to any topic): past
// this many names a new one is counted under "other", so the table stays bounded.
constexpr size_t kMaxNames = 64;
constexpr std::string_view kOther = "other";

struct State {
  std::mutex mu;
  Traffic t;
};

State& state() {
  // Never destroyed: network threads may count while static objects are torn down.
  static State* const s = new State;
  return *s;
}

TrafficCount& pick(TrafficInOut& io, traffic::Way way) {
  switch (way) {
    case traffic::Way::In: return io.in;
    case traffic::Way::Out: return io.out;
    case traffic::Way::InSeen: return io.in_seen;
    case traffic::Way::OutOwn: return io.out_own;
  }
  return io.in;
}

TrafficInOut& named(std::map<std::string, TrafficInOut, std::less<>>& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return it->second;
  if (m.size() >= kMaxNames) name = kOther;
  return m.try_emplace(std::string(name)).first->second;
}

}  // namespace

Traffic traffic_in_process() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.t;
}

namespace traffic {

void count_control(Control kind, Way way, uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  TrafficInOut* io = &s.t.ihave;
  switch (kind) {
    case Control::IHave: io = &s.t.ihave; break;
    case Control::IWant: io = &s.t.iwant; break;
    case Control::Graft: io = &s.t.graft; break;
    case Control::Prune: io = &s.t.prune; break;
    case Control::Subscriptions: io = &s.t.subscriptions; break;
  }
  pick(*io, way).add(bytes);
}

void count_topic(std::string_view topic, Way way, uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  pick(named(s.t.topics, topic), way).add(bytes);
}

void count_protocol(std::string_view protocol, Way way, uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  pick(named(s.t.protocols, protocol), way).add(bytes);
}

void count_ihave_ids(std::string_view topic, Way way, uint64_t ids, uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto& c = pick(named(s.t.ihave_ids, topic), way);
  c.messages += ids;
  c.bytes += bytes;
}

}  // namespace traffic
}  // namespace vesk_p2p
