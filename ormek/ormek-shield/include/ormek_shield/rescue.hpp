// Rescue-Prime over the Goldilocks field: 12-element state (capacity 0..3, rate 4..11,
// digest 4..7), 7 rounds, S-box x^7 and its inverse, circulant MDS matrix, and the
// round constants of the published instance (embedded at build time from
// data/rescue-prime-goldilocks-12.txt). Also the one-block sponge calls and the round
// constraint of the v7 circuits. Pure and thread-safe.
#pragma once

#include <array>
#include <span>

#include "ormek_shield/field.hpp"

namespace ormek_shield::rescue {

inline constexpr size_t kStateWidth = 12;
inline constexpr size_t kRounds = 7;
inline constexpr uint64_t kInvAlpha = 10540996611094048183ULL;  // 1/7 mod p - 1

using State = std::array<Felt, kStateWidth>;
using Matrix = std::array<std::array<Felt, kStateWidth>, kStateWidth>;
using RoundConstants = std::array<std::array<Felt, kStateWidth>, kRounds>;
using Digest = std::array<Felt, 4>;

const Matrix& mds();
const Matrix& inv_mds();
const RoundConstants& ark1();
const RoundConstants& ark2();

// s^(1/7).
Felt inv_sbox(Felt x);
// Round r (0..6): s = M s^7 + ARK1[r]; s = M s^(1/7) + ARK2[r].
void apply_round(std::span<Felt, kStateWidth> s, size_t r);
void permute(State& s);

// One-block hash of 1..8 elements: s0 = n, s4.. = elements, permute, digest s4..s7.
// Precondition: 1 <= elements.size() <= 8.
Digest hash_elements(std::span<const Felt> elements);
// The one-block hash of the eight elements a then b.
Digest merge(const Digest& a, const Digest& b);

// Product of a 12 x 12 base-field table and a vector of evaluation-field elements.
template <class E>
std::array<E, kStateWidth> mat_vec(const Matrix& m, std::span<const E> v) {
  std::array<E, kStateWidth> out;
  for (size_t i = 0; i < kStateWidth; ++i) {
    E acc = E::zero();
    for (size_t j = 0; j < kStateWidth; ++j) acc += v[j] * m[i][j];
    out[i] = acc;
  }
  return out;
}

// The 12 round constraints of the hasher in columns a..a+11:
//   u = M x^7 + C1, w = M^-1 (y - C2), result_j = (1 - mask)(w_j^7 - u_j),
// with C1 = periodic[0..12), C2 = periodic[12..24). Degree 7 in the trace; zero exactly
// when y is round (t mod 8) of x, or when the mask is 1.
template <class E>
void round_constraints(std::span<const E> current, std::span<const E> next, size_t a, std::span<const E> periodic,
                       const E& mask, std::span<E> result) {
  std::array<E, kStateWidth> x7, y;
  for (size_t i = 0; i < kStateWidth; ++i) {
    x7[i] = vesk_stark::pow7(current[a + i]);
    y[i] = next[a + i] - periodic[12 + i];
  }
  const auto u = mat_vec<E>(mds(), x7);
  const auto w = mat_vec<E>(inv_mds(), y);
  const E gate = E::one() - mask;
  for (size_t j = 0; j < kStateWidth; ++j) result[j] = gate * (vesk_stark::pow7(w[j]) - (u[j] + periodic[j]));
}

}  // namespace ormek_shield::rescue
