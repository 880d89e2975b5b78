/*
 * Keeps the latest DAG blocks behind a mutex: an update replaces blocks, k and time under one
 * lock, and get() copies under the same lock, so no reader sees a mix of two updates.
 */
#include "ormek_api/dag_snapshot.hpp"

#include "ormek_api/envelope.hpp"

namespace ormek_api::deruvarav {

void DagSnapshotBridge::update(std::vector<BlockSummary> blocks, std::optional<uint32_t> k) {
  update_at(std::move(blocks), k, now_ms());
}

void DagSnapshotBridge::update_at(std::vector<BlockSummary> blocks, std::optional<uint32_t> k, uint64_t now_ms) {
  std::vector<BlockSummary> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(snap_.blocks, std::move(blocks));
    snap_.k = k;
    snap_.updated_at_ms = now_ms;
  }
  // The previous blocks are freed here, outside the lock.
}

DagSnapshot DagSnapshotBridge::get() const {
  std::lock_guard lock(mu_);
  return snap_;
}

}  // namespace ormek_api::deruvarav
