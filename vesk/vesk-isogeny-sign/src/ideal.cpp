#include "vesk_isogeny_sign/ideal.hpp"

namespace vesk_isogeny_sign {

Lattice maximal_order_o0() {
  return *lattice_from({Quat::of(1, 0, 0, 0), Quat::of(0, 1, 0, 0), Quat::of(0, 1, 1, 0, 2),
                        Quat::of(1, 0, 0, 1, 2)});
}

std::optional<Lattice> alternate_order(const Algebra& alg, const mpz_class& q, const mpz_class& r,
                                       const mpz_class& x, const mpz_class& y, const mpz_class& z) {
  const mpz_class& p = alg.p();
  if (q < 3 || z == 0 || mpz_fdiv_ui(q.get_mpz_t(), 4) != 3) return std::nullopt;
  if (x * x + p * y * y != q * z * z) return std::nullopt;
  if ((r * r + p) % q != 0) return std::nullopt;
  Quat w;
  w.c = {0, x, 0, y};
  w.den = z;
  w.normalize();
  const Quat one = Quat::integer(1), j = Quat::of(0, 0, 1, 0);
  const Quat half_1w = alg.scale(alg.add(one, w), 1, 2);
  std::vector<Quat> gens = {one, half_1w, alg.mul(j, half_1w),
                            alg.scale(alg.mul(alg.add(Quat::integer(r), j), w), 1, q)};
  auto l = lattice_from(gens);
  if (!l || !is_order(alg, *l)) return std::nullopt;
  return l;
}

bool is_order(const Algebra& alg, const Lattice& l) {
  if (!lattice_contains(l, Quat::integer(1))) return false;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      if (!lattice_contains(l, alg.mul(l.column(a), l.column(b)))) return false;
  return true;
}

std::optional<LeftIdeal> left_ideal_of(const Algebra& alg, const Lattice& order, const Lattice& l) {
  if (!lattice_includes(order, l)) return std::nullopt;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      if (!lattice_contains(l, alg.mul(order.column(a), l.column(b)))) return std::nullopt;
  auto index = lattice_index(order, l);
  if (!index) return std::nullopt;
  mpz_class root, rem;
  mpz_sqrtrem(root.get_mpz_t(), rem.get_mpz_t(), index->get_mpz_t());
  if (rem != 0) return std::nullopt;
  return LeftIdeal{l, order, root};
}

std::optional<LeftIdeal> left_ideal(const Algebra& alg, const Lattice& order, const Quat& alpha,
                                    const mpz_class& n) {
  std::vector<Quat> gens;
  for (int c = 0; c < 4; ++c) {
    Quat o = order.column(c);
    if (!alpha.is_zero()) gens.push_back(alg.mul(o, alpha));
    if (n != 0) gens.push_back(alg.scale(o, n));
  }
  auto l = lattice_from(gens);
  if (!l) return std::nullopt;
  return left_ideal_of(alg, order, *l);
}

Lattice left_order(const Algebra& alg, const LeftIdeal& i) {
  Lattice l = lattice_mul(alg, i.lattice, lattice_conj(alg, i.lattice));
  return lattice_scale(l, 1, i.norm);
}

Lattice right_order(const Algebra& alg, const LeftIdeal& i) {
  Lattice l = lattice_mul(alg, lattice_conj(alg, i.lattice), i.lattice);
  return lattice_scale(l, 1, i.norm);
}

std::optional<LeftIdeal> ideal_product(const Algebra& alg, const LeftIdeal& i, const LeftIdeal& j) {
  if (!(right_order(alg, i) == j.order)) return std::nullopt;
  Lattice l = lattice_mul(alg, i.lattice, j.lattice);
  return left_ideal_of(alg, i.order, l);
}

std::optional<LeftIdeal> ideal_times(const Algebra& alg, const LeftIdeal& i, const Quat& x) {
  if (x.is_zero()) return std::nullopt;
  std::vector<Quat> gens;
  for (int c = 0; c < 4; ++c) gens.push_back(alg.mul(i.lattice.column(c), x));
  auto l = lattice_from(gens);
  if (!l) return std::nullopt;
  return left_ideal_of(alg, i.order, *l);
}

std::optional<Quat> equivalence(const Algebra& alg, const LeftIdeal& i, const LeftIdeal& j,
                                long max_nodes) {
  if (!(i.order == j.order)) return std::nullopt;
  Lattice c = lattice_mul(alg, lattice_conj(alg, i.lattice), j.lattice);
  auto f = reduce(alg, c);
  if (!f) return std::nullopt;
  const mpz_class target = i.norm * j.norm;
  std::optional<Quat> found;
  enumerate(
      *f, mpq_class(target),
      [&](const Quat& x, const mpq_class& n) {
        if (n != target) return false;
        found = x;
        return true;
      },
      max_nodes);
  if (!found) return std::nullopt;
  // With J = I beta, conj(I) J = N(I) O_R(I) beta: its vectors of the least norm
  // N(I) N(J) are N(I) u beta for units u, and I u beta = J.
  Quat beta = alg.scale(*found, 1, i.norm);
  auto check = ideal_times(alg, i, beta);
  if (!check || !(check->lattice == j.lattice)) return std::nullopt;
  return beta;
}

std::optional<LeftIdeal> connecting_ideal(const Algebra& alg, const Lattice& o1, const Lattice& o2) {
  Lattice meet = lattice_intersect(o1, o2);
  auto n = lattice_index(o1, meet);
  if (!n) return std::nullopt;
  Lattice l = lattice_scale(lattice_mul(alg, o1, o2), *n);
  return left_ideal_of(alg, o1, l);
}

}  // namespace vesk_isogeny_sign
