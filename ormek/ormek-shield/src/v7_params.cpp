/*
 * Fixes what the v7 circuits share: proof options, periodic columns, and the trace length and
 * depth checks. The checks return a message for the caller to report, whereas internal_fault
 * prints its message and aborts.
 */
#include "ormek_shield/v7_params.hpp"

#include <cstdio>
#include <cstdlib>

#include "ormek_shield/rescue.hpp"

namespace ormek_shield::v7_params {

vesk_stark::ProofOptions proof_options() {
  return vesk_stark::ProofOptions{84, 8, 16, vesk_stark::FieldExtension::Quadratic, 8, 31};
}

// Column order is a contract with the constraint evaluation, which reads by index: 0..11 and
// 12..23 hold the two round constant tables, 24 the cycle mask, 25..27 rows 0, 7 and 15, 28 the
// tree levels, 29 row 143, 30 the level weights, 31 row 23, 32 the range rows.
std::vector<std::vector<Felt>> periodic_columns() {
  std::vector<std::vector<Felt>> cols;
  cols.reserve(kNumPeriodic);
  for (const auto* table : {&rescue::ark1(), &rescue::ark2()}) {
    for (size_t i = 0; i < rescue::kStateWidth; ++i) {
      std::vector<Felt> c(kCycleRows);
      for (size_t r = 0; r < rescue::kRounds; ++r) c[r] = (*table)[r][i];
      cols.push_back(std::move(c));
    }
  }
  std::vector<Felt> mask(kCycleRows);
  mask[7] = Felt::one();
  cols.push_back(std::move(mask));
  auto selector = [](std::initializer_list<size_t> rows) {
    std::vector<Felt> c(kTraceLength);
    for (size_t r : rows) c[r] = Felt::one();
    return c;
  };
  cols.push_back(selector({0}));
  cols.push_back(selector({7}));
  cols.push_back(selector({15}));
  std::vector<Felt> levels(kTraceLength), weights(kTraceLength);
  for (size_t l = 0; l < kTreeDepth; ++l) {
    // Level l sits at row 23 + 8l with weight 2^l: level 2 marks row 39 with weight 4.
    levels[23 + 8 * l] = Felt::one();
    weights[23 + 8 * l] = Felt(uint64_t(1) << l);
  }
  cols.push_back(std::move(levels));
  cols.push_back(selector({143}));
  cols.push_back(std::move(weights));
  cols.push_back(selector({23}));
  std::vector<Felt> range(kTraceLength);
  for (size_t r = 0; r < kRangeRows; ++r) range[r] = Felt::one();
  cols.push_back(std::move(range));
  return cols;
}

size_t padded_trace_length(const vesk_stark::ProofOptions& options) {
  // Up to 95 queries fit 256 rows (95 + 161 = 256); 96 need 257 and double the trace to 512.
  const size_t need = size_t(options.num_queries) + 161;
  size_t n = kTraceLength;
  while (n < need) n *= 2;
  return n;
}

std::optional<std::string> trace_length_problem(const vesk_stark::ProofOptions& options) {
  const size_t n = padded_trace_length(options);
  if (n == kTraceLength) return std::nullopt;
  return "these options pad " + std::to_string(kRealRows) + " rows to " + std::to_string(n) + ", not " +
         std::to_string(kTraceLength);
}

std::optional<std::string> depth_problem(size_t siblings) {
  if (siblings == kTreeDepth) return std::nullopt;
  return "v7 is fixed at depth " + std::to_string(kTreeDepth);
}

void internal_fault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ormek_shield::v7_params
