/*
 * Checks a STARK proof by replaying the transcript from public inputs and proof bytes, so the
 * challenges come from the coin and not from the proof. verify_bytes() parses and hands over to
 * verify(), which rejects wrong shapes and weak options, builds the Plan and picks the challenge
 * field. verify_impl() then tests the constraint equation at one out-of-domain point, ties the
 * opened rows to that point through DEEP quotients, and follows those values through the FRI folds
 * down to the remainder. Reseeds and draws share one coin, so their order is part of the protocol
 * and must match the prover's.
 */
#include "vesk_stark/verifier.hpp"

#include <algorithm>

#include "stark_internal.hpp"

namespace vesk_stark {

using vesk_core::Err;
using namespace detail;

// There is no default case, so compilers that check enum switches can point out an enumerator
// added without a text. A value outside the enum falls through to the generic message.
const char* describe(VerifyError e) {
  switch (e) {
    case VerifyError::Malformed: return "proof bytes malformed";
    case VerifyError::UnsupportedProof: return "proof uses unsupported features";
    case VerifyError::TraceShapeMismatch: return "proof trace shape does not match the constraint system";
    case VerifyError::InsufficientSecurity: return "proof options give insufficient conjectured security";
    case VerifyError::UnsupportedShape: return "proof options do not fit the trace";
    case VerifyError::BadConstraintSystem: return "constraint system out of range";
    case VerifyError::SectionSize: return "proof section has the wrong size";
    case VerifyError::NonCanonicalElement: return "proof holds a non-canonical field element";
    case VerifyError::QueryCountMismatch: return "proof query count mismatch";
    case VerifyError::GrindingFailed: return "proof-of-work nonce invalid";
    case VerifyError::TraceCommitment: return "trace openings do not match the commitment";
    case VerifyError::ConstraintCommitment: return "constraint openings do not match the commitment";
    case VerifyError::OodMismatch: return "constraint evaluations disagree at the out-of-domain point";
    case VerifyError::FriCommitment: return "FRI openings do not match the commitment";
    case VerifyError::FriMismatch: return "FRI layer values are inconsistent";
    case VerifyError::FriRemainderMismatch: return "FRI remainder is inconsistent";
  }
  return "verification failed";
}

namespace {

using VResult = vesk_core::Result<void, VerifyError>;

// Call it after the status has been found to differ from Ok: anything other than Size, Ok
// included, maps to NonCanonicalElement.
template <class E>
VerifyError read_fail(ReadStatus s) {
  return s == ReadStatus::Size ? VerifyError::SectionSize : VerifyError::NonCanonicalElement;
}

// Expects verify() to have accepted the header and make_plan() to have filled p. E is the field of
// challenges and composition values; trace cells stay in Felt.
template <class E>
VResult verify_impl(const Air& air, const Proof& proof, const Plan& p) {
  const size_t n = p.n, w = p.width, L = p.lde, k = p.segments, f = p.folding;
  std::vector<Digest> roots;
  // Root order is fixed: trace at 0, composition at 1, then one per FRI fold from 2 on. The count
  // check makes the later roots[2 + li] accesses valid.
  if (!bytes_to_digests(proof.commitments, roots) || roots.size() != 2 + p.folds) return Err(VerifyError::SectionSize);
  if (proof.fri_layers.size() != p.folds || proof.trace_queries.size() != 1) return Err(VerifyError::SectionSize);

  const auto pub = air.public_inputs();
  PublicCoin coin(transcript_material(proof, pub));
  coin.reseed(roots[0]);
  std::vector<E> alpha(p.num_constraints), beta(p.num_assertions);
  // Transition coefficients are drawn before assertion coefficients, and both before the
  // composition root is absorbed. Swapping the two loops would change every later challenge.
  for (auto& a : alpha) a = coin.draw<E>();
  for (auto& b : beta) b = coin.draw<E>();
  coin.reseed(roots[1]);
  const E z = draw_ood_point<E>(coin, p);
  const E gz = z * p.g;

  std::vector<E> ood_t, ood_h;
  // Holds two rows of w values: the columns at z first, then the columns at z * g, the next row.
  if (auto s = read_elems<E>(proof.ood_trace, 2 * w, ood_t); s != ReadStatus::Ok) return Err(read_fail<E>(s));
  if (!proof.ood_aux_trace.empty()) return Err(VerifyError::SectionSize);
  if (auto s = read_elems<E>(proof.ood_constraints, k, ood_h); s != ReadStatus::Ok) return Err(read_fail<E>(s));

  // Composition at z from the frame.
  {
    const auto pcoef = periodic_coefficients(p.periodic);
    std::vector<E> per(pcoef.size());
    // A periodic column with cycle m is a polynomial of m coefficients in x^(n/m). With n = 64 and
    // a cycle of 8 it is evaluated at z^8.
    for (size_t c = 0; c < pcoef.size(); ++c) per[c] = eval_poly<Felt, E>(pcoef[c], z.pow(n / pcoef[c].size()));
    std::vector<E> out(p.num_constraints);
    air.evaluate(std::span<const E>(ood_t.data(), w), std::span<const E>(ood_t.data() + w, w), std::span<const E>(per),
                 std::span<E>(out));
    E acc = E::zero();
    for (size_t i = 0; i < out.size(); ++i) acc += alpha[i] * out[i];
    E ex = E::one();
    Felt gs = p.g.pow(n - p.exemptions);
    // Multiplies by a factor for every exempt row at the end, which cancels that row from the
    // divisor x^n - 1. With n = 64 and one exemption the loop runs once, for s = 63, giving z -
    // g^63.
    for (size_t s = n - p.exemptions; s < n; ++s) {
      ex *= (z - gs);
      gs = gs * p.g;
    }
    acc = acc * ex * (z.pow(n) - Felt::one()).inverse();
    // An assertion holds on a single row, so its quotient divides by z - g^step alone and needs no
    // exemption factor.
    for (size_t j = 0; j < p.num_assertions; ++j) {
      const auto& a = p.assertions[j];
      acc += beta[j] * (ood_t[a.column] - a.value) * (z - p.g.pow(a.step)).inverse();
    }
    E h = E::zero();
    const E zn = z.pow(n);
    // Horner's rule joins the composition segments as the sum of ood_h[j] * z^(n*j). With k = 2
    // this is ood_h[0] + z^n * ood_h[1].
    for (size_t j = k; j-- > 0;) h = h * zn + ood_h[j];
    if (!(h == acc)) return Err(VerifyError::OodMismatch);
  }
  {
    // Both frame parts go in as one byte string, in one reseed. They must be absorbed before the
    // DEEP coefficients are drawn, or the claimed values could be chosen to suit those
    // coefficients.
    Bytes frame = proof.ood_trace;
    frame.insert(frame.end(), proof.ood_constraints.begin(), proof.ood_constraints.end());
    coin.reseed(frame);
  }
  std::vector<E> gam(w), gam2(w), del(k);
  for (auto& x : gam) x = coin.draw<E>();
  for (auto& x : gam2) x = coin.draw<E>();
  for (auto& x : del) x = coin.draw<E>();

  std::vector<E> betas(p.folds);
  // Every folding challenge is drawn after the root of the layer it folds, so that layer is fixed
  // before its challenge is known.
  for (size_t li = 0; li < p.folds; ++li) {
    coin.reseed(roots[2 + li]);
    betas[li] = coin.draw<E>();
  }
  std::vector<E> remainder;
  if (auto s = read_elems<E>(proof.fri_remainder, p.remainder_len, remainder); s != ReadStatus::Ok)
    return Err(read_fail<E>(s));
  coin.reseed(proof.fri_remainder);

  // The nonce is tested against the coin state before it is absorbed. The query positions are
  // drawn afterwards and therefore depend on it.
  if (!coin.grinding_ok(proof.pow_nonce, proof.options.grinding_bits)) return Err(VerifyError::GrindingFailed);
  {
    uint8_t nb[8];
    vesk_core::store_le64(nb, proof.pow_nonce);
    coin.reseed(vesk_core::ByteSpan(nb, 8));
  }
  const auto positions = coin.draw_positions(proof.options.num_queries, L);
  // From here q, the number of positions really drawn, sizes the openings, not num_queries from
  // the options.
  if (positions.size() != proof.num_unique_queries) return Err(VerifyError::QueryCountMismatch);
  const size_t q = positions.size();

  // Trace and composition openings.
  std::vector<Felt> tvals;
  // Exact size and canonical form are checked before hashing, so a bad encoding is reported as
  // such and not as a commitment mismatch.
  if (auto s = read_elems<Felt>(proof.trace_queries[0].values, q * w, tvals); s != ReadStatus::Ok)
    return Err(read_fail<Felt>(s));
  std::vector<E> cvals;
  if (auto s = read_elems<E>(proof.constraint_queries.values, q * k, cvals); s != ReadStatus::Ok)
    return Err(read_fail<E>(s));
  std::vector<Digest> nodes, leaves(q);
  if (!bytes_to_digests(proof.trace_queries[0].paths, nodes)) return Err(VerifyError::SectionSize);
  for (size_t i = 0; i < q; ++i) leaves[i] = hash_row(&tvals[i * w], w);
  if (!MerkleTree::verify_batch(roots[0], L, positions, leaves, nodes)) return Err(VerifyError::TraceCommitment);
  if (!bytes_to_digests(proof.constraint_queries.paths, nodes)) return Err(VerifyError::SectionSize);
  for (size_t i = 0; i < q; ++i) leaves[i] = hash_row_of<E>(std::span<const E>(&cvals[i * k], k));
  if (!MerkleTree::verify_batch(roots[1], L, positions, leaves, nodes)) return Err(VerifyError::ConstraintCommitment);

  // DEEP values at the query positions.
  E s1 = E::zero(), s2 = E::zero(), s3 = E::zero();
  // These sums over the claimed values do not depend on the query point, so they are computed once
  // and reused for all q positions.
  for (size_t c = 0; c < w; ++c) {
    s1 += gam[c] * ood_t[c];
    s2 += gam2[c] * ood_t[w + c];
  }
  for (size_t j = 0; j < k; ++j) s3 += del[j] * ood_h[j];
  std::vector<Felt> xs(q);
  for (size_t i = 0; i < q; ++i) xs[i] = p.offset * p.omega.pow(positions[i]);
  std::vector<E> dz(q), dgz(q), expected(q);
  for (size_t i = 0; i < q; ++i) {
    dz[i] = E::from_base(xs[i]) - z;
    dgz[i] = E::from_base(xs[i]) - gz;
  }
  batch_inverse<E>(dz);
  batch_inverse<E>(dgz);
  for (size_t i = 0; i < q; ++i) {
    E a = E::zero(), b = E::zero(), c = E::zero();
    for (size_t col = 0; col < w; ++col) {
      a += gam[col] * tvals[i * w + col];
      b += gam2[col] * tvals[i * w + col];
    }
    for (size_t j = 0; j < k; ++j) c += del[j] * cvals[i * k + j];
    // Trace and composition differences at z share the divisor x - z, while the next-row part uses
    // x - gz. If a claimed value were wrong, its quotient would not be a low-degree polynomial,
    // which the FRI layers below test.
    expected[i] = (a - s1 + c - s3) * dz[i] + (b - s2) * dgz[i];
  }

  // FRI layers.
  const auto inv_roots = inverse_roots(f);
  std::vector<size_t> cur = positions;
  Felt off = p.offset, om = p.omega;
  size_t Li = L;
  for (size_t li = 0; li < p.folds; ++li) {
    // A leaf holds the f points whose positions agree modulo nleaves. With Li = 512 and f = 8
    // there are 64 leaves: positions 5, 69 and 130 reduce to 5, 5 and 2, so idx becomes {2, 5} and
    // two leaves are opened.
    const size_t nleaves = Li / f;
    std::vector<size_t> idx;
    for (size_t x : cur) idx.push_back(x % nleaves);
    std::sort(idx.begin(), idx.end());
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    std::vector<E> vals;
    if (auto s = read_elems<E>(proof.fri_layers[li].values, idx.size() * f, vals); s != ReadStatus::Ok)
      return Err(read_fail<E>(s));
    for (size_t i = 0; i < cur.size(); ++i) {
      const size_t leaf = static_cast<size_t>(std::lower_bound(idx.begin(), idx.end(), cur[i] % nleaves) - idx.begin());
      // Picks the slot inside the leaf. In the same example position 69 lies in the second opened
      // leaf at slot 69 / 64 = 1, so vals[9] must equal its expected value. This links the layer
      // to the one before it, or to the DEEP values when li is 0.
      if (!(vals[leaf * f + cur[i] / nleaves] == expected[i])) return Err(VerifyError::FriMismatch);
    }
    std::vector<Digest> lh(idx.size());
    for (size_t t = 0; t < idx.size(); ++t) lh[t] = hash_row_of<E>(std::span<const E>(&vals[t * f], f));
    if (!bytes_to_digests(proof.fri_layers[li].paths, nodes)) return Err(VerifyError::SectionSize);
    if (!MerkleTree::verify_batch(roots[2 + li], nleaves, idx, lh, nodes)) return Err(VerifyError::FriCommitment);
    std::vector<E> next(idx.size());
    const Felt off_inv = off.inverse(), om_inv = om.inverse();
    // The leaf's points are x = off * om^idx times the f-th roots of unity, and fold_leaf() takes
    // the inverse of x. Its result is the next layer's value at x^f.
    for (size_t t = 0; t < idx.size(); ++t)
      next[t] = fold_leaf<E>(&vals[t * f], f, inv_roots, off_inv * om_inv.pow(idx[t]), betas[li]);
    cur = std::move(idx);
    expected = std::move(next);
    // The next domain consists of f-th powers, so offset and generator are both raised to f.
    // Position idx[t] then denotes x^f there, and cur, expected and the domain have to advance
    // together.
    off = off.pow(f);
    om = om.pow(f);
    Li = nleaves;
  }
  // The remainder has exactly remainder_len coefficients, which bounds its degree. With no folds,
  // this loop compares it directly with the DEEP values.
  for (size_t i = 0; i < cur.size(); ++i) {
    const Felt x = off * om.pow(cur[i]);
    if (!(eval_poly<E, E>(remainder, E::from_base(x)) == expected[i])) return Err(VerifyError::FriRemainderMismatch);
  }
  return {};
}

}  // namespace

// Passing min_security_bits = 0 switches off the security floor but none of the other checks.
VResult verify(const Air& air, const Proof& proof, unsigned min_security_bits) {
  // Shape checks first: nothing cryptographic runs on a proof of the wrong shape.
  if (proof.aux_width != 0 || proof.aux_rands != 0 || proof.trailing_flag != 0 || proof.fri_partitions != 1)
    return Err(VerifyError::UnsupportedProof);
  if (proof.modulus != goldilocks_modulus_bytes()) return Err(VerifyError::UnsupportedProof);
  // Short-circuit order matters: a log length of 64 or more is refused before declared_length()
  // runs, since such a row count does not fit in 64 bits.
  if (proof.log_trace_length >= 64 || proof.declared_width() != air.trace_info().width ||
      proof.declared_length() != air.trace_info().length)
    return Err(VerifyError::TraceShapeMismatch);
  if (!options_valid(proof.options)) return Err(VerifyError::UnsupportedShape);
  if (conjectured_security_bits(proof.options, proof.declared_length()) < min_security_bits)
    return Err(VerifyError::InsufficientSecurity);
  Plan p;
  // A set result is an error; p is used only when make_plan() returns none.
  if (auto e = make_plan(air, proof.options, p)) {
    if (*e == PlanError::BadSystem) return Err(VerifyError::BadConstraintSystem);
    if (*e == PlanError::BadShape) return Err(VerifyError::TraceShapeMismatch);
    return Err(VerifyError::UnsupportedShape);
  }
  // The coin, Merkle and FRI steps are the same for the three fields. Only the type of challenges
  // and composition values changes.
  switch (proof.options.extension) {
    case FieldExtension::None: return verify_impl<Felt>(air, proof, p);
    case FieldExtension::Quadratic: return verify_impl<Ext2>(air, proof, p);
    case FieldExtension::Cubic: return verify_impl<Ext3>(air, proof, p);
  }
  return Err(VerifyError::UnsupportedShape);
}

VResult verify_bytes(const Air& air, vesk_core::ByteSpan bytes, unsigned min_security_bits) {
  auto parsed = parse_proof(bytes);
  if (!parsed) return Err(VerifyError::Malformed);
  return verify(air, *parsed, min_security_bits);
}

}  // namespace vesk_stark
