// Small builders of observables for the gauge's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk_kgauge/observables.hpp"

namespace vesk_kgauge::test {

// Filling every byte makes ids differ exactly when b differs, and lets a test read b back from any
// byte.
inline ProducerId producer(uint8_t b) {
  ProducerId p{};
  p.fill(b);
  return p;
}

// The defaults describe a plain chain block whose colour and score are unknown, so the colouring
// check skips it unless a test supplies both.
inline ObservedBlock block(uint64_t height, uint8_t who = 1, uint32_t merges = 0,
                           std::optional<uint64_t> blue_score = std::nullopt,
                           std::optional<bool> is_blue = std::nullopt) {
  ObservedBlock b;
  b.height = height;
  b.producer = producer(who);
  b.merge_parent_count = merges;
  b.blue_score = blue_score;
  b.is_blue = is_blue;
  return b;
}

// Heights first, first + 1, ... of `count` blocks, all by one producer.
inline BlockWindow run_of(uint64_t first, uint64_t count) {
  // A count of 0 gives an empty window; first + count must fit in 64 bits.
  std::vector<ObservedBlock> blocks;
  for (uint64_t h = first; h < first + count; ++h) blocks.push_back(block(h));
  return BlockWindow(std::move(blocks));
}

inline Observables quiet(uint64_t peers, uint64_t height, double window_secs) {
  Observables o;
  o.network_size = {NetworkSizeKind::Estimated, peers + 1};
  // Both snapshots start out equal, so every counter difference is zero until a test edits one of
  // them.
  o.previous = {0, 0, 0, 0, peers, height, height};
  o.current = o.previous;
  o.window_secs = window_secs;
  return o;
}

}  // namespace vesk_kgauge::test
