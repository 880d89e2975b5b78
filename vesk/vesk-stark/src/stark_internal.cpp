/*
 * Derives the proof's dimensions from the constraint system and options, and supplies the
 * transcript seed and polynomial helpers. make_plan validates the inputs and fills the Plan that
 * later steps index with, so a Plan is usable only when it returns no error. The polynomial
 * helpers work on coefficient vectors, lowest power first, and use the NTT for large products and
 * interpolation.
 */
#include "stark_internal.hpp"

#include <algorithm>

namespace vesk_stark::detail {

namespace {
bool is_pow2(size_t x) { return x != 0 && (x & (x - 1)) == 0; }
}  // namespace

std::optional<PlanError> make_plan(const Air& air, const ProofOptions& o, Plan& p) {
  const auto& info = air.trace_info();
  p.n = info.length;
  p.width = info.width;
  // The power-of-two check must come first, as log_n below is taken by counting trailing zeros.
  if (!is_pow2(p.n) || p.n < 8 || p.width == 0 || p.width > 254 || info.metadata.size() >= 65535)
    return PlanError::BadShape;
  if (!options_valid(o)) return PlanError::BadOptions;
  p.log_n = std::countr_zero(p.n);
  p.blowup = o.blowup;
  p.log_lde = p.log_n + std::countr_zero(p.blowup);
  // The field has no root of unity of a larger power-of-two order, so the domain could not be
  // built.
  if (p.log_lde > kTwoAdicity) return PlanError::BadOptions;
  p.lde = p.n * p.blowup;
  p.g = root_of_unity(p.log_n);
  p.omega = root_of_unity(p.log_lde);
  p.offset = Felt(kDomainOffset);

  const auto degrees = air.transition_degrees();
  p.num_constraints = degrees.size();
  p.exemptions = air.num_exemptions();
  // At least one step is exempt because the last row has no successor.
  if (p.exemptions < 1 || p.exemptions > p.n / 2 + 1) return PlanError::BadSystem;
  p.periodic = air.periodic_columns();
  for (const auto& c : p.periodic)
    if (!is_pow2(c.size()) || c.size() > p.n) return PlanError::BadSystem;
  p.assertions = air.assertions();
  p.num_assertions = p.assertions.size();
  for (const auto& a : p.assertions)
    if (a.step >= p.n || a.column >= p.width) return PlanError::BadSystem;
  for (const auto& d : degrees)
    for (size_t c : d.cycles)
      if (!is_pow2(c) || c > p.n) return PlanError::BadSystem;

  // Degree of the composition: transition quotients and assertion quotients (< n - 1).
  size_t comp_deg = p.n - 2;
  const size_t enforced = p.n - p.exemptions;
  for (const auto& d : degrees) {
    const size_t ev = d.evaluation_degree(p.n);
    if (ev > enforced) comp_deg = std::max(comp_deg, ev - enforced);
  }
  // Rounds (comp_deg + 1) / n up. With n = 8 and one exemption, evaluation degree 14 gives
  // quotient degree 7 and one segment; degree 21 gives 14 and two.
  p.segments = std::max<size_t>(1, (comp_deg + p.n) / p.n);
  // The segments' k * n coefficients must fit in the blowup * n evaluations.
  if (p.segments > p.blowup) return PlanError::DegreeTooHigh;

  p.folding = o.folding;
  size_t deg = p.n;
  p.folds = 0;
  // With n = 64, folding 4 and maximum remainder degree 7, the length goes 64, 16, 4: two folds
  // and a remainder of 4 coefficients.
  while (deg > size_t(o.remainder_max_degree) + 1) {
    if (deg % p.folding != 0) return PlanError::FriShape;
    deg /= p.folding;
    ++p.folds;
  }
  p.remainder_len = deg;
  return std::nullopt;
}

// Follows serialize_proof's layout up to remainder_max_degree. A changed byte here changes every
// later challenge, so both sides must build it alike.
Bytes transcript_material(const Proof& h, std::span<const Felt> public_inputs) {
  Bytes m = {h.main_width, h.aux_width, h.aux_rands, h.log_trace_length};
  m.push_back(uint8_t(h.metadata.size()));
  m.push_back(uint8_t(h.metadata.size() >> 8));
  m.insert(m.end(), h.metadata.begin(), h.metadata.end());
  m.push_back(uint8_t(h.modulus.size()));
  m.insert(m.end(), h.modulus.begin(), h.modulus.end());
  m.push_back(h.options.num_queries);
  m.push_back(h.options.blowup);
  m.push_back(h.options.grinding_bits);
  m.push_back(static_cast<uint8_t>(h.options.extension));
  m.push_back(h.options.folding);
  m.push_back(h.options.remainder_max_degree);
  append_elems<Felt>(m, public_inputs);
  return m;
}

namespace {
std::vector<Felt> poly_mul(const std::vector<Felt>& a, const std::vector<Felt>& b) {
  const size_t out_len = a.size() + b.size() - 1;
  std::vector<Felt> r(out_len);
  // Direct multiplication when one factor is short, where transforms would cost more.
  if (std::min(a.size(), b.size()) <= 32) {
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = 0; j < b.size(); ++j) r[i + j] += a[i] * b[j];
    return r;
  }
  // The transform multiplies modulo x^m - 1, so m must be at least out_len or high terms would
  // wrap onto low ones. Two factors of 33 coefficients give 65, rounded up to 128.
  size_t m = std::bit_ceil(out_len);
  std::vector<Felt> fa(m), fb(m);
  std::copy(a.begin(), a.end(), fa.begin());
  std::copy(b.begin(), b.end(), fb.begin());
  ntt<Felt>(fa);
  ntt<Felt>(fb);
  for (size_t i = 0; i < m; ++i) fa[i] *= fb[i];
  intt<Felt>(fa);
  std::copy_n(fa.begin(), out_len, r.begin());
  return r;
}
}  // namespace

std::vector<Felt> poly_from_roots(std::span<const Felt> roots) {
  if (roots.empty()) return {Felt::one()};
  if (roots.size() == 1) return {-roots[0], Felt::one()};
  // With two or more roots both halves are non-empty, so the recursion ends, and balanced factors
  // keep the products cheap.
  const size_t h = roots.size() / 2;
  return poly_mul(poly_from_roots(roots.first(h)), poly_from_roots(roots.subspan(h)));
}

std::vector<std::vector<Felt>> periodic_coefficients(const std::vector<std::vector<Felt>>& cols) {
  std::vector<std::vector<Felt>> out;
  out.reserve(cols.size());
  for (const auto& c : cols) {
    std::vector<Felt> v = c;
    // Works in place on a copy, so the plan's column values stay intact.
    intt<Felt>(v);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vesk_stark::detail
