// The hosted node as the views and the web surface see it: one copy of its status record
// and the two things they ask of it. They reach the host through this and nothing else of
// own_node, so a view or a page can be tried against a fake node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

class Node {
 public:
  virtual ~Node() = default;
  virtual NodeSnapshot snapshot() const = 0;
  // The one-line summary of the hosted node, none while it is not hosted.
  virtual std::optional<std::string> line() const = 0;
  // The highest settled block kept, and a kept block's hash.
  virtual uint64_t settled_top() const = 0;
  virtual std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const = 0;
  // A network tip seen elsewhere; the record keeps the highest.
  virtual void raise_net_tip(uint64_t height) = 0;
  // Asks the supervisor to set the chain data aside and sync from block 0.
  virtual void request_resync() = 0;
};

// The node in use: the process's hosted node unless a test put another in its place.
Node& node();
// Puts `fake` in the real node's place (nullptr: the real one again). Tests only; the
// caller keeps `fake` alive while it is in place.
void use_node_for_tests(Node* fake);

}  // namespace ormek_top::interfaces
