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

const mpq_class kDelta(99, 100);

// LLL's state in integers only: d[m] is the Gram determinant of the first m vectors
// (d[0] = 1) and lam[i][j] = d[j + 1] mu[i][j]. Every update divides exactly, so no
// rational is ever formed or canonicalised; the vectors move through the unimodular u,
// applied to the basis and the Gram matrix once at the end.
struct IntegralState {
  std::array<mpz_class, 5> d;
  std::array<std::array<mpz_class, 4>, 4> lam;
  std::array<std::array<mpz_class, 4>, 4> u;
};

// False when the vectors are dependent (a Gram determinant is not positive).
bool integral_gso(const Gram& g, IntegralState& s) {
  s.d[0] = 1;
  mpz_class v, t;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) {
      v = g[i][j];
      for (int m = 0; m < j; ++m) {
        v *= s.d[m + 1];
        t = s.lam[i][m] * s.lam[j][m];
        v -= t;
        mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), s.d[m].get_mpz_t());
      }
      if (j < i) s.lam[i][j] = v;
      else s.d[i + 1] = v;
    }
    if (s.d[i + 1] <= 0) return false;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) s.u[i][j] = i == j ? 1 : 0;
  return true;
}

// b_k and b_{k-1} trade places (lam[k][k-1] keeps its value).
void integral_swap(IntegralState& s, int k) {
  std::swap(s.u[k], s.u[k - 1]);
  for (int j = 0; j < k - 1; ++j) std::swap(s.lam[k][j], s.lam[k - 1][j]);
  const mpz_class& l = s.lam[k][k - 1];
  mpz_class b = s.d[k - 1] * s.d[k + 1] + l * l;
  mpz_divexact(b.get_mpz_t(), b.get_mpz_t(), s.d[k].get_mpz_t());
  mpz_class t, x;
  for (int i = k + 1; i < 4; ++i) {
    t = s.lam[i][k];
    x = s.d[k + 1] * s.lam[i][k - 1] - l * t;
    mpz_divexact(s.lam[i][k].get_mpz_t(), x.get_mpz_t(), s.d[k].get_mpz_t());
    x = b * t + l * s.lam[i][k];
    mpz_divexact(s.lam[i][k - 1].get_mpz_t(), x.get_mpz_t(), s.d[k + 1].get_mpz_t());
  }
  s.d[k] = std::move(b);
}

// The basis and Gram matrix of `in` moved by the unimodular u.
void apply_unimodular(const NormForm& in, const std::array<std::array<mpz_class, 4>, 4>& u, NormForm& out) {
  mpz_class l = 1;
  for (const auto& b : in.basis) mpz_lcm(l.get_mpz_t(), l.get_mpz_t(), b.den.get_mpz_t());
  std::array<mpz_class, 4> fac;
  for (int n = 0; n < 4; ++n) fac[n] = l / in.basis[n].den;
  for (int k = 0; k < 4; ++k) {
    Quat q;
    for (int n = 0; n < 4; ++n) {
      if (u[k][n] == 0) continue;
      mpz_class f = u[k][n] * fac[n];
      for (int r = 0; r < 4; ++r) mpz_addmul(q.c[r].get_mpz_t(), f.get_mpz_t(), in.basis[n].c[r].get_mpz_t());
    }
    q.den = l;
    q.normalize();
    out.basis[k] = std::move(q);
  }
  // gram' = u gram u^T
  std::array<std::array<mpz_class, 4>, 4> ug;
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 4; ++c) {
      ug[k][c] = 0;
      for (int n = 0; n < 4; ++n) mpz_addmul(ug[k][c].get_mpz_t(), u[k][n].get_mpz_t(), in.gram[n][c].get_mpz_t());
    }
  for (int a = 0; a < 4; ++a)
    for (int b = a; b < 4; ++b) {
      mpz_class v = 0;
      for (int c = 0; c < 4; ++c) mpz_addmul(v.get_mpz_t(), ug[a][c].get_mpz_t(), u[b][c].get_mpz_t());
      out.gram[a][b] = v;
      out.gram[b][a] = std::move(v);
    }
  out.scale = in.scale;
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
  // Every decision below (the rounded mu of size reduction, Lovasz's test) is homogeneous
  // in the Gram matrix, so its content divided out gives the same unimodular u on numbers
  // smaller by that content to the m-th power in d[m]: an ideal's norm divides every entry.
  mpz_class content = 0;
  for (const auto& row : in.gram)
    for (const auto& v : row) mpz_gcd(content.get_mpz_t(), content.get_mpz_t(), v.get_mpz_t());
  Gram gram = in.gram;
  if (content > 1)
    for (auto& row : gram)
      for (auto& v : row) mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), content.get_mpz_t());
  IntegralState s;
  if (!integral_gso(gram, s)) return std::nullopt;
  long swaps = 0;
  int k = 1;
  mpz_class q, t, lhs, rhs;
  while (k < 4) {
    // Size reduction: q = floor(mu + 1/2) = floor((2 lam + d) / 2d), row k of lam and
    // of u minus q times row j.
    for (int j = k - 1; j >= 0; --j) {
      const mpz_class& dj = s.d[j + 1];
      t = 2 * s.lam[k][j] + dj;
      lhs = 2 * dj;
      mpz_fdiv_q(q.get_mpz_t(), t.get_mpz_t(), lhs.get_mpz_t());
      if (q == 0) continue;
      for (int c = 0; c < 4; ++c) mpz_submul(s.u[k][c].get_mpz_t(), q.get_mpz_t(), s.u[j][c].get_mpz_t());
      for (int l = 0; l < j; ++l) mpz_submul(s.lam[k][l].get_mpz_t(), q.get_mpz_t(), s.lam[j][l].get_mpz_t());
      mpz_submul(s.lam[k][j].get_mpz_t(), q.get_mpz_t(), dj.get_mpz_t());
    }
    // Lovasz with delta = 99/100: 100 (d[k+1] d[k-1] + lam^2) >= 99 d[k]^2.
    const mpz_class& l = s.lam[k][k - 1];
    lhs = s.d[k + 1] * s.d[k - 1];
    mpz_addmul(lhs.get_mpz_t(), l.get_mpz_t(), l.get_mpz_t());
    lhs *= 100;
    rhs = s.d[k] * s.d[k];
    rhs *= 99;
    if (lhs >= rhs) {
      ++k;
    } else {
      if (++swaps > max_swaps) return std::nullopt;
      integral_swap(s, k);
      k = k > 1 ? k - 1 : 1;
    }
  }
  NormForm f;
  apply_unimodular(in, s.u, f);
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
