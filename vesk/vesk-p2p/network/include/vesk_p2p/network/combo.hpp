// The combo-affinity announcement ("/vesk/combo-affinity/v1"): a JSON object with a string
// "crate" and numbers "predicted_ms" and "confidence" (integers accepted); other members
// ignored. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "vesk_core/bytes.hpp"

namespace vesk_p2p::network {

struct ComboAffinityFields {
  std::string crate;
  double predicted_ms = 0;
  double confidence = 0;
};

// Nothing unless the payload is UTF-8 JSON of that shape.
std::optional<ComboAffinityFields> parse_combo_affinity(vesk_core::ByteSpan payload);

}  // namespace vesk_p2p::network
