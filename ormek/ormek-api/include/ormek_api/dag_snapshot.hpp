// The holder of the latest recent-DAG snapshot: the node's main loop replaces it every
// 5 seconds (while it has a braid); the recent-DAG view and the network gauge read copies.
//
// Threading: one mutex guards the snapshot; it is held only to move a new snapshot in
// or to copy the current one out, never while anything is encoded. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ormek_api/shapes/chain.hpp"

namespace ormek_api::deruvarav {

// One block as the braid summarises it (hash, spine parent, merge parents, height,
// producer, blue score, blue flag); written with byte arrays as arrays of numbers.
using BlockSummary = shapes::DagBlockView;
// {blocks, k, updated_at_ms}: k null when GHOSTDAG colouring is off, updated_at_ms 0
// before the first replacement.
using DagSnapshot = shapes::DagSnapshot;

class DagSnapshotBridge {
 public:
  DagSnapshotBridge() = default;
  DagSnapshotBridge(const DagSnapshotBridge&) = delete;
  DagSnapshotBridge& operator=(const DagSnapshotBridge&) = delete;

  // Replaces the whole snapshot: `blocks` (moved in, oldest first), `k`, and
  // updated_at_ms = the wall clock read before the lock (0 before 1970). Readers never
  // see parts of two replacements. The holder imposes no limit on the block count.
  void update(std::vector<BlockSummary> blocks, std::optional<uint32_t> k);
  // The same with the clock reading given (Unix ms).
  void update_at(std::vector<BlockSummary> blocks, std::optional<uint32_t> k, uint64_t now_ms);

  // An independent deep copy of the current snapshot; no age test (readers judge by
  // updated_at_ms).
  DagSnapshot get() const;

 private:
  mutable std::mutex mu_;
  DagSnapshot snap_;
};

}  // namespace ormek_api::deruvarav
