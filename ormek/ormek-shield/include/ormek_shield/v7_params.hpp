// What every v7 spend circuit shares: the row schedule of its 256-row trace, the 33
// periodic columns, the proof options and acceptance rule, and the builders' size checks.
// One v7 permutation spans 8 rows: row 8c loads, rows 8c+1..8c+7 hold the state after
// rounds 0..k-1; rows 0..151 (19 cycles) compute, rows 152..255 are masking rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ormek_shield/field.hpp"
#include "vesk_stark/air.hpp"

namespace ormek_shield::v7_params {

inline constexpr size_t kTraceLength = 256;
inline constexpr size_t kRealRows = 152;
inline constexpr size_t kCycleRows = 8;
inline constexpr size_t kCycles = 19;
inline constexpr size_t kExemptions = 105;  // transitions enforced for t = 0..150 only
inline constexpr size_t kTreeDepth = 15;
inline constexpr size_t kRangeRows = 58;
inline constexpr size_t kNumPeriodic = 33;
inline constexpr size_t kMaskColumn = 24;  // index of the round-end mask among the periodic columns
inline constexpr size_t kInputHasher = 0;
inline constexpr size_t kOutputHasher = 32;
inline constexpr unsigned kRoundConstraintDegree = 7;
inline constexpr unsigned kMinSecurityBits = vesk_stark::kMinSecurityBits;

// 84 queries, blowup 8, grinding 16, quadratic extension, FRI folding 8, remainder 31.
vesk_stark::ProofOptions proof_options();

// The 33 periodic columns, each as one cycle: ARK1 columns (cycle 8), ARK2 columns
// (cycle 8), the round-end mask (cycle 8), then eight selectors of cycle 256.
std::vector<std::vector<Felt>> periodic_columns();

// Starting from 256, doubled while below queries + 161.
size_t padded_trace_length(const vesk_stark::ProofOptions& options);
// "these options pad 152 rows to {}, not 256" when the options need more than 256 rows.
std::optional<std::string> trace_length_problem(const vesk_stark::ProofOptions& options);
// "v7 is fixed at depth 15" when a path has another number of siblings.
std::optional<std::string> depth_problem(size_t siblings);

// Stops the program with `message` (trace builders treat broken preconditions as their
// caller's programming error; callers check first and return error values).
[[noreturn]] void internal_fault(const std::string& message);

}  // namespace ormek_shield::v7_params
