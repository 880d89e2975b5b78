// The anticone measure: how wide the window's DAG is (merge parents per block against
// kappa), how many producers it has, and whether its own blue colouring contradicts itself.
#pragma once

#include <string>
#include <string_view>

#include "vesk_kgauge/observables.hpp"

namespace vesk_kgauge {

enum class Shape : uint8_t { LinearChain, NarrowDag, WideDag, Unknown };
std::string_view to_text(Shape s);  // "linear_chain", "narrow_dag", "wide_dag", "unknown"

struct AnticoneMeasure {
  double k_observed_mean = 0;
  double merge_fraction = 0;
  double kappa = 0;
  uint64_t distinct_producers = 0;
  uint64_t colouring_inconsistencies = 0;
  uint64_t blocks = 0;
  uint32_t k_observed_max = 0;
  Provenance provenance = Provenance::Unavailable;
  Shape shape = Shape::Unknown;
  // One line describing the shape, e.g. "straight chain: 4 blocks, 0 merge-parents, ...".
  std::string summary() const;
};

namespace anticone {
AnticoneMeasure measure(const BlockWindow& window, double kappa);
}  // namespace anticone

}  // namespace vesk_kgauge
