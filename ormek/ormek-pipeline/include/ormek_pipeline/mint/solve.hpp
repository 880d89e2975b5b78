// The mining bridge's side of minting: the accepted solution record and the source the
// mint pops it from. Kept apart from mint.hpp so that the bridge's callers need none of
// the mint's machinery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "vesk_core/bytes.hpp"

namespace ormek_pipeline::mint {

// An accepted mining solution, as the mining bridge queues it.
struct AcceptedSolve {
  vesk_core::Bytes y;
  vesk_core::Bytes pi;
  uint64_t t = 0;
  std::map<vesk_core::Hash32, uint64_t> share_credits;
  vesk_core::Hash32 wallet{};
  uint64_t height = 0;
  vesk_core::Hash32 tip_hash{};
  uint64_t nonce = 0;
  uint64_t blake4_hash = 0;
  uint32_t difficulty_bits = 0;
  bool operator==(const AcceptedSolve&) const = default;
};

// The mining bridge's side the mint needs.
class SolveSource {
 public:
  virtual ~SolveSource() = default;
  // Pops the oldest accepted solution; none when the queue is empty.
  virtual std::optional<AcceptedSolve> take_solve() = 0;
};

inline constexpr uint64_t kMaxDiscardedSolves = 65536;

// ORMEK_MINING_CREDIT_WINDOW: unsigned decimal, optional "+", no trimming; else 20.
uint64_t credit_window();

}  // namespace ormek_pipeline::mint
