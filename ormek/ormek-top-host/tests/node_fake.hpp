// A hosted node for the views' and the web surface's tests: a snapshot they set, the
// requests it got. ScopedFakeHostedNode puts one in the real node's place for its lifetime.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ormek_top_host/node.hpp"

namespace ormek_top::testing {

class FakeHostedNode final : public interfaces::Node {
 public:
  interfaces::NodeSnapshot state;
  std::optional<std::string> summary;
  std::map<uint64_t, std::array<uint8_t, 32>> settled_hashes;
  uint64_t raised = 0;
  int resyncs = 0;

  interfaces::NodeSnapshot snapshot() const override { return state; }
  std::optional<std::string> line() const override { return summary; }
  uint64_t settled_top() const override { return settled_hashes.empty() ? 0 : settled_hashes.rbegin()->first; }
  std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const override {
    auto it = settled_hashes.find(height);
    if (it == settled_hashes.end()) return std::nullopt;
    return it->second;
  }
  void raise_net_tip(uint64_t height) override {
    if (height > raised) raised = height;
  }
  void request_resync() override { ++resyncs; }
};

class ScopedFakeHostedNode {
 public:
  explicit ScopedFakeHostedNode(FakeHostedNode& fake) { interfaces::use_node_for_tests(&fake); }
  ~ScopedFakeHostedNode() { interfaces::use_node_for_tests(nullptr); }
  ScopedFakeHostedNode(const ScopedFakeHostedNode&) = delete;
  ScopedFakeHostedNode& operator=(const ScopedFakeHostedNode&) = delete;
};

}  // namespace ormek_top::testing
