#include "vesk_isogeny_sign/reduction.hpp"

namespace vesk_isogeny_sign {

namespace {

struct Gso {
  std::array<std::array<mpq_class, 4>, 4> mu;
  std::array<mpq_class, 4> b;
};

Gso gso(const Gram& g) {
  Gso s;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < i; ++j) {
      mpq_class t = g[i][j];
      for (int k = 0; k < j; ++k) t -= s.mu[j][k] * s.mu[i][k] * s.b[k];
      s.mu[i][j] = t / s.b[j];
    }
    mpq_class t = g[i][i];
    for (int k = 0; k < i; ++k) t -= s.mu[i][k] * s.mu[i][k] * s.b[k];
    s.b[i] = t;
  }
  return s;
}

mpz_class round_q(const mpq_class& x) {
  mpq_class h = x + mpq_class(1, 2);
  mpz_class r;
  mpz_fdiv_q(r.get_mpz_t(), h.get_num_mpz_t(), h.get_den_mpz_t());
  return r;
}

const mpq_class kDelta(99, 100);

// b_k -= q b_j, keeping the Gram matrix in step.
void sub_multiple(NormForm& f, int k, int j, const mpz_class& q) {
  Gram& g = f.gram;
  mpz_class kk = g[k][k] - 2 * q * g[k][j] + q * q * g[j][j];
  for (int l = 0; l < 4; ++l) {
    if (l == k) continue;
    g[k][l] -= q * g[j][l];
    g[l][k] = g[k][l];
  }
  g[k][k] = kk;
  Quat& bk = f.basis[k];
  const Quat& bj = f.basis[j];
  mpz_class l;
  mpz_lcm(l.get_mpz_t(), bk.den.get_mpz_t(), bj.den.get_mpz_t());
  mpz_class fk = l / bk.den, fj = l / bj.den;
  for (int n = 0; n < 4; ++n) bk.c[n] = bk.c[n] * fk - q * bj.c[n] * fj;
  bk.den = l;
  bk.normalize();
}

void swap_vectors(NormForm& f, int k) {
  std::swap(f.basis[k], f.basis[k - 1]);
  std::swap(f.gram[k], f.gram[k - 1]);
  for (auto& row : f.gram) std::swap(row[k], row[k - 1]);
}

// The Gram-Schmidt data after b_k and b_{k-1} trade places (no recomputation).
void swap_gso(Gso& s, int k) {
  const mpq_class m = s.mu[k][k - 1];
  const mpq_class b = s.b[k] + m * m * s.b[k - 1];
  s.mu[k][k - 1] = m * s.b[k - 1] / b;
  s.b[k] = s.b[k - 1] * s.b[k] / b;
  s.b[k - 1] = b;
  for (int j = 0; j < k - 1; ++j) std::swap(s.mu[k - 1][j], s.mu[k][j]);
  for (int i = k + 1; i < 4; ++i) {
    mpq_class t = s.mu[i][k];
    s.mu[i][k] = s.mu[i][k - 1] - m * t;
    s.mu[i][k - 1] = t + s.mu[k][k - 1] * s.mu[i][k];
  }
}

}  // namespace

NormForm norm_form(const Algebra& alg, const Lattice& l) {
  NormForm f;
  for (int c = 0; c < 4; ++c) f.basis[c] = l.column(c);
  const mpz_class weight[4] = {1, 1, alg.p(), alg.p()};
  for (int a = 0; a < 4; ++a)
    for (int b = a; b < 4; ++b) {
      mpz_class s = 0;
      for (int r = 0; r < 4; ++r) s += weight[r] * l.basis[r][a] * l.basis[r][b];
      f.gram[a][b] = s;
      f.gram[b][a] = s;
    }
  f.scale = l.den * l.den;
  return f;
}

