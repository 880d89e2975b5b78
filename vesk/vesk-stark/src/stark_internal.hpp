// Shared by prover and verifier: the proof shape derived from a constraint system and
// options, the transcript seed, element encodings and the FRI folding step.
//
// Protocol outline (both sides follow it step by step):
//   coin = BLAKE3(header bytes || public inputs as u64 LE)
//   reseed(trace root); draw one coefficient per transition constraint, then one per
//   assertion; reseed(composition root); draw z (redrawn while z lies in the trace
//   domain or the LDE coset); reseed(OOD trace states || OOD composition segments);
//   draw DEEP coefficients (w for T(z), w for T(gz), k for the segments); for each FRI
//   layer reseed(root) and draw its folding challenge; reseed(remainder bytes);
//   grind; reseed(nonce u64 LE); draw the query positions.
// Composition: H(x) = sum_i a_i C_i(x) * E(x) / (x^n - 1)
//                   + sum_j b_j (T_{col j}(x) - v_j) / (x - g^{step j}),
// E(x) = prod over exempt steps s of (x - g^s); H is split into k segments of degree < n,
// H(x) = sum_j x^(jn) H_j(x). LDE domain: 7 * <w_L>, disjoint from <g> since 7 generates F*.
#pragma once

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include "vesk_stark/air.hpp"
#include "vesk_stark/coin.hpp"
#include "vesk_stark/ntt.hpp"
#include "vesk_stark/proof.hpp"

namespace vesk_stark::detail {

inline constexpr uint64_t kDomainOffset = 7;

enum class PlanError { BadShape, BadOptions, BadSystem, DegreeTooHigh, FriShape };

struct Plan {
  size_t n = 0, width = 0, lde = 0, blowup = 0;
  unsigned log_n = 0, log_lde = 0;
  Felt g, omega, offset;
  size_t num_constraints = 0, num_assertions = 0, exemptions = 0;
  size_t segments = 0;
  size_t folding = 0, folds = 0, remainder_len = 0;
  std::vector<std::vector<Felt>> periodic;
  std::vector<Assertion> assertions;
};

std::optional<PlanError> make_plan(const Air& air, const ProofOptions& o, Plan& plan);

// Header bytes (fields 1-12 of the proof) followed by the public inputs.
Bytes transcript_material(const Proof& header, std::span<const Felt> public_inputs);

template <class E>
void append_elems(Bytes& out, std::span<const E> xs) {
  const auto* p = reinterpret_cast<const uint8_t*>(xs.data());
  out.insert(out.end(), p, p + xs.size() * sizeof(E));
}

// Reads exactly `count` elements; false on a size mismatch or a non-canonical word.
enum class ReadStatus { Ok, Size, NonCanonical };
template <class E>
ReadStatus read_elems(const Bytes& in, size_t count, std::vector<E>& out) {
  if (in.size() != count * E::kDegree * 8) return ReadStatus::Size;
  out.resize(count);
  std::vector<Felt> c(E::kDegree);
  for (size_t i = 0; i < count; ++i) {
    for (unsigned d = 0; d < E::kDegree; ++d) {
      const uint64_t w = vesk_core::load_le64(&in[(i * E::kDegree + d) * 8]);
      if (w >= kModulus) return ReadStatus::NonCanonical;
      c[d] = Felt::from_canonical(w);
    }
    out[i] = E::from_coeffs(c.data());
  }
  return ReadStatus::Ok;
}

inline Bytes digests_to_bytes(std::span<const Digest> ds) {
  Bytes out;
  out.reserve(ds.size() * 32);
  for (const auto& d : ds) out.insert(out.end(), d.begin(), d.end());
  return out;
}
inline bool bytes_to_digests(const Bytes& b, std::vector<Digest>& out) {
  if (b.size() % 32 != 0) return false;
  out.resize(b.size() / 32);
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, out[i].begin());
  return true;
}

// Folds the f values of one FRI leaf (the evaluations at x * zeta^j, j < f) into the
// next layer's value at x^f: the interpolating polynomial of the leaf evaluated at beta.
// `inv_roots[m]` = zeta^-m; `x_inv` = 1/x.
template <class E>
E fold_leaf(const E* v, size_t f, std::span<const Felt> inv_roots, Felt x_inv, const E& beta) {
  E acc = E::zero();
  const E r = beta * x_inv;
  for (size_t k = f; k-- > 0;) {
    E a = E::zero();
    for (size_t j = 0; j < f; ++j) a += v[j] * inv_roots[(j * k) % f];
    acc = acc * r + a;
  }
  return acc * Felt(f).inverse();
}

inline std::vector<Felt> inverse_roots(size_t f) {
  std::vector<Felt> out(f);
  const Felt zi = root_of_unity(std::countr_zero(f)).inverse();
  Felt s = Felt::one();
  for (size_t m = 0; m < f; ++m) {
    out[m] = s;
    s = s * zi;
  }
  return out;
}

// Coefficients of prod (x - r) over `roots` (product tree, NTT multiplication).
std::vector<Felt> poly_from_roots(std::span<const Felt> roots);

// Coefficients of each periodic column's polynomial in y = x^(n / cycle).
std::vector<std::vector<Felt>> periodic_coefficients(const std::vector<std::vector<Felt>>& cols);

// Draws the out-of-domain point.
template <class E>
E draw_ood_point(PublicCoin& coin, const Plan& plan) {
  const Felt off_inv = plan.offset.inverse();
  for (;;) {
    const E z = coin.draw<E>();
    if (z.pow(plan.n) == E::one()) continue;
    if ((z * off_inv).pow(plan.lde) == E::one()) continue;
    return z;
  }
}

}  // namespace vesk_stark::detail
