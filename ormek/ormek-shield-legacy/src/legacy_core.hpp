// What the three legacy circuits share: the MiMC lane, the constraint blocks of one
// input and one output, the periodic columns, and the row-by-row trace filler.
//
// Column blocks (a = 2 for the first input, 33 for the second; b = 15 / 24 for outputs):
//   a Merkle lane left, a+1 right, a+2 sibling, a+3 direction, a+4/a+5 nullifier lane,
//   a+6 position countdown, a+7 inner copy, a+8/a+9 inner lane, a+10 owner copy,
//   a+11/a+12 owner lane;
//   b output value, b+1 range accumulator, b+2 range bit, b+3/b+4 output inner lane,
//   b+5 inner copy, b+6 recipient key, b+7/b+8 commitment lane.
// Columns 0 (value countdown) and 1 (amount) belong to the whole spend.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/membership.hpp"
#include "ormek_shield/mimc.hpp"
#include "ormek_shield_legacy/spend_full_v4.hpp"
#include "vesk_stark/air.hpp"

namespace ormek_shield::legacy {

inline constexpr size_t kBlock = 64;
inline constexpr size_t kRangeRows = 58;
inline constexpr size_t kInput1 = 2, kInput2 = 33, kOutput1 = 15, kOutput2 = 24;

// Periodic columns, in order.
enum : size_t { P_RC = 0, P_END, P_WEIGHT, P_ROW0, P_RANGE, P_ROW63, P_ROW1, P_ROW2 };

// One MiMC round of a lane (x, y): the new left word y + (x + c)^7 (the new right word is
// x). The same routine fills traces (Felt) and evaluates constraints (any field).
template <class E>
inline E mimc_lane(const E& x, const E& y, const E& c) {
  const E s = x + c;
  const E s2 = s * s;
  const E s4 = s2 * s2;
  return y + s4 * s2 * s;
}

template <class E>
inline E felt(uint64_t v) {
  return E::from_base(Felt(v));
}

// Constraints of one input's thirteen columns, except the balance entry: entries 1..8 go
// to `first8`, entries 10..21 to `last12`.
template <class E>
void input_constraints(const E* cur, const E* nxt, const E* p, size_t a, E* first8, E* last12) {
  const E one = felt<E>(1);
  const E& end = p[P_END];
  const E not_end = one - end;
  // Block end: the Merkle lane loads (x, s) for direction 0 and (s, x) for direction 1.
  const E load_left = cur[a] + (nxt[a + 2] - cur[a]) * nxt[a + 3];
  const E load_right = nxt[a + 2] + (cur[a] - nxt[a + 2]) * nxt[a + 3];
  first8[0] = nxt[a] - (not_end * mimc_lane(cur[a], cur[a + 1], p[P_RC]) + end * load_left);
  first8[1] = nxt[a + 1] - (end * load_right + not_end * cur[a]);
  first8[2] = (nxt[a + 2] - cur[a + 2]) * not_end;
  first8[3] = (nxt[a + 3] - cur[a + 3]) * not_end;
  first8[4] = cur[a + 3] * (cur[a + 3] - one);
  first8[5] = nxt[a + 4] - mimc_lane(cur[a + 4], cur[a + 5], p[P_RC]);
  first8[6] = nxt[a + 5] - cur[a + 4];
  first8[7] = (nxt[a + 6] - cur[a + 6]) + end * nxt[a + 3] * p[P_WEIGHT];
  const E& row0 = p[P_ROW0];
  const E& row63 = p[P_ROW63];
  last12[0] = row0 * (cur[a + 6] - cur[a + 5]);
  last12[1] = nxt[a + 7] - cur[a + 7];
  last12[2] = nxt[a + 8] - mimc_lane(cur[a + 8], cur[a + 9], p[P_RC]);
  last12[3] = nxt[a + 9] - cur[a + 8];
  last12[4] = row63 * (cur[a + 8] - cur[a + 7]);
  last12[5] = row0 * (cur[a] - cur[a + 7]);
  last12[6] = nxt[a + 10] - cur[a + 10];
  last12[7] = nxt[a + 11] - mimc_lane(cur[a + 11], cur[a + 12], p[P_RC]);
  last12[8] = nxt[a + 12] - cur[a + 11];
  last12[9] = row63 * (cur[a + 11] - cur[a + 10]);
  last12[10] = row0 * (cur[a + 1] - cur[a + 10]);
  last12[11] = row0 * (cur[a + 11] - cur[a + 4]);
}

// The fifteen constraints of one output; `amount_row` is P6 (output 1) or P7 (output 2).
template <class E>
void output_constraints(const E* cur, const E* nxt, const E* p, size_t b, const E& amount_row, E* out) {
  const E& row0 = p[P_ROW0];
  out[0] = nxt[b] - cur[b];
  out[1] = nxt[b + 3] - mimc_lane(cur[b + 3], cur[b + 4], p[P_RC]);
  out[2] = nxt[b + 4] - cur[b + 3];
  out[3] = row0 * (cur[b + 3] - cur[b]);
  out[4] = amount_row * (cur[1] - cur[b]);
  out[5] = p[P_ROW63] * (cur[b + 3] - cur[b + 5]);
  out[6] = nxt[b + 5] - cur[b + 5];
  out[7] = nxt[b + 6] - cur[b + 6];
  out[8] = nxt[b + 7] - mimc_lane(cur[b + 7], cur[b + 8], p[P_RC]);
  out[9] = nxt[b + 8] - cur[b + 7];
  out[10] = row0 * (cur[b + 7] - cur[b + 5]);
  out[11] = row0 * (cur[b + 8] - cur[b + 6]);
  out[12] = p[P_RANGE] * (cur[b + 1] - felt<E>(2) * nxt[b + 1] - cur[b + 2]);
  out[13] = cur[b + 2] * (cur[b + 2] - felt<E>(1));
  out[14] = row0 * (cur[b + 1] - cur[b]);
}

// Constraint 0 and the amount constraint (zero amount off rows 0, 1, 2).
template <class E>
inline E countdown_constraint(const E* cur, const E* nxt) {
  return nxt[0] - (cur[0] - cur[1]);
}
template <class E>
inline E amount_constraint(const E* cur, const E* p) {
  return cur[1] * (felt<E>(1) - p[P_ROW0] - p[P_ROW1] - p[P_ROW2]);
}

// Degrees of the input block (entries 1..8, then 10..21) and of the output block.
void append_input_degrees(std::vector<vesk_stark::TransitionDegree>& d, size_t n, bool with_balance);
void append_output_degrees(std::vector<vesk_stark::TransitionDegree>& d, size_t n);

// The eight periodic columns for a trace of n rows (P0, P1 of cycle 64, the rest of n).
std::vector<std::vector<Felt>> periodic_columns(size_t n);

// n is a power of two in [min_rows, 2^32] and the width is as expected.
bool shape_ok(const vesk_stark::TraceInfo& info, size_t width, size_t min_rows);
[[noreturn]] void fault(const std::string& message);

// ------------------------------------------------------------------ trace filling

struct InputWitness {
  Felt value, blinding, spend_key;
  Felt owner_right;  // PK_DOMAIN for every honest trace
  const membership::MerklePath* path = nullptr;
};

// The position a path's directions spell: bit (i mod 64) set for each true direction i.
uint64_t path_position(const membership::MerklePath& path);

// Fills a width x n trace: row 0 from the witness, rows 1..real-1 by the circuit's rules,
// rows real..n-1 from fill_random_row(seed, t, running row). `countdown` is column 0 at
// row 0; amounts are fee, output 1, output 2 on rows 0..2.
vesk_stark::TraceTable fill_trace(size_t width, size_t real, size_t n, std::span<const InputWitness> inputs,
                                  std::span<const size_t> input_bases, Felt countdown, Felt fee,
                                  const std::array<OutputNoteV1, 2>& outputs, const std::array<uint8_t, 32>& seed);

// The builders' padding rule: the smallest power of two >= real, doubled while below
// real + queries + 9.
size_t padded_length(size_t real, size_t queries);
bool is_pow2(size_t v);
std::string depth_message(const char* circuit, size_t depth);

}  // namespace ormek_shield::legacy