std::optional<NormForm> lll_reduce(const NormForm& in, long max_swaps) {
  NormForm f = in;
  long swaps = 0;
  int k = 1;
  Gso s = gso(f.gram);
  while (k < 4) {
    // Size reduction leaves the b* unchanged and moves row k of mu by q times row j.
    for (int j = k - 1; j >= 0; --j) {
      mpz_class q = round_q(s.mu[k][j]);
      if (q == 0) continue;
      sub_multiple(f, k, j, q);
      for (int l = 0; l < j; ++l) s.mu[k][l] -= q * s.mu[j][l];
      s.mu[k][j] -= q;
    }
    if (s.b[k] >= (kDelta - s.mu[k][k - 1] * s.mu[k][k - 1]) * s.b[k - 1]) {
      ++k;
    } else {
      if (++swaps > max_swaps) return std::nullopt;
      swap_vectors(f, k);
      swap_gso(s, k);
      k = k > 1 ? k - 1 : 1;
    }
  }
  return f;
}

std::optional<NormForm> reduce(const Algebra& alg, const Lattice& l, long max_swaps) {
  return lll_reduce(norm_form(alg, l), max_swaps);
}

bool is_lll_reduced(const NormForm& f) {
  Gso s = gso(f.gram);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j)
      if (abs(s.mu[i][j]) > mpq_class(1, 2)) return false;
  for (int k = 1; k < 4; ++k)
    if (s.b[k] < (kDelta - s.mu[k][k - 1] * s.mu[k][k - 1]) * s.b[k - 1]) return false;
  return true;
}

EnumOutcome enumerate(const NormForm& f, const mpq_class& bound,
                      const std::function<bool(const Quat&, const mpq_class&)>& visit,
                      long max_nodes) {
  Gso s = gso(f.gram);
  const mpq_class limit = bound * f.scale;  // in units of the integral Gram matrix
  std::array<mpz_class, 4> x;
  long nodes = 0;
  bool stopped = false, spent = false;
  // Depth-first over levels 3..0; rest = what the levels above leave of the bound.
  std::function<void(int, const mpq_class&)> level = [&](int i, const mpq_class& rest) {
    mpq_class c = 0;
    for (int j = i + 1; j < 4; ++j) c -= s.mu[j][i] * x[j];
    mpq_class t = rest / s.b[i];
    mpz_class fl, span;
    mpz_fdiv_q(fl.get_mpz_t(), c.get_num_mpz_t(), c.get_den_mpz_t());
    mpz_fdiv_q(span.get_mpz_t(), t.get_num_mpz_t(), t.get_den_mpz_t());
    span = sqrt(span) + 1;
    for (mpz_class v = fl - span; v <= fl + span + 1; ++v) {
      if (stopped || spent) return;
      if (++nodes > max_nodes) {
        spent = true;
        return;
      }
      mpq_class d = v - c;
      mpq_class used = s.b[i] * d * d;
      if (used > rest) continue;
      x[i] = v;
      if (i > 0) {
        level(i - 1, rest - used);
        continue;
      }
      if (x[0] == 0 && x[1] == 0 && x[2] == 0 && x[3] == 0) continue;
      Quat q;
      mpz_class l = 1;
      for (const auto& b : f.basis) mpz_lcm(l.get_mpz_t(), l.get_mpz_t(), b.den.get_mpz_t());
      for (int n = 0; n < 4; ++n) {
        mpz_class fac = l / f.basis[n].den;
        for (int r = 0; r < 4; ++r) q.c[r] += x[n] * f.basis[n].c[r] * fac;
      }
      q.den = l;
      q.normalize();
      mpq_class value = (limit - (rest - used)) / f.scale;
      value.canonicalize();
      if (visit(q, value)) stopped = true;
    }
  };
  level(3, limit);
  if (stopped) return EnumOutcome::Stopped;
  return spent ? EnumOutcome::BudgetSpent : EnumOutcome::Exhausted;
}

}  // namespace vesk_isogeny_sign
