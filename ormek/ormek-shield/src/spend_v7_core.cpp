/*
 * Holds the trace layout and statement handling shared by v7 spends with one or more inputs.
 * build_unchecked fills the trace row by row, with one hasher per input and one for the outputs,
 * each working in cycles of 8 rows. assertions and read_statement address the rows where those
 * hashers finish, so the cell numbers in the three functions must change together. The first input
 * and the outputs use fixed base columns, while each further input gets a block of its own.
 */
#include "spend_v7_core.hpp"

#include <algorithm>
#include <string>

#include "ormek_shield/zk_mask.hpp"

namespace ormek_shield::v7core {

using vesk_stark::Assertion;
using vesk_stark::TraceTable;
using vesk_stark::TransitionDegree;

// Lists the degrees in the order in which the constraints are evaluated: 184 base entries, 74 for
// each further input and 2 for each pair of inputs. For k = 2 this gives 184 + 74 + 2 = 260.
std::vector<TransitionDegree> transition_degrees(size_t k, bool x2_order) {
  const TransitionDegree round{7, {8}}, lin{1, {}}, lin8{1, {8}}, quad{2, {}}, count{1, {8, 256}}, sel{1, {256}},
      sel2{2, {256}};
  std::vector<TransitionDegree> d;
  d.reserve(num_constraints(k));
  auto rep = [&](const TransitionDegree& t, size_t n) { d.insert(d.end(), n, t); };
  rep(round, 12);   // 0..11
  rep(lin, 14);     // 12..25
  rep(lin8, 5);     // 26..30
  rep(quad, 1);     // 31
  rep(count, 1);    // 32
  rep(sel, 40);     // 33..72
  rep(sel2, 12);    // 73..84
  rep(sel, 13);     // 85..97
  rep(round, 12);   // 98..109
  rep(sel, 48);     // 110..157
  rep(lin, 19);     // 158..176
  rep(sel, 2);      // 177, 178
  rep(quad, 1);     // 179
  rep(sel, 2);      // 180, 181
  rep(quad, 1);     // 182
  rep(sel, 1);      // 183
  for (size_t j = 1; j < k; ++j) {
    rep(round, 12);
    rep(lin, 6);
    rep(lin8, 5);
    rep(quad, 1);
    rep(count, 1);
    rep(sel, 24);
    rep(sel2, 12);
    rep(sel, 13);
  }
  for (size_t m = 0; m < k * (k - 1) / 2; ++m) {
    rep(lin, 1);
    rep(quad, 1);
  }
  // Rotating a range that ends just after kX2MovedFrom lifts that single entry to kX2MovedTo and
  // pushes the entries between them back by one.
  if (x2_order)
    std::rotate(d.begin() + kX2MovedTo, d.begin() + kX2MovedFrom, d.begin() + kX2MovedFrom + 1);
  return d;
}

// Ties public values to trace cells. Hash cycle c ends at row 8c + 7, so row 143 closes cycle 17,
// the last tree level, and row 151 closes cycle 18, the nullifier.
std::vector<Assertion> assertions(const Statement& s) {
  std::vector<Assertion> a;
  a.reserve(num_assertions(s.nullifiers.size()));
  auto digest = [&](size_t col, size_t row, const Digest4& d) {
    for (size_t i = 0; i < 4; ++i) a.push_back({col + i, row, d.d[i]});
  };
  digest(4, 143, s.anchor);
  digest(4, 151, s.nullifiers[0]);
  // The countdown starts at the position and loses 2^l for each right turn, so zero here means
  // that the position used in the nullifier matches the path taken.
  a.push_back({31, 151, Felt::zero()});
  a.push_back({62, 0, s.public_value});
  digest(36, 15, s.out0);
  // Column 63 is halved at each step, so at row 58 it holds the value shifted right by 58 bits.
  // Zero there means that output 0 is below 2^58; column 65 does the same for output 1.
  a.push_back({63, 58, Felt::zero()});
  digest(36, 31, s.out1);
  a.push_back({65, 58, Felt::zero()});
  for (size_t j = 1; j < s.nullifiers.size(); ++j) {
    const size_t B = block(j);
    // The same anchor is asserted for each further input, which forces all inputs into one tree.
    digest(B + 4, 143, s.anchor);
    digest(B + 4, 151, s.nullifiers[j]);
    a.push_back({B + 23, 151, Felt::zero()});
  }
  return a;
}

std::vector<Felt> elements(const Statement& s) {
  std::vector<Felt> e;
  // The statement itself needs 13 + 4k elements; the last 4 leave room for a binding appended by
  // the caller without reallocation.
  e.reserve(13 + 4 * s.nullifiers.size() + 4);
  auto put = [&](const Digest4& d) { e.insert(e.end(), d.d.begin(), d.d.end()); };
  put(s.anchor);
  for (const auto& nf : s.nullifiers) put(nf);
  e.push_back(s.public_value);
  put(s.out0);
  put(s.out1);
  return e;
}

Statement read_statement(const TraceTable& t, size_t k) {
  auto digest = [&](size_t col, size_t row) {
    Digest4 d;
    for (size_t i = 0; i < 4; ++i) d.d[i] = t.at(row, col + i);
    return d;
  };
  Statement s;
  s.anchor = digest(4, 143);
  for (size_t j = 0; j < k; ++j) s.nullifiers.push_back(digest(block(j) + 4, 151));
  s.public_value = t.at(0, 62);
  s.out0 = digest(36, 15);
  s.out1 = digest(36, 31);
  return s;
}

void check_air_shape(const vesk_stark::TraceInfo& info, size_t k) {
  if (info.width != width(k))
    v7_params::internal_fault("assertion `left == right` failed\n  left: " + std::to_string(info.width) +
                              "\n right: " + std::to_string(width(k)));
  if (info.length != v7_params::kTraceLength)
    v7_params::internal_fault(std::string(k == 1 ? "v7 traces" : "v7 merge traces") + " are exactly " +
                              std::to_string(v7_params::kTraceLength) + " rows");
}

// Packs the directions into an integer with level 0 as the lowest bit. Right turns at levels 0 and
// 2 give 1 + 4 = 5.
uint64_t path_position(const MerklePathV7& path) {
  uint64_t pos = 0;
  for (size_t l = 0; l < path.directions.size(); ++l)
    if (path.directions[l]) pos |= uint64_t(1) << (l % 64);
  return pos;
}

// Recomputes the root from the leaf. A set direction means the current node is the right child, so
// the sibling is hashed first. Lists of unequal length are followed only as far as the shorter
// one; build_unchecked enforces the real depth.
Digest4 climb(const MerklePathV7& path) {
  Digest4 node = path.leaf;
  const size_t levels = std::min(path.siblings.size(), path.directions.size());
  for (size_t l = 0; l < levels; ++l)
    node = path.directions[l] ? note_v7::merge(path.siblings[l], node) : note_v7::merge(node, path.siblings[l]);
  return node;
}

namespace {

void put_digest(std::span<Felt> row, size_t col, const Digest4& d) {
  for (size_t i = 0; i < 4; ++i) row[col + i] = d.d[i];
}

void clear_hasher(std::span<Felt> row, size_t a) { std::fill(row.begin() + a, row.begin() + a + 12, Felt::zero()); }

// Starts a hash of six elements: the count goes in the first state cell, the inputs in cells 4 to
// 9, and cells 10 and 11 stay zero. Clearing first keeps the previous cycle's state out of the new
// hash.
void load6(std::span<Felt> row, size_t a, Felt domain, Felt v, const Digest4& four) {
  clear_hasher(row, a);
  row[a] = Felt(6);
  row[a + 4] = domain;
  row[a + 5] = v;
  put_digest(row, a + 6, four);
}

void load8(std::span<Felt> row, size_t a, const Digest4& l, const Digest4& r) {
  clear_hasher(row, a);
  row[a] = Felt(8);
  put_digest(row, a + 4, l);
  put_digest(row, a + 8, r);
}

// A finished hash leaves its digest in state cells 4 to 7, the same cells that the assertions
// address.
Digest4 digest_at(std::span<const Felt> row, size_t a) {
  Digest4 d;
  for (size_t i = 0; i < 4; ++i) d.d[i] = row[a + 4 + i];
  return d;
}

// Column roles of input i.
struct InputCols {
  size_t hasher, blinding, value, position, sibling, bit, countdown;
};
InputCols input_cols(size_t i) {
  if (i == 0) return {0, 16, 20, 25, 26, 30, 31};
  const size_t B = block(i);
  return {B, B + 12, B + 16, B + 17, B + 18, B + 22, B + 23};
}

}  // namespace

// Keeps one working row and derives each row from the one before. It checks counts and depth but
// not whether the witness is consistent, so mismatched notes or paths still give a trace, though
// not one that satisfies the assertions.
TraceTable build_unchecked(const Witness& w, const vesk_stark::ProofOptions& options,
                           const std::array<uint8_t, 32>& seed) {
  const size_t k = w.notes.size();
  if (k < 1 || k > kMaxInputs || w.paths.size() != k)
    v7_params::internal_fault("assertion failed: (2..=MAX_INS).contains(&k) && paths.len() == k");
  for (const auto& path : w.paths) {
    if (auto problem = v7_params::depth_problem(path.siblings.size())) v7_params::internal_fault(*problem);
    if (path.directions.size() != v7_params::kTreeDepth)
      v7_params::internal_fault("assertion `left == right` failed\n  left: " + std::to_string(path.directions.size()) +
                                "\n right: 15");
  }
  if (auto problem = v7_params::trace_length_problem(options)) v7_params::internal_fault(*problem);

  const size_t W = width(k);
  const auto& outs = *w.outputs;
  const Digest4& key = w.notes[0].spend_key();
  const Digest4 owner = w.notes[0].owner_pk();
  std::vector<uint64_t> positions(k);
  for (size_t i = 0; i < k; ++i) positions[i] = path_position(w.paths[i]);

  std::vector<Felt> buf(W);
  std::span<Felt> row(buf);
  // Row 0.
  row[0] = Felt(5);
  // Input 0's hasher begins with the owner key hash of five elements, the domain and the four key
  // words. The other inputs have nothing to hash in this first cycle and share that owner.
  row[4] = note_v7::DOMAIN_PK;
  put_digest(row, 5, key);
  put_digest(row, 12, key);
  put_digest(row, 21, owner);
  for (size_t i = 0; i < k; ++i) {
    const InputCols ic = input_cols(i);
    put_digest(row, ic.blinding, w.notes[i].blinding());
    row[ic.value] = w.notes[i].value();
    // Stored twice: one column stays fixed for the nullifier hash, the other is counted down
    // during the climb.
    row[ic.position] = Felt(positions[i]);
    row[ic.countdown] = Felt(positions[i]);
  }
  load6(row, 32, note_v7::DOMAIN_VAL, outs[0].value, outs[0].blinding);
  row[44] = outs[0].value;
  put_digest(row, 45, outs[0].blinding);
  put_digest(row, 49, outs[0].owner_pk);
  row[53] = outs[1].value;
  put_digest(row, 54, outs[1].blinding);
  put_digest(row, 58, outs[1].owner_pk);
  row[62] = w.public_value;
  row[63] = outs[0].value;
  row[64] = Felt(outs[0].value.value() & 1);
  row[65] = outs[1].value;
  row[66] = Felt(outs[1].value.value() & 1);
  size_t m = 0;
  for (size_t a = 0; a < k; ++a)
    for (size_t b = a + 1; b < k; ++b, ++m) {
      // Stores the inverse of each position difference, which exists only if the positions differ.
      // Equal positions store zero, so no product with the gap can be one. For k = 3 the pairs run
      // (0,1), (0,2), (1,2).
      const Felt gap = Felt(positions[a]) - Felt(positions[b]);
      row[gap_col(k, m)] = gap.is_zero() ? Felt::zero() : gap.inverse();
    }

  TraceTable trace(W, v7_params::kTraceLength);
  std::copy(buf.begin(), buf.end(), trace.row(0).begin());
  for (size_t t = 0; t + 1 < v7_params::kTraceLength; ++t) {
    const size_t next = t + 1;
    // Rows past the real computation are random filler derived from the seed and row index. They
    // overwrite the working row, which is fine because no real row follows.
    if (next >= v7_params::kRealRows) {
      zk_mask::fill_random_row(seed, next, row);
      std::copy(buf.begin(), buf.end(), trace.row(next).begin());
      continue;
    }
    for (size_t col : {size_t(63), size_t(65)}) {
      // The shift comes before the bit is taken, so the bit column holds the low bit of its own
      // row's value. A value of 5 runs 5, 2, 1, 0 with bits 1, 0, 1, 0.
      row[col] = Felt(row[col].value() >> 1);
      row[col + 1] = Felt(row[col].value() & 1);
    }
    if (t % 8 == 7) {
      const size_t cycle = next / 8;
      for (size_t i = 0; i < k; ++i) {
        const InputCols ic = input_cols(i);
        // Copied out before any load, as loading overwrites the hasher cells that hold the digest.
        const Digest4 prev = digest_at(row, ic.hasher);
        Digest4 blinding;
        for (size_t e = 0; e < 4; ++e) blinding.d[e] = row[ic.blinding + e];
        if (cycle == 1) {
          load6(row, ic.hasher, note_v7::DOMAIN_VAL, row[ic.value], blinding);
        } else if (cycle == 2) {
          load8(row, ic.hasher, prev, owner);
        } else if (cycle >= 3 && cycle < 3 + v7_params::kTreeDepth) {
          // Cycle 3 handles the leaf level and cycle 17 level 14, so all 15 levels are done before
          // the nullifier cycle.
          const size_t l = cycle - 3;
          const Digest4& sib = w.paths[i].siblings[l];
          const bool bit = w.paths[i].directions[l];
          if (bit) load8(row, ic.hasher, sib, prev);
          else load8(row, ic.hasher, prev, sib);
          put_digest(row, ic.sibling, sib);
          row[ic.bit] = bit ? Felt::one() : Felt::zero();
          // For position 5 the countdown goes from 5 to 4 at level 0 and to 0 at level 2.
          if (bit) row[ic.countdown] -= Felt(uint64_t(1) << l);
        } else if (cycle == 18) {
          clear_hasher(row, ic.hasher);
          row[ic.hasher] = Felt(6);
          row[ic.hasher + 4] = note_v7::DOMAIN_NF;
          put_digest(row, ic.hasher + 5, key);
          row[ic.hasher + 9] = row[ic.position];
          std::fill(row.begin() + ic.sibling, row.begin() + ic.bit + 1, Felt::zero());
        }
      }
      // The outputs run one cycle ahead of the inputs, since their first hash was loaded in row 0.
      // Output 0 is complete at row 15 and output 1 at row 31.
      const Digest4 out_prev = digest_at(row, 32);
      if (cycle == 1) load8(row, 32, out_prev, outs[0].owner_pk);
      else if (cycle == 2) load6(row, 32, note_v7::DOMAIN_VAL, outs[1].value, outs[1].blinding);
      else if (cycle == 3) load8(row, 32, out_prev, outs[1].owner_pk);
    } else {
      // Steps 0 to 6 of a cycle apply the seven rounds; step 7 is the reload above.
      const size_t r = t % 8;
      for (size_t i = 0; i < k; ++i) rescue::apply_round(row.subspan(input_cols(i).hasher).first<12>(), r);
      rescue::apply_round(row.subspan(32).first<12>(), r);
    }
    std::copy(buf.begin(), buf.end(), trace.row(next).begin());
  }
  std::fill(buf.begin(), buf.end(), Felt::zero());
  return trace;
}

}  // namespace ormek_shield::v7core
