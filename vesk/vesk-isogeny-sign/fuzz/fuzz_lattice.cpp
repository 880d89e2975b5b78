// Lattices and ideals from arbitrary bytes: every routine returns (a value or a
// refusal) within its budget, and what it returns keeps the invariants that the
// signer relies on. Any violation aborts.
#include <cstdlib>

#include "vesk_isogeny_sign/norm_equation.hpp"

using namespace vesk_isogeny_sign;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // A signed integer of 0..(8 * 15) bits, length from the first byte.
  mpz_class integer() {
    uint8_t head = byte();
    int len = head & 15;
    mpz_class v = 0;
    for (int n = 0; n < len; ++n) v = (v << 8) + byte();
    return (head & 16) ? mpz_class(-v) : v;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_hnf(const Lattice& l) {
  check(l.den > 0);
  for (int r = 0; r < 4; ++r) {
    check(l.basis[r][r] > 0);
    for (int c = 0; c < 4; ++c) {
      if (c < r) check(l.basis[r][c] == 0);
      if (c > r) check(l.basis[r][c] >= 0 && l.basis[r][c] < l.basis[r][r]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const bool small = in.byte() & 1;
  Algebra alg(small ? mpz_class(103) : level5_prime());
  std::vector<Coords> gens(4 + in.byte() % 4);
  for (auto& g : gens)
    for (auto& x : g) x = in.integer();
  mpz_class den = in.integer();
  auto l = lattice_from(gens, den);
  if (!l) return 0;
  check_hnf(*l);
  std::vector<Quat> cols;
  for (int c = 0; c < 4; ++c) cols.push_back(l->column(c));
  check(lattice_from(cols) == l);
  Lattice z = *lattice_from(std::vector<Coords>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, 1);
  Lattice s = lattice_sum(*l, z), m = lattice_intersect(*l, z);
  check_hnf(s);
  check_hnf(m);
  check(lattice_includes(s, *l) && lattice_includes(*l, m) && lattice_includes(z, m));
  check(lattice_index(s, z) == lattice_index(*l, m));
  if (auto f = reduce(alg, *l, 5000)) {
    check(is_lll_reduced(*f));
    long seen = 0;
    mpq_class bound = alg.norm(f->basis[0]) * 2;
    enumerate(*f, bound, [&](const Quat& x, const mpq_class& n) {
      check(n <= bound && n == alg.norm(x) && lattice_contains(*l, x));
      return ++seen > 200;
    }, 20000);
  }
  // A left ideal of O0 from the first generator and an integer.
  Lattice o0 = maximal_order_o0();
  Quat alpha;
  alpha.c = gens[0];
  mpz_class n = abs(in.integer());
  if (auto i = left_ideal(alg, o0, alpha, n)) {
    check(*lattice_index(o0, i->lattice) == i->norm * i->norm);
    check(left_order(alg, *i) == o0);
    Lattice r = right_order(alg, *i);
    check(is_order(alg, r));
    if (i->norm > 0 && i->norm < (mpz_class(1) << 64)) {
      if (auto j = prime_norm_equivalent(alg, *i, 2000)) check(equivalence(alg, *i, j->first, 20000).has_value());
    }
  }
  return 0;
}
