// BraidPresentation: a window of braid heights as a braid in the topological sense,
// a word of signed Artin generators over one strand per distinct producer. Data only.
#pragma once

#include <cstdint>
#include <vector>

#include "ormek_deruvarav/view.hpp"

namespace ormek_deruvarav {

struct BraidPresentation {
  // +i / -i (1 <= i < strands) crosses the strands at positions i and i + 1.
  std::vector<int32_t> word;
  // Distinct producers of the selected blocks, ascending; strand s is producers[s].
  std::vector<Hash> producers;
  uint64_t layers = 0;   // distinct heights among the selected blocks
  uint64_t strands = 0;  // == producers.size()
  bool operator==(const BraidPresentation&) const = default;
};

}  // namespace ormek_deruvarav
