/*
 * Names the provenance and network-size kinds, and holds the observed blocks in height order for
 * the measurements that read the window.
 */
#include "vesk_kgauge/observables.hpp"

#include <algorithm>

namespace vesk_kgauge {

std::string_view to_text(Provenance p) {
  switch (p) {
    case Provenance::Measured: return "measured";
    case Provenance::Derived: return "derived";
    case Provenance::Protocol: return "protocol";
    case Provenance::Placeholder: return "placeholder";
    case Provenance::Unavailable: break;
  }
  return "unavailable";
}

std::string_view to_text(NetworkSizeKind k) {
  switch (k) {
    case NetworkSizeKind::Known: return "known";
    case NetworkSizeKind::Estimated: return "estimated";
    case NetworkSizeKind::Placeholder: break;
  }
  return "placeholder";
}

// Sorting here lets readers take the last block as the tip. The sort is stable, so blocks of equal
// height keep the order they were supplied in.
BlockWindow::BlockWindow(std::vector<ObservedBlock> blocks) : blocks_(std::move(blocks)) {
  std::stable_sort(blocks_.begin(), blocks_.end(),
                   [](const ObservedBlock& a, const ObservedBlock& b) { return a.height < b.height; });
}

// unique only collapses neighbours, hence the sort first. It works on a copy of the ids, leaving
// the height order alone; an empty window gives 0.
uint64_t BlockWindow::distinct_producers() const {
  std::vector<ProducerId> ids;
  ids.reserve(blocks_.size());
  for (const ObservedBlock& b : blocks_) ids.push_back(b.producer);
  std::sort(ids.begin(), ids.end());
  return uint64_t(std::unique(ids.begin(), ids.end()) - ids.begin());
}

}  // namespace vesk_kgauge
