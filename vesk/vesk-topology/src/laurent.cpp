/*
 * Does overflow-checked arithmetic on Laurent polynomials, held as i128 coefficients from the
 * lowest power up plus the exponent of the first one. Sums, products and quotients are built in a
 * plain vector and passed through reduce, which strips zero ends and checks that the exponent fits
 * 32 bits. Overflow comes back as an error, whereas div_exact returns an empty optional when there
 * is no exact quotient.
 */
#include <algorithm>

#include "vesk_topology/topology.hpp"

namespace vesk_topology::laurent {
namespace {

using vesk_core::Err;

// This is -2^127. Its negation does not fit i128, so neg and div_exact test for it before they
// negate or divide.
constexpr i128 kI128Min = i128(static_cast<unsigned __int128>(1) << 127);

TopologyError fail(const char* message) { return TopologyError{message}; }

// Exponents stay within 32 bits; beyond that the computation stops.
TopoResult<int32_t> exponent(int64_t e) {
  if (e < INT32_MIN || e > INT32_MAX) return Err(fail("exponent overflow"));
  return int32_t(e);
}

// Removes zero coefficients at both ends; the exponent moves up by the leading ones.
TopoResult<LaurentPoly> reduce(std::vector<i128> coeffs, int64_t exp) {
  size_t lead = 0;
  while (lead < coeffs.size() && coeffs[lead] == 0) ++lead;
  // An empty or all-zero vector becomes the zero polynomial before the exponent is checked. Past
  // this point a nonzero coefficient exists, which is what stops the backward loop below.
  if (lead == coeffs.size()) return LaurentPoly{};
  size_t end = coeffs.size();
  while (coeffs[end - 1] == 0) --end;
  LaurentPoly p;
  p.coeffs.assign(coeffs.begin() + ptrdiff_t(lead), coeffs.begin() + ptrdiff_t(end));
  auto e = exponent(exp + int64_t(lead));
  if (!e.ok()) return Err(std::move(e).error());
  p.exp = *e;
  return p;
}

// a + sign * b, coefficient by coefficient.
TopoResult<LaurentPoly> add_signed(const LaurentPoly& a, const LaurentPoly& b, bool subtract) {
  if (b.is_zero()) return a;
  if (a.is_zero()) return subtract ? LaurentPoly::neg(b) : TopoResult<LaurentPoly>(b);
  // The bounds are 64-bit so that exponent plus length cannot wrap; hi is one past the top power.
  // For {1, 2} at -1 plus {-2, 5} at 0, lo is -1, hi is 2, and c goes from {1, 2, 0} to {1, 0, 5}.
  const int64_t lo = std::min<int64_t>(a.exp, b.exp);
  const int64_t hi = std::max<int64_t>(a.exp + int64_t(a.coeffs.size()), b.exp + int64_t(b.coeffs.size()));
  std::vector<i128> c(size_t(hi - lo), 0);
  for (size_t k = 0; k < a.coeffs.size(); ++k) c[size_t(a.exp - lo) + k] = a.coeffs[k];
  for (size_t k = 0; k < b.coeffs.size(); ++k) {
    i128& slot = c[size_t(b.exp - lo) + k];
    const bool overflow = subtract ? __builtin_sub_overflow(slot, b.coeffs[k], &slot)
                                   : __builtin_add_overflow(slot, b.coeffs[k], &slot);
    if (overflow) return Err(fail(subtract ? "i128 sub overflow" : "i128 add overflow"));
  }
  return reduce(std::move(c), lo);
}

}  // namespace

LaurentPoly LaurentPoly::constant(i128 c) {
  LaurentPoly p;
  if (c != 0) p.coeffs.push_back(c);
  return p;
}

TopoResult<LaurentPoly> LaurentPoly::add(const LaurentPoly& a, const LaurentPoly& b) {
  return add_signed(a, b, false);
}

TopoResult<LaurentPoly> LaurentPoly::sub(const LaurentPoly& a, const LaurentPoly& b) {
  return add_signed(a, b, true);
}

TopoResult<LaurentPoly> LaurentPoly::neg(const LaurentPoly& a) {
  LaurentPoly r = a;
  for (i128& c : r.coeffs) {
    if (c == kI128Min) return Err(fail("i128 neg overflow"));
    c = -c;
  }
  return r;
}

TopoResult<LaurentPoly> LaurentPoly::mul(const LaurentPoly& a, const LaurentPoly& b) {
  if (a.is_zero() || b.is_zero()) return LaurentPoly{};
  std::vector<i128> c(a.coeffs.size() + b.coeffs.size() - 1, 0);
  for (size_t i = 0; i < a.coeffs.size(); ++i) {
    if (a.coeffs[i] == 0) continue;
    for (size_t j = 0; j < b.coeffs.size(); ++j) {
      i128 prod;
      if (__builtin_mul_overflow(a.coeffs[i], b.coeffs[j], &prod)) return Err(fail("i128 mul overflow"));
      if (__builtin_add_overflow(c[i + j], prod, &c[i + j])) return Err(fail("i128 add overflow"));
    }
  }
  return reduce(std::move(c), int64_t(a.exp) + int64_t(b.exp));
}

TopoResult<std::optional<LaurentPoly>> LaurentPoly::div_exact(const LaurentPoly& a, const LaurentPoly& divisor) {
  using Out = std::optional<LaurentPoly>;
  // A caller-built divisor may carry zeros at its ends; the leading one must not be zero.
  auto reduced = reduce(divisor.coeffs, divisor.exp);
  if (!reduced.ok()) return Err(std::move(reduced).error());
  const LaurentPoly& b = *reduced;
  if (b.is_zero()) return Out{};
  if (a.is_zero()) return Out{LaurentPoly{}};
  const size_t la = a.coeffs.size(), lb = b.coeffs.size();
  if (la < lb) return Out{};
  std::vector<i128> rem = a.coeffs;
  std::vector<i128> q(la - lb + 1, 0);
  const i128 lead = b.coeffs.back();
  // Long division from the top coefficient down; each step cancels rem[j + lb - 1]. For {-1, 0, 1}
  // by {-1, 1}, j = 1 gives q[1] = 1 and rem {-1, 1, 0}, then j = 0 gives q[0] = 1 and rem all
  // zero.
  for (size_t j = q.size(); j-- > 0;) {
    const i128 top = rem[j + lb - 1];
    if (top == 0) continue;
    // The quotient would be 2^127, and the language leaves both % and / undefined here, so this
    // test has to come before them.
    if (top == kI128Min && lead == -1) return Err(fail("i128 div overflow"));
    if (top % lead != 0) return Out{};
    const i128 qj = top / lead;
    q[j] = qj;
    for (size_t k = 0; k < lb; ++k) {
      i128 prod;
      if (__builtin_mul_overflow(qj, b.coeffs[k], &prod)) return Err(fail("i128 mul overflow"));
      if (__builtin_sub_overflow(rem[j + k], prod, &rem[j + k])) return Err(fail("i128 sub overflow"));
    }
  }
  for (i128 r : rem) {
    if (r != 0) return Out{};
  }
  auto quotient = reduce(std::move(q), int64_t(a.exp) - int64_t(b.exp));
  if (!quotient.ok()) return Err(std::move(quotient).error());
  return Out{std::move(*quotient)};
}

TopoResult<LaurentPoly> LaurentPoly::normalize_alexander(const LaurentPoly& p) {
  LaurentPoly r;
  r.coeffs = p.coeffs;
  if (r.coeffs.empty()) return r;
  if (r.coeffs.back() < 0) {
    auto n = neg(r);
    if (!n.ok()) return n;
    r = std::move(*n);
  }
  const size_t len = r.coeffs.size();
  // The incoming exponent is dropped. An odd length is centred on power 0, so {1, -1, 1} gets -1;
  // an even length has no middle coefficient and starts at 0.
  r.exp = len % 2 == 1 ? -int32_t((len - 1) / 2) : 0;
  return r;
}

}  // namespace vesk_topology::laurent
