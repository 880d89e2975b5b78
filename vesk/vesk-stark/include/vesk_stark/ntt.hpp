// Radix-2 number-theoretic transforms over the Goldilocks field, applied to base or
// extension elements (the twiddles are base-field values), and polynomial evaluation.
// Sizes are powers of two up to 2^32. All functions are pure and thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <span>
#include <vector>

#include "vesk_stark/field.hpp"

namespace vesk_stark {

// The powers w^0 .. w^(n/2 - 1) of the primitive n-th root of unity, n = 2^log_n
// (computed once per size, then shared; safe to call from any thread).
const std::vector<Felt>& twiddle_table(unsigned log_n);
inline std::vector<Felt> twiddles(size_t n) { return twiddle_table(static_cast<unsigned>(std::countr_zero(n))); }

namespace detail {
template <class E>
void bit_reverse(std::span<E> a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
}
}  // namespace detail

// Coefficients (natural order) -> evaluations at w^0 .. w^(n-1), in place.
template <class E>
void ntt(std::span<E> a) {
  const size_t n = a.size();
  if (n <= 1) return;
  detail::bit_reverse(a);
  for (size_t start = 0; start < n; start += 2) {
    const E u = a[start], t = a[start + 1];
    a[start] = u + t;
    a[start + 1] = u - t;
  }
  unsigned log_m2 = 2;
  for (size_t m = 2; m < n; m <<= 1, ++log_m2) {
    const Felt* tw = twiddle_table(log_m2).data();
    for (size_t start = 0; start < n; start += 2 * m) {
      E* lo = a.data() + start;
      E* hi = lo + m;
      for (size_t k = 0; k < m; ++k) {
        const E t = hi[k] * tw[k];
        const E u = lo[k];
        lo[k] = u + t;
        hi[k] = u - t;
      }
    }
  }
}

// Evaluations at w^0 .. w^(n-1) -> coefficients, in place.
template <class E>
void intt(std::span<E> a) {
  const size_t n = a.size();
  if (n <= 1) return;
  ntt(a);
  // Evaluating at w^-i is evaluating at w^(n-i): reverse entries 1..n-1.
  for (size_t i = 1, j = n - 1; i < j; ++i, --j) std::swap(a[i], a[j]);
  const Felt n_inv = Felt(n).inverse();
  for (auto& x : a) x = x * n_inv;
}

// Evaluations of the polynomial `coeffs` (degree < coeffs.size()) on the coset
// offset * <w_n>, n = coeffs.size() * blowup.
template <class E>
std::vector<E> coset_evaluate(std::span<const E> coeffs, Felt offset, size_t blowup) {
  std::vector<E> out(coeffs.size() * blowup, E::zero());
  Felt s = Felt::one();
  for (size_t i = 0; i < coeffs.size(); ++i) {
    out[i] = coeffs[i] * s;
    s = s * offset;
  }
  ntt<E>(out);
  return out;
}

// Evaluations on the coset offset * <w_n> -> coefficients, in place.
template <class E>
void coset_interpolate(std::span<E> evals, Felt offset) {
  intt<E>(evals);
  const Felt inv = offset.inverse();
  Felt s = Felt::one();
  for (auto& x : evals) {
    x = x * s;
    s = s * inv;
  }
}

// Horner evaluation of a polynomial with coefficients in C at a point in E.
template <class C, class E>
E eval_poly(std::span<const C> coeffs, const E& x) {
  E acc = E::zero();
  for (size_t i = coeffs.size(); i-- > 0;) acc = acc * x + coeffs[i];
  return acc;
}

}  // namespace vesk_stark
