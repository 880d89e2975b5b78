/*
 * Turns an execution trace into a STARK proof. prove checks the shapes, builds the Plan, tests the
 * trace and picks the field for random coefficients; prove_impl then runs the protocol. Each
 * commitment is fed to the PublicCoin before the challenges that depend on it are drawn, so the
 * order of reseed and draw calls is part of the protocol and must match the verifier's. The
 * extended trace, composition rows and FRI rows are kept until the end, when the query positions
 * are known and their rows are opened.
 */
#include "vesk_stark/prover.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "stark_internal.hpp"

namespace vesk_stark {

using vesk_core::Err;
using namespace detail;

// Test builds only: lets soundness tests push a proof of a trace that breaks its
// constraints out to the verifier (see testing::set_force_unsatisfied).
#ifdef VESK_STARK_TEST_HOOKS
namespace {
// Atomic because proofs may run on other threads; relaxed suffices since the flag guards no other
// data.
std::atomic<bool> g_force_unsatisfied{false};
bool force_unsatisfied() { return g_force_unsatisfied.load(std::memory_order_relaxed); }
}  // namespace
void testing::set_force_unsatisfied(bool on) { g_force_unsatisfied.store(on, std::memory_order_relaxed); }
#else
namespace {
constexpr bool force_unsatisfied() { return false; }
}  // namespace
#endif

const char* describe(ProveError e) {
  switch (e) {
    case ProveError::BadTraceShape: return "trace shape does not fit the constraint system";
    case ProveError::InvalidOptions: return "invalid proof options";
    case ProveError::BadConstraintSystem: return "constraint system out of range";
    case ProveError::DegreeTooHigh: return "constraint degree too high for the blowup factor";
    case ProveError::UnsupportedFriShape: return "folding factor does not fit the trace length";
    case ProveError::ConstraintsNotSatisfied: return "trace does not satisfy the constraints at their declared degrees";
  }
  return "prover error";
}

namespace {

// Calls f on half-open ranges that together cover 0 to n. Calls may run at once, so f must write
// only to slots of its own range.
template <class F>
void par_chunks(size_t n, size_t grain, F&& f) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain), [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
}

// Points x_i = offset * omega^i for i in [begin, end).
void domain_points(const Plan& p, size_t begin, size_t end, Felt* out) {
  // Starting from omega^begin lets a chunk run without the points before it.
  Felt x = p.offset * p.omega.pow(begin);
  for (size_t i = begin; i < end; ++i) {
    out[i - begin] = x;
    x = x * p.omega;
  }
}

template <class E>
vesk_core::Result<Proof, ProveError> prove_impl(const Air& air, const TraceTable& trace, const ProofOptions& opts,
                                                 const Plan& p) {
  const size_t n = p.n, w = p.width, L = p.lde, B = p.blowup, k = p.segments;

  Proof proof;
  proof.main_width = static_cast<uint8_t>(w);
  proof.log_trace_length = static_cast<uint8_t>(p.log_n);
  proof.metadata = air.trace_info().metadata;
  proof.modulus = goldilocks_modulus_bytes();
  proof.options = opts;
  const auto pub = air.public_inputs();
  // The seed reads the header out of proof, so the fields above must be set before this line.
  PublicCoin coin(transcript_material(proof, pub));

  // 1. Trace polynomials and their low-degree extension (row-major).
  std::vector<std::vector<Felt>> tcoef(w);
  std::vector<Felt> lde(L * w);
  par_chunks(w, 1, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      std::vector<Felt> col(n);
      for (size_t r = 0; r < n; ++r) col[r] = trace.at(r, c);
      intt<Felt>(col);
      auto ev = coset_evaluate<Felt>(col, p.offset, B);
      // Columns run in parallel but write different slots, as c is unique to a column. Row-major
      // order lets one Merkle leaf cover a whole row.
      for (size_t i = 0; i < L; ++i) lde[i * w + c] = ev[i];
      tcoef[c] = std::move(col);
    }
  });
  MerkleTree trace_tree = commit_rows<Felt>(lde, w);
  // The coefficients below must depend on the committed trace, so the root goes in before they are
  // drawn.
  coin.reseed(trace_tree.root());

  std::vector<E> alpha(p.num_constraints), beta(p.num_assertions);
  for (auto& a : alpha) a = coin.draw<E>();
  for (auto& b : beta) b = coin.draw<E>();

  // 2. Composition over the LDE domain.
  const auto pcoef = periodic_coefficients(p.periodic);
  std::vector<std::vector<Felt>> pevals(pcoef.size());
  for (size_t c = 0; c < pcoef.size(); ++c) {
    const size_t cyc = pcoef[c].size();
    // A periodic column is a polynomial in y = x^(n / cyc), so the offset is raised to the same
    // power and cyc * B values suffice. With n = 8 and cyc = 2 the offset is taken to the 4th
    // power and the values repeat every 2B rows.
    pevals[c] = coset_evaluate<Felt>(pcoef[c], p.offset.pow(n / cyc), B);
  }
  // 1 / (x^n - 1): x^n takes B values on the domain.
  std::vector<Felt> inv_vanish(B);
  {
    const Felt on = p.offset.pow(n), wb = p.omega.pow(n);
    Felt s = Felt::one();
    for (size_t t = 0; t < B; ++t) {
      // Entry t serves the rows i with i % B = t, because omega^n has order B. None is zero, as
      // the offset keeps the domain apart from the n-th roots of unity, so the batch inversion is
      // defined.
      inv_vanish[t] = on * s - Felt::one();
      s = s * wb;
    }
    batch_inverse<Felt>(inv_vanish);
  }
  std::vector<Felt> exempt_roots;
  // The last steps are exempt from the transition constraints. With n = 8 and one exemption that
  // is step 7, whose next row would wrap to step 0.
  for (size_t s = n - p.exemptions; s < n; ++s) exempt_roots.push_back(p.g.pow(s));
  std::vector<Felt> exempt_poly = poly_from_roots(exempt_roots);
  exempt_poly.resize(L);
  {
    // Evaluate on the coset: scale coefficients by offset^i then NTT of size L.
    Felt s = Felt::one();
    for (auto& c : exempt_poly) {
      c = c * s;
      s = s * p.offset;
    }
    ntt<Felt>(exempt_poly);
  }
  // Assertions grouped by step.
  std::map<size_t, std::vector<size_t>> by_step;
  // Assertions on the same step share a denominator, so grouping them saves inversions. The map's
  // fixed order also lets g index inv_den in step with the loop further down.
  for (size_t j = 0; j < p.num_assertions; ++j) by_step[p.assertions[j].step].push_back(j);

  std::vector<E> comp(L);
  const size_t nc = p.num_constraints;
  par_chunks(L, 256, [&](size_t b, size_t e) {
    const size_t m = e - b;
    std::vector<Felt> xs(m);
    domain_points(p, b, e, xs.data());
    std::vector<Felt> per(pevals.size()), out(nc);
    std::vector<std::vector<Felt>> inv_den;
    std::vector<Felt> steps;
    for (const auto& [step, _] : by_step) {
      std::vector<Felt> d(m);
      const Felt gs = p.g.pow(step);
      for (size_t i = 0; i < m; ++i) d[i] = xs[i] - gs;
      batch_inverse<Felt>(d);
      inv_den.push_back(std::move(d));
    }
    for (size_t i = b; i < e; ++i) {
      for (size_t c = 0; c < pevals.size(); ++c) per[c] = pevals[c][i % pevals[c].size()];
      // omega^B equals g, so the next trace row lies B positions ahead, wrapping at the end. With
      // L = 32 and B = 4, row 30 is paired with row 2.
      std::span<const Felt> cur(&lde[i * w], w), nxt(&lde[((i + B) % L) * w], w);
      air.evaluate(cur, nxt, std::span<const Felt>(per), std::span<Felt>(out));
      E acc = E::zero();
      for (size_t j = 0; j < nc; ++j) acc += alpha[j] * out[j];
      // Dividing by x^n - 1 and multiplying by the exemption polynomial leaves a divisor that
      // vanishes only on the enforced steps.
      acc = acc * (exempt_poly[i] * inv_vanish[i % B]);
      size_t g = 0;
      for (const auto& [step, idx] : by_step) {
        E s = E::zero();
        for (size_t j : idx) s += beta[j] * (cur[p.assertions[j].column] - p.assertions[j].value);
        acc += s * inv_den[g][i - b];
        ++g;
      }
      comp[i] = acc;
    }
  });

  // 3. Split into segments of degree < n.
  coset_interpolate<E>(comp, p.offset);
  // A broken constraint leaves a quotient that is not a low-degree polynomial, which shows as
  // nonzero coefficients beyond the k segments.
  for (size_t i = k * n; i < L && !force_unsatisfied(); ++i)
    if (!comp[i].is_zero()) return Err(ProveError::ConstraintsNotSatisfied);
  std::vector<std::vector<E>> seg_coef(k);
  std::vector<E> comp_rows(L * k);
  par_chunks(k, 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      // Segment j takes coefficients j * n up to (j + 1) * n; with n = 8, segment 1 holds 8 to 15.
      seg_coef[j].assign(comp.begin() + static_cast<std::ptrdiff_t>(j * n), comp.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
      auto ev = coset_evaluate<E>(seg_coef[j], p.offset, B);
      for (size_t i = 0; i < L; ++i) comp_rows[i * k + j] = ev[i];
    }
  });
  MerkleTree comp_tree = commit_rows<E>(comp_rows, k);
  coin.reseed(comp_tree.root());

  // 4. Out-of-domain frame.
  const E z = draw_ood_point<E>(coin, p);
  const E gz = z * p.g;
  std::vector<E> ood_t(2 * w), ood_h(k);
  par_chunks(w, 4, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      ood_t[c] = eval_poly<Felt, E>(tcoef[c], z);
      // The second half of the frame holds the columns at gz, the next-row counterpart of z.
      ood_t[w + c] = eval_poly<Felt, E>(tcoef[c], gz);
    }
  });
  for (size_t j = 0; j < k; ++j) ood_h[j] = eval_poly<E, E>(seg_coef[j], z);
  append_elems<E>(proof.ood_trace, ood_t);
  append_elems<E>(proof.ood_constraints, ood_h);
  {
    // Both parts are absorbed in a single reseed; two calls would give a different transcript.
    Bytes frame = proof.ood_trace;
    frame.insert(frame.end(), proof.ood_constraints.begin(), proof.ood_constraints.end());
    coin.reseed(frame);
  }

  // 5. DEEP composition over the LDE domain.
  std::vector<E> gam(w), gam2(w), del(k);
  for (auto& x : gam) x = coin.draw<E>();
  for (auto& x : gam2) x = coin.draw<E>();
  for (auto& x : del) x = coin.draw<E>();
  // These sums at z and gz do not depend on the row, so they are computed once outside the loop.
  E s1 = E::zero(), s2 = E::zero(), s3 = E::zero();
  for (size_t c = 0; c < w; ++c) {
    s1 += gam[c] * ood_t[c];
    s2 += gam2[c] * ood_t[w + c];
  }
  for (size_t j = 0; j < k; ++j) s3 += del[j] * ood_h[j];
  std::vector<E> deep(L);
  par_chunks(L, 512, [&](size_t b, size_t e) {
    const size_t m = e - b;
    std::vector<Felt> xs(m);
    domain_points(p, b, e, xs.data());
    std::vector<E> dz(m), dgz(m);
    for (size_t i = 0; i < m; ++i) {
      // Neither difference can be zero: draw_ood_point rejects a z in the LDE coset, and
      // multiplying by g, a power of omega, cannot move a point into it.
      dz[i] = E::from_base(xs[i]) - z;
      dgz[i] = E::from_base(xs[i]) - gz;
    }
    batch_inverse<E>(dz);
    batch_inverse<E>(dgz);
    for (size_t i = b; i < e; ++i) {
      E a = E::zero(), bb = E::zero(), c = E::zero();
      const Felt* row = &lde[i * w];
      for (size_t col = 0; col < w; ++col) {
        a += gam[col] * row[col];
        bb += gam2[col] * row[col];
      }
      for (size_t j = 0; j < k; ++j) c += del[j] * comp_rows[i * k + j];
      // The numerators vanish at z and gz when the opened values are right, so the quotients are
      // polynomials again and the FRI degree bound holds.
      deep[i] = (a - s1 + c - s3) * dz[i - b] + (bb - s2) * dgz[i - b];
    }
  });

  // 6. FRI commit phase.
  const size_t f = p.folding;
  const auto inv_roots = inverse_roots(f);
  std::vector<MerkleTree> fri_trees;
  std::vector<std::vector<E>> fri_rows;  // per layer: leaves x f values
  std::vector<E> layer = std::move(deep);
  Felt off = p.offset, om = p.omega;
  for (size_t li = 0; li < p.folds; ++li) {
    const size_t Li = layer.size(), leaves = Li / f;
    std::vector<E> rows(Li);
    // Leaf t gathers the f points that share the same f-th power, spaced leaves apart. With 32
    // values and f = 4, leaf 3 holds positions 3, 11, 19 and 27, so one opening is enough to check
    // a fold.
    for (size_t t = 0; t < leaves; ++t)
      for (size_t j = 0; j < f; ++j) rows[t * f + j] = layer[t + j * leaves];
    fri_trees.push_back(commit_rows<E>(rows, f));
    coin.reseed(fri_trees.back().root());
    const E bt = coin.draw<E>();
    std::vector<E> next(leaves);
    const Felt off_inv = off.inverse(), om_inv = om.inverse();
    par_chunks(leaves, 256, [&](size_t b, size_t e) {
      // Inverse of the first point of leaf b, stepped by om_inv so no inversion is needed per
      // leaf.
      Felt xi = off_inv * om_inv.pow(b);
      for (size_t t = b; t < e; ++t) {
        next[t] = fold_leaf<E>(&rows[t * f], f, inv_roots, xi, bt);
        xi = xi * om_inv;
      }
    });
    fri_rows.push_back(std::move(rows));
    layer = std::move(next);
    // Folding maps x to x^f, so the next domain has both offset and generator raised to f.
    off = off.pow(f);
    om = om.pow(f);
  }
  coset_interpolate<E>(layer, off);
  // The last layer has remainder_len * blowup values, and a polynomial within the bound leaves the
  // upper coefficients zero.
  for (size_t i = p.remainder_len; i < layer.size(); ++i)
    if (!layer[i].is_zero()) return Err(ProveError::ConstraintsNotSatisfied);
  layer.resize(p.remainder_len);
  append_elems<E>(proof.fri_remainder, layer);
  coin.reseed(proof.fri_remainder);

  // 7. Grinding and queries.
  proof.pow_nonce = coin.grind(opts.grinding_bits);
  {
    uint8_t nb[8];
    vesk_core::store_le64(nb, proof.pow_nonce);
    coin.reseed(vesk_core::ByteSpan(nb, 8));
  }
  // The positions go to prove_batch as they are, so they must be ascending and distinct.
  const auto positions = coin.draw_positions(opts.num_queries, L);
  proof.num_unique_queries = static_cast<uint8_t>(positions.size());

  QuerySet tq;
  for (size_t pos : positions) append_elems<Felt>(tq.values, std::span<const Felt>(&lde[pos * w], w));
  tq.paths = digests_to_bytes(trace_tree.prove_batch(positions));
  proof.trace_queries.push_back(std::move(tq));
  for (size_t pos : positions) append_elems<E>(proof.constraint_queries.values, std::span<const E>(&comp_rows[pos * k], k));
  proof.constraint_queries.paths = digests_to_bytes(comp_tree.prove_batch(positions));

  std::vector<size_t> cur = positions;
  for (size_t li = 0; li < p.folds; ++li) {
    const size_t leaves = fri_trees[li].num_leaves();
    std::vector<size_t> idx;
    // Position q lies in leaf q % leaves, and that leaf index is its position in the next layer.
    // With 8 leaves, 3, 11 and 20 become 3, 3 and 4, hence the sort and removal of repeats before
    // prove_batch.
    for (size_t q : cur) idx.push_back(q % leaves);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    QuerySet ls;
    for (size_t t : idx) append_elems<E>(ls.values, std::span<const E>(&fri_rows[li][t * f], f));
    ls.paths = digests_to_bytes(fri_trees[li].prove_batch(idx));
    proof.fri_layers.push_back(std::move(ls));
    cur = std::move(idx);
  }
  // Order is trace root, composition root, then the FRI roots by layer.
  proof.commitments = digests_to_bytes(std::vector<Digest>{trace_tree.root(), comp_tree.root()});
  for (const auto& t : fri_trees) proof.commitments.insert(proof.commitments.end(), t.root().begin(), t.root().end());
  proof.fri_partitions = 1;
  // The query openings above still read lde, so the wipe has to come after them.
  vesk_core::secure_wipe(lde.data(), lde.size() * sizeof(Felt));
  for (auto& c : tcoef) vesk_core::secure_wipe(c.data(), c.size() * sizeof(Felt));
  return proof;
}

}  // namespace

