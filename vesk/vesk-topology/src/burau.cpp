#include <cstdlib>
#include <string>

#include "vesk_topology/topology.hpp"

namespace vesk_topology {
namespace {

using vesk_core::Err;

LaurentPoly mono(i128 c, int32_t exp) {
  LaurentPoly p;
  p.coeffs.push_back(c);
  p.exp = exp;
  return p;
}

}  // namespace

namespace burau {

Matrix identity(size_t m) {
  Matrix id(m, std::vector<LaurentPoly>(m));
  for (size_t i = 0; i < m; ++i) id[i][i] = LaurentPoly::constant(1);
  return id;
}

TopoResult<Matrix> burau_generator(uint32_t strands, uint32_t index, bool inverse) {
  if (strands < 2 || index == 0 || index >= strands) {
    return Err(TopologyError{"generator index out of range"});
  }
  const size_t n = strands, k = index - 1;
  Matrix g = identity(n - 1);
  if (!inverse) {
    g[k][k] = mono(-1, 1);                        // -t
    if (k >= 1) g[k - 1][k] = mono(1, 1);         // t
    if (k + 1 <= n - 2) g[k + 1][k] = mono(1, 0);  // 1
  } else {
    g[k][k] = mono(-1, -1);                        // -1/t
    if (k >= 1) g[k - 1][k] = mono(1, 0);          // 1
    if (k + 1 <= n - 2) g[k + 1][k] = mono(1, -1);  // 1/t
  }
  return g;
}

TopoResult<Matrix> mat_mul(const Matrix& a, const Matrix& b) {
  const size_t m = a.size();
  if (b.size() != m) return Err(TopologyError{"dimension mismatch"});
  for (const auto& row : a) {
    if (row.size() != m) return Err(TopologyError{"dimension mismatch"});
  }
  for (const auto& row : b) {
    if (row.size() != m) return Err(TopologyError{"dimension mismatch"});
  }
  Matrix c(m, std::vector<LaurentPoly>(m));
  for (size_t r = 0; r < m; ++r) {
    for (size_t col = 0; col < m; ++col) {
      LaurentPoly sum;
      for (size_t i = 0; i < m; ++i) {
        if (a[r][i].is_zero() || b[i][col].is_zero()) continue;
        auto prod = LaurentPoly::mul(a[r][i], b[i][col]);
        if (!prod.ok()) return Err(std::move(prod).error());
        auto s = LaurentPoly::add(sum, *prod);
        if (!s.ok()) return Err(std::move(s).error());
        sum = std::move(*s);
      }
      c[r][col] = std::move(sum);
    }
  }
  return c;
}

TopoResult<Matrix> burau_reduced(const BraidWord& braid) {
  const uint32_t n = braid.strands;
  Matrix m = identity(n == 0 ? 0 : n - 1);
  for (int32_t g : braid.word) {
    const int64_t mag = std::llabs(int64_t(g));
    if (g == 0 || mag >= int64_t(n)) {
      return Err(TopologyError{"generator " + std::to_string(g) + " out of range for " + std::to_string(n) +
                               " strands (need 1 \u2264 |g| \u2264 strands\u22121)"});
    }
    auto gen = burau_generator(n, uint32_t(mag), g < 0);
    if (!gen.ok()) return Err(std::move(gen).error());
    auto next = mat_mul(m, *gen);
    if (!next.ok()) return Err(std::move(next).error());
    m = std::move(*next);
  }
  return m;
}

}  // namespace burau

namespace alexander {

TopoResult<LaurentPoly> alexander_poly(const BraidWord& braid) {
  const uint32_t n = braid.strands;
  if (n <= 1) return LaurentPoly::constant(1);
  auto b = burau::burau_reduced(braid);
  if (!b.ok()) return Err(std::move(b).error());
  Matrix a = std::move(*b);
  const size_t m = n - 1;
  for (size_t i = 0; i < m; ++i) {
    auto d = LaurentPoly::add(a[i][i], LaurentPoly::constant(-1));
    if (!d.ok()) return Err(std::move(d).error());
    a[i][i] = std::move(*d);
  }

  // Fraction-free Bareiss elimination: every division by the previous pivot is exact.
  LaurentPoly prev = LaurentPoly::constant(1);
  size_t swaps = 0;
  for (size_t k = 0; k + 1 < m; ++k) {
    if (a[k][k].is_zero()) {
      size_t r = k + 1;
      while (r < m && a[r][k].is_zero()) ++r;
      if (r == m) return LaurentPoly{};  // a zero column below the diagonal: det = 0
      std::swap(a[r], a[k]);
      ++swaps;
    }
    for (size_t i = k + 1; i < m; ++i) {
      for (size_t j = k + 1; j < m; ++j) {
        auto p1 = LaurentPoly::mul(a[k][k], a[i][j]);
        if (!p1.ok()) return Err(std::move(p1).error());
        auto p2 = LaurentPoly::mul(a[i][k], a[k][j]);
        if (!p2.ok()) return Err(std::move(p2).error());
        auto num = LaurentPoly::sub(*p1, *p2);
        if (!num.ok()) return Err(std::move(num).error());
        auto q = LaurentPoly::div_exact(*num, prev);
        if (!q.ok()) return Err(std::move(q).error());
        if (!q->has_value()) {
          return Err(TopologyError{"Bareiss division must be exact over \u2124[t,t\u207b\u00b9]"});
        }
        a[i][j] = std::move(**q);
      }
    }
    for (size_t i = k + 1; i < m; ++i) a[i][k] = LaurentPoly{};
    prev = a[k][k];
  }

  LaurentPoly det = a[m - 1][m - 1];
  if (swaps % 2 == 1) {
    auto negated = LaurentPoly::neg(det);
    if (!negated.ok()) return Err(std::move(negated).error());
    det = std::move(*negated);
  }
  if (det.is_zero()) return LaurentPoly{};

  LaurentPoly one_minus_t;
  one_minus_t.coeffs = {1, -1};
  LaurentPoly one_minus_tn;
  one_minus_tn.coeffs.assign(size_t(n) + 1, 0);
  one_minus_tn.coeffs.front() = 1;
  one_minus_tn.coeffs.back() = -1;
  auto scaled = LaurentPoly::mul(det, one_minus_t);
  if (!scaled.ok()) return Err(std::move(scaled).error());
  auto q = LaurentPoly::div_exact(*scaled, one_minus_tn);
  if (!q.ok()) return Err(std::move(q).error());
  if (!q->has_value()) {
    return Err(TopologyError{
        "det(B\u0304\u2212I)\u00b7(1\u2212t) must be divisible by (1\u2212t\u207f) \u2014 Burau formula"});
  }
  return LaurentPoly::normalize_alexander(**q);
}

}  // namespace alexander
}  // namespace vesk_topology
