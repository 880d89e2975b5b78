/*
 * Condenses a block window into one measure and renders that measure as text. measure walks the
 * blocks once for the merge-parent figures, picks the shape from them, then walks again for colour
 * contradictions, which depend on the window's ascending height order. An empty window returns
 * early with the defaults, and summary then falls through to its no-blocks line.
 */
#include "vesk_kgauge/anticone.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vesk_kgauge {

std::string_view to_text(Shape s) {
  switch (s) {
    case Shape::LinearChain: return "linear_chain";
    case Shape::NarrowDag: return "narrow_dag";
    case Shape::WideDag: return "wide_dag";
    case Shape::Unknown: break;
  }
  return "unknown";
}

std::string AnticoneMeasure::summary() const {
  switch (shape) {
    case Shape::LinearChain:
      return fmt::format("straight chain: {} blocks, 0 merge-parents, {} producer(s) — observed anticone k = 0", blocks,
                         distinct_producers);
    case Shape::NarrowDag:
      return fmt::format("narrow DAG: max observed k = {} (kappa = {:.0f}), {:.1f}% of blocks merged, {} producer(s)",
                         k_observed_max, kappa, 100.0 * merge_fraction, distinct_producers);
    case Shape::WideDag:
      return fmt::format("WIDE DAG: max observed k = {} exceeds kappa = {:.0f} — blocks outrunning propagation",
                         k_observed_max, kappa);
    case Shape::Unknown: break;
  }
  return "no blocks observed — DAG shape unknown";
}

namespace anticone {

AnticoneMeasure measure(const BlockWindow& window, double kappa) {
  AnticoneMeasure m;
  m.kappa = kappa;
  const auto& blocks = window.blocks();
  if (blocks.empty()) return m;  // unknown shape, unavailable

  uint64_t sum = 0, merged = 0;
  for (const ObservedBlock& b : blocks) {
    m.k_observed_max = std::max(m.k_observed_max, b.merge_parent_count);
    sum += b.merge_parent_count;
    // Counts blocks, while sum counts parents: blocks with 0, 2 and 4 merge parents give a mean of
    // 2 and a fraction of 2/3.
    if (b.merge_parent_count != 0) ++merged;
  }
  const double n = double(blocks.size());
  m.k_observed_mean = double(sum) / n;
  m.merge_fraction = double(merged) / n;
  m.distinct_producers = window.distinct_producers();
  m.blocks = blocks.size();
  m.provenance = Provenance::Derived;
  // Tested first, so a window without merges is a chain whatever kappa is. The bound itself is
  // still narrow: with kappa 18, a maximum of 18 is narrow and 19 is wide.
  if (merged == 0) m.shape = Shape::LinearChain;
  else if (double(m.k_observed_max) > kappa) m.shape = Shape::WideDag;
  else m.shape = Shape::NarrowDag;

  // Only blocks whose colour and score are both known take part; each is compared with
  // the one taken before it.
  const ObservedBlock* prev = nullptr;
  for (const ObservedBlock& b : blocks) {
    if (!b.is_blue || !b.blue_score) continue;
    // A higher score on a non-blue block counts: after a score of 5, non-blue at 7 adds one and
    // non-blue at 5 adds none.
    if (prev && *b.blue_score > *prev->blue_score && !*b.is_blue) ++m.colouring_inconsistencies;
    prev = &b;
  }
  return m;
}

}  // namespace anticone
}  // namespace vesk_kgauge