vesk_core::Result<Proof, ProveError> prove(const Air& air, const TraceTable& trace, const ProofOptions& options) {
  Plan p;
  if (trace.width() != air.trace_info().width || trace.length() != air.trace_info().length)
    return Err(ProveError::BadTraceShape);
  // An empty result means success, and p is complete only then.
  if (auto e = make_plan(air, options, p)) {
    switch (*e) {
      case PlanError::BadShape: return Err(ProveError::BadTraceShape);
      case PlanError::BadOptions: return Err(ProveError::InvalidOptions);
      case PlanError::BadSystem: return Err(ProveError::BadConstraintSystem);
      case PlanError::DegreeTooHigh: return Err(ProveError::DegreeTooHigh);
      case PlanError::FriShape: return Err(ProveError::UnsupportedFriShape);
    }
  }
  // A trace that breaks the constraints would give a proof no verifier accepts; refuse it
  // here (cheap next to the composition, which evaluates the constraints blowup times more).
  if (!force_unsatisfied() && !check_trace(air, trace).empty()) return Err(ProveError::ConstraintsNotSatisfied);
  // The extension sets the type of the challenges and of values derived from them; the trace
  // itself stays in the base field.
  switch (options.extension) {
    case FieldExtension::None: return prove_impl<Felt>(air, trace, options, p);
    case FieldExtension::Quadratic: return prove_impl<Ext2>(air, trace, options, p);
    case FieldExtension::Cubic: return prove_impl<Ext3>(air, trace, options, p);
  }
  return Err(ProveError::InvalidOptions);
}

}  // namespace vesk_stark
