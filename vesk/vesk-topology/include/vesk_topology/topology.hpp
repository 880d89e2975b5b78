// Alexander polynomials of braid closures: the reduced Burau representation over
// Z[t, 1/t] with signed 128-bit coefficients, and a fraction-free (Bareiss) determinant,
// so no fractions and no floating point occur. Every coefficient operation detects
// overflow; a failure ends the computation with a message that names the cause.
//
// Pure functions; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

namespace vesk_topology {

using i128 = __int128;

// Why a computation ended: "i128 add overflow", "i128 sub overflow", "i128 mul
// overflow", "i128 neg overflow", "i128 div overflow", "exponent overflow",
// "dimension mismatch", "generator index out of range", "generator G out of range for N
// strands (need 1 ≤ |g| ≤ strands−1)", "Bareiss division must be exact over ℤ[t,t⁻¹]",
// "det(B̄−I)·(1−t) must be divisible by (1−tⁿ) — Burau formula".
struct TopologyError {
  std::string message;
  const std::string& to_string() const { return message; }
};

template <class T>
using TopoResult = vesk_core::Result<T, TopologyError>;

// A word in the Artin generators: g > 0 is sigma_g, g < 0 its inverse.
struct BraidWord {
  std::vector<int32_t> word;
  uint32_t strands = 0;
};

namespace laurent {

// sum of coeffs[k] * t^(exp + k). Results of the operations are reduced: no zero
// coefficient at either end; zero is the empty list with exponent 0.
struct LaurentPoly {
  std::vector<i128> coeffs;
  int32_t exp = 0;

  static LaurentPoly zero() { return {}; }
  static LaurentPoly constant(i128 c);
  bool is_zero() const noexcept { return coeffs.empty(); }
  bool operator==(const LaurentPoly&) const = default;

  static TopoResult<LaurentPoly> add(const LaurentPoly& a, const LaurentPoly& b);
  static TopoResult<LaurentPoly> sub(const LaurentPoly& a, const LaurentPoly& b);
  static TopoResult<LaurentPoly> mul(const LaurentPoly& a, const LaurentPoly& b);
  static TopoResult<LaurentPoly> neg(const LaurentPoly& a);
  // a / b when b divides a exactly in Z[t, 1/t]; nullopt when it does not.
  static TopoResult<std::optional<LaurentPoly>> div_exact(const LaurentPoly& a, const LaurentPoly& b);
  // Positive highest coefficient (all negated otherwise); exponent -(L-1)/2 for odd
  // length L, 0 for even length. The input's exponent is discarded.
  static TopoResult<LaurentPoly> normalize_alexander(const LaurentPoly& p);
};

}  // namespace laurent

using laurent::LaurentPoly;
using Matrix = std::vector<std::vector<LaurentPoly>>;

namespace burau {

Matrix identity(size_t m);
// Reduced Burau matrix of sigma_i (or its inverse) on n strands: (n-1) x (n-1).
TopoResult<Matrix> burau_generator(uint32_t strands, uint32_t index, bool inverse);
TopoResult<Matrix> mat_mul(const Matrix& a, const Matrix& b);
TopoResult<Matrix> burau_reduced(const BraidWord& braid);

}  // namespace burau

namespace alexander {

// The Alexander polynomial of the braid's closure, normalised.
TopoResult<LaurentPoly> alexander_poly(const BraidWord& braid);

}  // namespace alexander

}  // namespace vesk_topology
