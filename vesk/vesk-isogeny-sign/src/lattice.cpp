#include <utility>

#include "vesk_isogeny_sign/quaternion.hpp"

namespace vesk_isogeny_sign {

namespace {

using Matrix = std::array<Coords, 4>;  // [row][column]

mpz_class det3(const Matrix& m, int skip_row, int skip_col) {
  int rows[3], cols[3];
  for (int n = 0, a = 0, b = 0; n < 4; ++n) {
    if (n != skip_row) rows[a++] = n;
    if (n != skip_col) cols[b++] = n;
  }
  auto e = [&](int r, int c) -> const mpz_class& { return m[rows[r]][cols[c]]; };
  return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
         e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
         e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

mpz_class det4(const Matrix& m) {
  mpz_class d = 0;
  for (int c = 0; c < 4; ++c) {
    mpz_class t = m[0][c] * det3(m, 0, c);
    if (c & 1) d -= t; else d += t;
  }
  return d;
}

// Picks four independent generators and returns |det| of them, a multiple of the
// lattice's determinant (the lattice holds D Z^4); 0 when the rank is below 4.
mpz_class full_rank_multiple(const std::vector<Coords>& gens) {
  std::vector<std::array<mpq_class, 4>> echelon;  // rows with a leading one
  std::vector<int> lead;
  Matrix chosen;
  for (const auto& g : gens) {
    std::array<mpq_class, 4> v;
    for (int n = 0; n < 4; ++n) v[n] = g[n];
    for (size_t e = 0; e < echelon.size(); ++e) {
      if (v[lead[e]] == 0) continue;
      mpq_class f = v[lead[e]];
      for (int n = 0; n < 4; ++n) v[n] -= f * echelon[e][n];
    }
    int l = -1;
    for (int n = 0; n < 4 && l < 0; ++n)
      if (v[n] != 0) l = n;
    if (l < 0) continue;
    mpq_class f = v[l];
    for (auto& x : v) x /= f;
    for (int n = 0; n < 4; ++n) chosen[n][echelon.size()] = g[n];
    echelon.push_back(v);
    lead.push_back(l);
    if (echelon.size() == 4) {
      mpz_class d = det4(chosen);
      return abs(d);
    }
  }
  return 0;
}

// HNF of the integer lattice spanned by gens and D Z^4 (D > 0), working modulo D so
// that entries never outgrow it.
Matrix hnf_mod(std::vector<Coords> cols, const mpz_class& d) {
  for (auto& col : cols)
    for (auto& x : col) mpz_fdiv_r(x.get_mpz_t(), x.get_mpz_t(), d.get_mpz_t());
  Matrix h;
  for (auto& row : h) row = {0, 0, 0, 0};
  mpz_class g, u, v, a, b, t;
  for (int r = 3; r >= 0; --r) {
    Coords acc{0, 0, 0, 0};
    acc[r] = d;
    for (auto& col : cols) {
      if (col[r] == 0) continue;
      mpz_gcdext(g.get_mpz_t(), u.get_mpz_t(), v.get_mpz_t(), acc[r].get_mpz_t(), col[r].get_mpz_t());
      mpz_divexact(a.get_mpz_t(), acc[r].get_mpz_t(), g.get_mpz_t());
      mpz_divexact(b.get_mpz_t(), col[r].get_mpz_t(), g.get_mpz_t());
      for (int n = 0; n < r; ++n) {
        t = u * acc[n] + v * col[n];
        col[n] = a * col[n] - b * acc[n];
        acc[n] = t;
        mpz_fdiv_r(acc[n].get_mpz_t(), acc[n].get_mpz_t(), d.get_mpz_t());
        mpz_fdiv_r(col[n].get_mpz_t(), col[n].get_mpz_t(), d.get_mpz_t());
      }
      acc[r] = g;
      col[r] = 0;
    }
    for (int n = 0; n <= r; ++n) h[n][r] = acc[n];
  }
  mpz_class q;
  for (int c = 1; c < 4; ++c)
    for (int r = c - 1; r >= 0; --r) {
      mpz_fdiv_q(q.get_mpz_t(), h[r][c].get_mpz_t(), h[r][r].get_mpz_t());
      if (q == 0) continue;
      for (int n = 0; n <= r; ++n) h[n][c] -= q * h[n][r];
    }
  return h;
}

void normalize(Lattice& l) {
  mpz_class g = l.den;
  for (const auto& row : l.basis)
    for (const auto& x : row) mpz_gcd(g.get_mpz_t(), g.get_mpz_t(), x.get_mpz_t());
  if (g == 1) return;
  l.den /= g;
  for (auto& row : l.basis)
    for (auto& x : row) mpz_divexact(x.get_mpz_t(), x.get_mpz_t(), g.get_mpz_t());
}

std::vector<Coords> columns(const Lattice& l, const mpz_class& factor) {
  std::vector<Coords> out(4);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[c][r] = l.basis[r][c] * factor;
  return out;
}

mpz_class diag_product(const Lattice& l) {
  return l.basis[0][0] * l.basis[1][1] * l.basis[2][2] * l.basis[3][3];
}

}  // namespace

Quat Lattice::column(int c) const {
  Quat q;
  for (int r = 0; r < 4; ++r) q.c[r] = basis[r][c];
  q.den = den;
  q.normalize();
  return q;
}

mpq_class Lattice::volume() const {
  mpz_class d4 = den * den;
  d4 *= d4;
  mpq_class v(diag_product(*this), d4);
  v.canonicalize();
  return v;
}

std::optional<std::array<Coords, 4>> hnf(const std::vector<Coords>& gens) {
  mpz_class d = full_rank_multiple(gens);
  if (d == 0) return std::nullopt;
  return hnf_mod(gens, d);
}

std::optional<Lattice> lattice_from(const std::vector<Coords>& gens, const mpz_class& den) {
  if (den <= 0) return std::nullopt;
  auto h = hnf(gens);
  if (!h) return std::nullopt;
  Lattice l;
  l.basis = *h;
  l.den = den;
  normalize(l);
  return l;
}

std::optional<Lattice> lattice_from(const std::vector<Quat>& gens) {
  mpz_class l = 1;
  for (const auto& q : gens) mpz_lcm(l.get_mpz_t(), l.get_mpz_t(), q.den.get_mpz_t());
  std::vector<Coords> cols;
  cols.reserve(gens.size());
  for (const auto& q : gens) {
    mpz_class f = l / q.den;
    Coords c;
    for (int n = 0; n < 4; ++n) c[n] = q.c[n] * f;
    cols.push_back(std::move(c));
  }
  return lattice_from(cols, l);
}

Lattice lattice_sum(const Lattice& a, const Lattice& b) {
  mpz_class l;
  mpz_lcm(l.get_mpz_t(), a.den.get_mpz_t(), b.den.get_mpz_t());
  mpz_class fa = l / a.den, fb = l / b.den;
  auto gens = columns(a, fa);
  auto more = columns(b, fb);
  gens.insert(gens.end(), more.begin(), more.end());
  // The scaled basis of a is a full-rank sublattice of the sum: its determinant
  // bounds the work.
  mpz_class fa4 = fa * fa;
  fa4 *= fa4;
  Lattice out;
  out.basis = hnf_mod(std::move(gens), diag_product(a) * fa4);
  out.den = l;
  normalize(out);
  return out;
}

Lattice lattice_dual(const Lattice& a) {
  mpz_class det = diag_product(a);
  std::vector<Coords> gens(4);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      mpz_class m = det3(a.basis, r, c);
      gens[c][r] = ((r + c) & 1 ? -m : m) * a.den;
    }
  return *lattice_from(gens, det);
}

Lattice lattice_intersect(const Lattice& a, const Lattice& b) {
  return lattice_dual(lattice_sum(lattice_dual(a), lattice_dual(b)));
}

Lattice lattice_scale(const Lattice& a, const mpz_class& num, const mpz_class& den) {
  Lattice out = a;
  mpz_class n = abs(num), d = abs(den);
  for (auto& row : out.basis)
    for (auto& x : row) x *= n;
  out.den *= d;
  normalize(out);
  return out;
}

std::optional<Coords> lattice_coordinates(const Lattice& a, const Quat& q) {
  Coords w;
  for (int n = 0; n < 4; ++n) {
    w[n] = q.c[n] * a.den;
    if (!mpz_divisible_p(w[n].get_mpz_t(), q.den.get_mpz_t())) return std::nullopt;
    mpz_divexact(w[n].get_mpz_t(), w[n].get_mpz_t(), q.den.get_mpz_t());
  }
  Coords x;
  for (int c = 3; c >= 0; --c) {
    if (!mpz_divisible_p(w[c].get_mpz_t(), a.basis[c][c].get_mpz_t())) return std::nullopt;
    x[c] = w[c] / a.basis[c][c];
    for (int r = 0; r <= c; ++r) w[r] -= x[c] * a.basis[r][c];
  }
  return x;
}

bool lattice_contains(const Lattice& a, const Quat& x) { return lattice_coordinates(a, x).has_value(); }

bool lattice_includes(const Lattice& big, const Lattice& small) {
  for (int c = 0; c < 4; ++c)
    if (!lattice_contains(big, small.column(c))) return false;
  return true;
}

std::optional<mpz_class> lattice_index(const Lattice& big, const Lattice& small) {
  if (!lattice_includes(big, small)) return std::nullopt;
  mpq_class r = small.volume() / big.volume();
  if (r.get_den() != 1) return std::nullopt;
  return mpz_class(r.get_num());
}

Lattice lattice_mul(const Algebra& alg, const Lattice& a, const Lattice& b) {
  std::vector<Quat> gens;
  gens.reserve(16);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y) gens.push_back(alg.mul(a.column(x), b.column(y)));
  return *lattice_from(gens);
}

Lattice lattice_conj(const Algebra& alg, const Lattice& a) {
  std::vector<Quat> gens;
  for (int c = 0; c < 4; ++c) gens.push_back(alg.conj(a.column(c)));
  return *lattice_from(gens);
}

}  // namespace vesk_isogeny_sign
