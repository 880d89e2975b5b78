// What the three v7 spend circuits share, written once over the number of inputs k:
// the single-input circuit is k = 1, the merge circuit is k = 2 with one constraint moved
// (see kX2Order), the wide circuit is k = 2..7. Columns 0..66 are input 0, the outputs
// and the shared key columns; input j >= 1 adds a 24-column block at B = 67 + 24(j - 1);
// then one position-gap-inverse column per pair of inputs.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/rescue.hpp"
#include "ormek_shield/spend_full_v7.hpp"
#include "ormek_shield/v7_params.hpp"
#include "vesk_stark/air.hpp"
#include "vesk_stark/proof.hpp"

namespace ormek_shield::v7core {

inline constexpr size_t kMaxInputs = 7;

constexpr size_t width(size_t k) { return k * (k - 1) / 2 + 24 * k + 43; }
constexpr size_t num_constraints(size_t k) { return 110 + 74 * k + k * (k - 1); }
constexpr size_t num_assertions(size_t k) { return 9 * k + 11; }
// First column of input i's hasher (input 0: columns 0..11).
constexpr size_t block(size_t i) { return i == 0 ? 0 : 67 + 24 * (i - 1); }
// Column of input i's position.
constexpr size_t position_col(size_t i) { return i == 0 ? 25 : block(i) + 17; }
constexpr size_t gap_col(size_t k, size_t m) { return 24 * k + 43 + m; }

// The merge circuit keeps the constant-gap-inverse constraint right after the constant
// columns of its second input (index 202) where the wide circuit puts it last but one
// (index 258): rotate [202, 259) so that 258 comes first.
inline constexpr size_t kX2MovedFrom = 258;
inline constexpr size_t kX2MovedTo = 202;

std::vector<vesk_stark::TransitionDegree> transition_degrees(size_t k, bool x2_order);

struct Statement {
  Digest4 anchor;
  std::vector<Digest4> nullifiers;  // k
  Felt public_value;
  Digest4 out0, out1;
};
std::vector<vesk_stark::Assertion> assertions(const Statement& s);
std::vector<Felt> elements(const Statement& s);
// The statement as the trace holds it, for k inputs (precondition: the trace is large
// enough; provers check the shape first).
Statement read_statement(const vesk_stark::TraceTable& trace, size_t k);

// Stops the program unless the trace is exactly W(k) x 256.
void check_air_shape(const vesk_stark::TraceInfo& info, size_t k);

struct Witness {
  std::span<const NoteV7> notes;          // k
  std::span<const MerklePathV7> paths;    // k
  Felt public_value;
  const std::array<OutputNoteV7, 2>* outputs = nullptr;
};
// Position of a path: bit l is direction l (every direction counts, weight 2^(l mod 64)).
uint64_t path_position(const MerklePathV7& path);
// Climbs from the leaf over min(siblings, directions) levels.
Digest4 climb(const MerklePathV7& path);

// The W(k) x 256 trace. Checks only the path shape (15 siblings, 15 directions) and
// the options' trace length; stops the program otherwise.
vesk_stark::TraceTable build_unchecked(const Witness& w, const vesk_stark::ProofOptions& options,
                                       const std::array<uint8_t, 32>& seed);

// Verification front: width (all segments), length, public value range, then the STARK
// check against `air` (made lazily so that a bad shape never reaches its constructor).
template <class MakeAir>
V7VerifyResult verify(vesk_stark::Proof proof, size_t expected_width, Felt public_value, MakeAir&& make_air) {
  V7VerifyError e;
  if (proof.declared_width() != expected_width) {
    e.kind = V7VerifyError::Kind::WrongTraceWidth;
    e.expected = expected_width;
    e.got = proof.declared_width();
    return vesk_core::Err(e);
  }
  if (proof.declared_length() != v7_params::kTraceLength) {
    e.kind = V7VerifyError::Kind::WrongTraceLength;
    e.expected = v7_params::kTraceLength;
    e.got = proof.declared_length();
    return vesk_core::Err(e);
  }
  if (public_value.value() >= note_v7::kValueBound) {
    e.kind = V7VerifyError::Kind::PublicValueOutOfRange;
    return vesk_core::Err(e);
  }
  const auto air = make_air(vesk_stark::TraceInfo{expected_width, v7_params::kTraceLength, proof.metadata});
  auto r = vesk_stark::verify(air, proof, v7_params::kMinSecurityBits);
  if (!r.ok()) {
    e.kind = V7VerifyError::Kind::Verifier;
    e.verifier = r.error();
    return vesk_core::Err(e);
  }
  return {};
}

// ---------------------------------------------------------------- constraint evaluation

template <class E>
inline E felt(Felt f) {
  return E::from_base(f);
}

// out[i] = gate * (state[i] - expected[i]) for the 12 cells of a hasher.
template <class E>
inline void load_diff(E* out, const E& gate, const E* state, const std::array<E, 12>& expected) {
  for (size_t i = 0; i < 12; ++i) out[i] = gate * (state[i] - expected[i]);
}

template <class E>
inline std::array<E, 12> load6(Felt domain, const E& v, const E* four) {
  return {felt<E>(Felt(6)), E::zero(), E::zero(), E::zero(), felt<E>(domain), v, four[0], four[1], four[2], four[3],
          E::zero(), E::zero()};
}

template <class E>
inline std::array<E, 12> load8(const E* a, const E* b) {
  return {felt<E>(Felt(8)), E::zero(), E::zero(), E::zero(), a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
}

// The nullifier load: D_nf, spend key (4), position.
template <class E>
inline std::array<E, 12> load_nf(const E* key, const E& position) {
  return {felt<E>(Felt(6)), E::zero(), E::zero(), E::zero(), felt<E>(note_v7::DOMAIN_NF), key[0], key[1], key[2],
          key[3], position, E::zero(), E::zero()};
}

// The tree-level load: (left, right) = (D, S) for bit 0 and (S, D) for bit 1.
template <class E>
inline std::array<E, 12> load_level(const E* d, const E* s, const E& b) {
  std::array<E, 12> e{felt<E>(Felt(8)), E::zero(), E::zero(), E::zero()};
  for (size_t i = 0; i < 4; ++i) {
    e[4 + i] = d[i] + b * (s[i] - d[i]);
    e[8 + i] = s[i] + b * (d[i] - s[i]);
  }
  return e;
}

// Writes the C(k) constraint values in the wide circuit's order (x2_order: the merge
// circuit's). Allocation-free.
template <class E>
void evaluate(size_t k, bool x2_order, std::span<const E> cur, std::span<const E> nxt, std::span<const E> p,
              std::span<E> out) {
  if (cur.size() < width(k) || nxt.size() < width(k) || p.size() < v7_params::kNumPeriodic ||
      out.size() < num_constraints(k))
    v7_params::internal_fault("v7 constraint evaluation: short row");
  const E* c = cur.data();
  const E* n = nxt.data();
  E* o = out.data();
  const E one = E::one();
  const E P24 = p[24], P25 = p[25], P26 = p[26], P27 = p[27], P28 = p[28], P29 = p[29], P30 = p[30], P31 = p[31],
          P32 = p[32];
  const Felt dpk = note_v7::DOMAIN_PK, dval = note_v7::DOMAIN_VAL;

  // Input 0 and the shared key columns.
  rescue::round_constraints<E>(cur, nxt, 0, p, P24, out.subspan(0, 12));
  for (size_t x = 12; x <= 25; ++x) o[x] = n[x] - c[x];
  for (size_t x = 26; x <= 30; ++x) o[x] = (one - P24) * (n[x] - c[x]);
  o[31] = c[30] * (c[30] - one);
  o[32] = n[31] - c[31] + P24 * P30 * n[30];
  {
    const std::array<E, 12> e{felt<E>(Felt(5)), E::zero(), E::zero(), E::zero(), felt<E>(dpk), c[12], c[13], c[14],
                              c[15], E::zero(), E::zero(), E::zero()};
    load_diff(o + 33, P25, c, e);
  }
  for (size_t j = 0; j < 4; ++j) o[45 + j] = P26 * (c[4 + j] - c[21 + j]);
  load_diff(o + 49, P26, n, load6<E>(dval, c[20], c + 16));
  load_diff(o + 61, P27, n, load8<E>(c + 4, c + 21));
  load_diff(o + 73, P28, n, load_level<E>(c + 4, n + 26, n[30]));
  load_diff(o + 85, P29, n, load_nf<E>(c + 12, c[25]));
  o[97] = P25 * (c[31] - c[25]);

  // Outputs.
  rescue::round_constraints<E>(cur, nxt, 32, p, P24, out.subspan(98, 12));
  load_diff(o + 110, P25, c + 32, load6<E>(dval, c[44], c + 45));
  load_diff(o + 122, P26, n + 32, load8<E>(c + 36, c + 49));
  load_diff(o + 134, P27, n + 32, load6<E>(dval, c[53], c + 54));
  load_diff(o + 146, P31, n + 32, load8<E>(c + 36, c + 58));
  for (size_t x = 44; x <= 62; ++x) o[158 + (x - 44)] = n[x] - c[x];
  E inputs = c[20];
  for (size_t j = 1; j < k; ++j) inputs += c[block(j) + 16];
  o[177] = P25 * (inputs - (c[44] + c[62] + c[53]));
  const E two = felt<E>(Felt(2));
  o[178] = P32 * (c[63] - c[64] - two * n[63]);
  o[179] = c[64] * (c[64] - one);
  o[180] = P25 * (c[63] - c[44]);
  o[181] = P32 * (c[65] - c[66] - two * n[65]);
  o[182] = c[66] * (c[66] - one);
  o[183] = P25 * (c[65] - c[53]);

  // Further inputs.
  for (size_t j = 1; j < k; ++j) {
    const size_t B = block(j);
    const size_t I = 184 + 74 * (j - 1);
    rescue::round_constraints<E>(cur, nxt, B, p, P24, out.subspan(I, 12));
    for (size_t x = 0; x < 6; ++x) o[I + 12 + x] = n[B + 12 + x] - c[B + 12 + x];
    for (size_t x = 0; x < 5; ++x) o[I + 18 + x] = (one - P24) * (n[B + 18 + x] - c[B + 18 + x]);
    o[I + 23] = c[B + 22] * (c[B + 22] - one);
    o[I + 24] = n[B + 23] - c[B + 23] + P24 * P30 * n[B + 22];
    load_diff(o + I + 25, P26, n + B, load6<E>(dval, c[B + 16], c + B + 12));
    load_diff(o + I + 37, P27, n + B, load8<E>(c + B + 4, c + 21));
    load_diff(o + I + 49, P28, n + B, load_level<E>(c + B + 4, n + B + 18, n[B + 22]));
    load_diff(o + I + 61, P29, n + B, load_nf<E>(c + 12, c[B + 17]));
    o[I + 73] = P25 * (c[B + 23] - c[B + 17]);
  }

  // Pairwise distinct positions.
  size_t m = 0;
  const size_t base = 110 + 74 * k;
  for (size_t a = 0; a < k; ++a)
    for (size_t b = a + 1; b < k; ++b, ++m) {
      const size_t G = gap_col(k, m);
      o[base + 2 * m] = n[G] - c[G];
      o[base + 2 * m + 1] = (c[position_col(a)] - c[position_col(b)]) * c[G] - one;
    }

  if (x2_order) {
    const E moved = o[kX2MovedFrom];
    for (size_t i = kX2MovedFrom; i > kX2MovedTo; --i) o[i] = o[i - 1];
    o[kX2MovedTo] = moved;
  }
}

}  // namespace ormek_shield::v7core
