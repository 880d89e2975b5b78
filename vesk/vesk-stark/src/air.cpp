/*
 * Checks proof options, estimates the security they give, and tests a trace directly against its
 * constraint system without building a proof. check_trace takes the shape, degrees, periodic
 * columns and assertions from the Air, and reports either one shape fault or the failing
 * transitions by row followed by the failing assertions.
 */
#include "vesk_stark/air.hpp"

#include <algorithm>
#include <bit>

#include "vesk_core/bytes.hpp"

namespace vesk_stark {

namespace {
bool pow2(unsigned x) { return x != 0 && (x & (x - 1)) == 0; }
}  // namespace

bool options_valid(const ProofOptions& o) {
  if (o.num_queries == 0) return false;
  if (!pow2(o.blowup) || o.blowup < 2 || o.blowup > 128) return false;
  if (o.grinding_bits > 32) return false;
  if (!pow2(o.folding) || o.folding < 2 || o.folding > 16) return false;
  // The coefficient count, degree + 1, must be a power of two: 7 passes as 8, 8 fails as 9.
  if (!pow2(unsigned(o.remainder_max_degree) + 1)) return false;
  const auto e = static_cast<uint8_t>(o.extension);
  return e >= 1 && e <= 3;
}

// Takes the smaller of a field bound and a query bound, less one, clamped to 0..128. Length 1024,
// blowup 8, extension value 2, 27 queries and 16 grinding bits give field 128 - 13 = 115, query 81
// + 16 = 97, result 96.
unsigned conjectured_security_bits(const ProofOptions& o, size_t trace_length) {
  const long ext = static_cast<uint8_t>(o.extension);
  const long lde_bits = std::bit_width(static_cast<unsigned long long>(trace_length) * o.blowup) - 1;
  const long field = 64 * ext - lde_bits;
  const long per_query = std::bit_width(static_cast<unsigned>(o.blowup)) - 1;
  long query = per_query * o.num_queries;
  // Grinding counts only once the queries alone reach 80 bits.
  if (query >= 80) query += o.grinding_bits;
  long bits = std::min(field, query) - 1;
  bits = std::clamp(bits, 0L, 128L);
  return static_cast<unsigned>(bits);
}

// For n = 8, base 2 and one cycle of 4 this is 2 * 7 + 2 * 3 = 20.
size_t TransitionDegree::evaluation_degree(size_t n) const {
  size_t d = static_cast<size_t>(base) * (n - 1);
  for (size_t c : cycles)
    if (c > 0) d += (n / c) * (c - 1);
  return d;
}

void TraceTable::wipe() { vesk_core::secure_wipe(data_.data(), data_.size() * sizeof(Felt)); }

std::string TraceFault::describe() const {
  switch (kind) {
    case Kind::Shape:
      return "trace shape does not match the constraint system";
    case Kind::Transition:
      return "transition constraint " + std::to_string(index) + " fails at row " + std::to_string(row);
    case Kind::Assertion:
      return "assertion " + std::to_string(index) + " fails at row " + std::to_string(row);
  }
  return {};
}

std::vector<TraceFault> check_trace(const Air& air, const TraceTable& trace, size_t max_faults) {
  std::vector<TraceFault> faults;
  const auto& info = air.trace_info();
  const size_t n = trace.length(), w = trace.width();
  if (w != info.width || n != info.length || n < 2) {
    faults.push_back({TraceFault::Kind::Shape, 0, 0});
    return faults;
  }
  const auto degrees = air.transition_degrees();
  const auto periodic = air.periodic_columns();
  const size_t ex = std::min(air.num_exemptions(), n);
  std::vector<Felt> per(periodic.size()), out(degrees.size());
  // The last ex rows are not checked: with n = 8 and ex = 1, t stops at 6 and row t + 1 at 7.
  for (size_t t = 0; t + ex < n && faults.size() < max_faults; ++t) {
    for (size_t k = 0; k < periodic.size(); ++k) per[k] = periodic[k][t % periodic[k].size()];
    air.evaluate(trace.row(t), trace.row(t + 1), std::span<const Felt>(per), std::span<Felt>(out));
    for (size_t i = 0; i < out.size() && faults.size() < max_faults; ++i)
      if (!out[i].is_zero()) faults.push_back({TraceFault::Kind::Transition, t, i});
  }
  const auto asserts = air.assertions();
  for (size_t i = 0; i < asserts.size() && faults.size() < max_faults; ++i) {
    const auto& a = asserts[i];
    // The range tests come first, so an assertion outside the trace becomes a fault instead of a
    // read.
    if (a.step >= n || a.column >= w || !(trace.at(a.step, a.column) == a.value))
      faults.push_back({TraceFault::Kind::Assertion, a.step, i});
  }
  return faults;
}

}  // namespace vesk_stark
