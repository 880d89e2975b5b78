// Goldilocks field arithmetic (p = 2^64 - 2^32 + 1) and its quadratic and cubic
// extensions. Elements are always held in canonical form (value < p), so equality is
// plain integer equality and the wire form is the value itself.
//
// The extension fields are consensus: proofs bind to their multiplication rules.
//   Ext2 = F[u] / (u^2 - 7)     Ext3 = F[u] / (u^3 - 7)
// 7 generates the multiplicative group of F, so it is neither a square nor a cube and
// both polynomials are irreducible (the tests check 7^((p-1)/2) != 1 and 7^((p-1)/3) != 1).
//
// All types are trivially copyable values; every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk_stark {

inline constexpr uint64_t kModulus = 0xFFFFFFFF00000001ULL;
inline constexpr uint64_t kEpsilon = 0xFFFFFFFFULL;  // 2^64 mod p
inline constexpr unsigned kTwoAdicity = 32;
inline constexpr uint64_t kGenerator = 7;

struct Felt {
  uint64_t v = 0;

  constexpr Felt() = default;
  // Reduces any 64-bit integer (a value of p or more loses p once).
  constexpr explicit Felt(uint64_t x) : v(x >= kModulus ? x - kModulus : x) {}
  static constexpr Felt from_canonical(uint64_t x) { Felt f; f.v = x; return f; }
  static constexpr Felt zero() { return Felt(); }
  static constexpr Felt one() { return from_canonical(1); }
  constexpr uint64_t value() const { return v; }
  constexpr bool is_zero() const { return v == 0; }

  static constexpr unsigned kDegree = 1;
  static constexpr Felt from_base(Felt b) { return b; }
  constexpr Felt coeff(unsigned) const { return *this; }
  static constexpr Felt from_coeffs(const Felt* c) { return c[0]; }

  friend constexpr bool operator==(Felt a, Felt b) { return a.v == b.v; }
  // Branch-free forms: reductions on random data must not cost mispredictions.
  static constexpr uint64_t canonical(uint64_t r) {
    const uint64_t d = r - kModulus;
    return r >= kModulus ? d : r;
  }
  friend constexpr Felt operator+(Felt a, Felt b) {
    uint64_t r;
    const bool carry = __builtin_add_overflow(a.v, b.v, &r);
    r += (uint64_t(0) - uint64_t(carry)) & kEpsilon;  // after a carry the sum is below p
    return from_canonical(canonical(r));
  }
  friend constexpr Felt operator-(Felt a, Felt b) {
    uint64_t r;
    const bool borrow = __builtin_sub_overflow(a.v, b.v, &r);
    r -= (uint64_t(0) - uint64_t(borrow)) & kEpsilon;
    return from_canonical(r);
  }
  constexpr Felt operator-() const { return Felt() - *this; }
  static constexpr Felt reduce128(unsigned __int128 x) {
    const uint64_t lo = uint64_t(x), hi = uint64_t(x >> 64);
    const uint64_t hi_hi = hi >> 32, hi_lo = hi & kEpsilon;
    uint64_t t0;
    const bool borrow = __builtin_sub_overflow(lo, hi_hi, &t0);
    t0 -= (uint64_t(0) - uint64_t(borrow)) & kEpsilon;
    const uint64_t t1 = (hi_lo << 32) - hi_lo;
    uint64_t t2;
    const bool carry = __builtin_add_overflow(t0, t1, &t2);
    t2 += (uint64_t(0) - uint64_t(carry)) & kEpsilon;
    return from_canonical(canonical(t2));
  }
  friend constexpr Felt operator*(Felt a, Felt b) {
    return reduce128((unsigned __int128)a.v * b.v);
  }
  constexpr Felt& operator+=(Felt b) { return *this = *this + b; }
  constexpr Felt& operator-=(Felt b) { return *this = *this - b; }
  constexpr Felt& operator*=(Felt b) { return *this = *this * b; }
  constexpr Felt square() const { return *this * *this; }
  constexpr Felt pow(uint64_t e) const {
    Felt r = one(), b = *this;
    while (e) {
      if (e & 1) r *= b;
      b = b.square();
      e >>= 1;
    }
    return r;
  }
  // Zero maps to zero; callers that need a true inverse check for zero first.
  constexpr Felt inverse() const { return pow(kModulus - 2); }
};

// Primitive 2^log_n-th root of unity (log_n <= 32).
constexpr Felt root_of_unity(unsigned log_n) {
  return Felt(kGenerator).pow((kModulus - 1) >> log_n);
}

// Element a + b*u with u^2 = 7.
struct Ext2 {
  Felt a, b;
  static constexpr unsigned kDegree = 2;
  static constexpr Ext2 zero() { return {}; }
  static constexpr Ext2 one() { return {Felt::one(), Felt()}; }
  static constexpr Ext2 from_base(Felt x) { return {x, Felt()}; }
  constexpr Felt coeff(unsigned i) const { return i == 0 ? a : b; }
  static constexpr Ext2 from_coeffs(const Felt* c) { return {c[0], c[1]}; }
  constexpr bool is_zero() const { return a.is_zero() && b.is_zero(); }
  friend constexpr bool operator==(const Ext2& x, const Ext2& y) { return x.a == y.a && x.b == y.b; }
  friend constexpr Ext2 operator+(const Ext2& x, const Ext2& y) { return {x.a + y.a, x.b + y.b}; }
  friend constexpr Ext2 operator-(const Ext2& x, const Ext2& y) { return {x.a - y.a, x.b - y.b}; }
  constexpr Ext2 operator-() const { return {-a, -b}; }
  friend constexpr Ext2 operator*(const Ext2& x, const Ext2& y) {
    const Felt ac = x.a * y.a, bd = x.b * y.b;
    const Felt cross = (x.a + x.b) * (y.a + y.b) - ac - bd;
    return {ac + Felt(7) * bd, cross};
  }
  friend constexpr Ext2 operator*(const Ext2& x, Felt s) { return {x.a * s, x.b * s}; }
  friend constexpr Ext2 operator*(Felt s, const Ext2& x) { return {x.a * s, x.b * s}; }
  friend constexpr Ext2 operator+(const Ext2& x, Felt s) { return {x.a + s, x.b}; }
  friend constexpr Ext2 operator-(const Ext2& x, Felt s) { return {x.a - s, x.b}; }
  friend constexpr Ext2 operator-(Felt s, const Ext2& x) { return {s - x.a, -x.b}; }
  friend constexpr Ext2 operator+(Felt s, const Ext2& x) { return {x.a + s, x.b}; }
  constexpr Ext2& operator+=(const Ext2& y) { return *this = *this + y; }
  constexpr Ext2& operator-=(const Ext2& y) { return *this = *this - y; }
  constexpr Ext2& operator*=(const Ext2& y) { return *this = *this * y; }
  constexpr Ext2& operator*=(Felt s) { return *this = *this * s; }
  constexpr Ext2 square() const { return *this * *this; }
  constexpr Ext2 pow(uint64_t e) const {
    Ext2 r = one(), x = *this;
    while (e) {
      if (e & 1) r *= x;
      x = x.square();
      e >>= 1;
    }
    return r;
  }
  constexpr Ext2 inverse() const {
    const Felt norm = a.square() - Felt(7) * b.square();
    const Felt ni = norm.inverse();
    return {a * ni, -(b * ni)};
  }
};

// Element a0 + a1*u + a2*u^2 with u^3 = 7.
struct Ext3 {
  Felt a0, a1, a2;
  static constexpr unsigned kDegree = 3;
  static constexpr Ext3 zero() { return {}; }
  static constexpr Ext3 one() { return {Felt::one(), Felt(), Felt()}; }
  static constexpr Ext3 from_base(Felt x) { return {x, Felt(), Felt()}; }
  constexpr Felt coeff(unsigned i) const { return i == 0 ? a0 : i == 1 ? a1 : a2; }
  static constexpr Ext3 from_coeffs(const Felt* c) { return {c[0], c[1], c[2]}; }
  constexpr bool is_zero() const { return a0.is_zero() && a1.is_zero() && a2.is_zero(); }
  friend constexpr bool operator==(const Ext3& x, const Ext3& y) {
    return x.a0 == y.a0 && x.a1 == y.a1 && x.a2 == y.a2;
  }
  friend constexpr Ext3 operator+(const Ext3& x, const Ext3& y) { return {x.a0 + y.a0, x.a1 + y.a1, x.a2 + y.a2}; }
  friend constexpr Ext3 operator-(const Ext3& x, const Ext3& y) { return {x.a0 - y.a0, x.a1 - y.a1, x.a2 - y.a2}; }
  constexpr Ext3 operator-() const { return {-a0, -a1, -a2}; }
  friend constexpr Ext3 operator*(const Ext3& x, const Ext3& y) {
    const Felt seven(7);
    return {x.a0 * y.a0 + seven * (x.a1 * y.a2 + x.a2 * y.a1),
            x.a0 * y.a1 + x.a1 * y.a0 + seven * (x.a2 * y.a2),
            x.a0 * y.a2 + x.a1 * y.a1 + x.a2 * y.a0};
  }
  friend constexpr Ext3 operator*(const Ext3& x, Felt s) { return {x.a0 * s, x.a1 * s, x.a2 * s}; }
  friend constexpr Ext3 operator*(Felt s, const Ext3& x) { return {x.a0 * s, x.a1 * s, x.a2 * s}; }
  friend constexpr Ext3 operator+(const Ext3& x, Felt s) { return {x.a0 + s, x.a1, x.a2}; }
  friend constexpr Ext3 operator-(const Ext3& x, Felt s) { return {x.a0 - s, x.a1, x.a2}; }
  friend constexpr Ext3 operator-(Felt s, const Ext3& x) { return {s - x.a0, -x.a1, -x.a2}; }
  friend constexpr Ext3 operator+(Felt s, const Ext3& x) { return {x.a0 + s, x.a1, x.a2}; }
  constexpr Ext3& operator+=(const Ext3& y) { return *this = *this + y; }
  constexpr Ext3& operator-=(const Ext3& y) { return *this = *this - y; }
  constexpr Ext3& operator*=(const Ext3& y) { return *this = *this * y; }
  constexpr Ext3& operator*=(Felt s) { return *this = *this * s; }
  constexpr Ext3 square() const { return *this * *this; }
  constexpr Ext3 pow(uint64_t e) const {
    Ext3 r = one(), x = *this;
    while (e) {
      if (e & 1) r *= x;
      x = x.square();
      e >>= 1;
    }
    return r;
  }
  constexpr Ext3 inverse() const {
    const Felt r(7);
    const Felt A = a0.square() - r * a1 * a2;
    const Felt B = r * a2.square() - a0 * a1;
    const Felt C = a1.square() - a0 * a2;
    const Felt norm = a0 * A + r * (a2 * B + a1 * C);
    const Felt ni = norm.inverse();
    return {A * ni, B * ni, C * ni};
  }
};

// Base-field scalar product helpers that read the same in generic code.
template <class E>
constexpr E lift(Felt x) { return E::from_base(x); }

// x^7 by three multiplications plus one: x2 = x^2, x4 = x2^2, x^7 = x4 * x2 * x.
template <class E>
constexpr E pow7(const E& x) {
  const E x2 = x * x;
  const E x4 = x2 * x2;
  return x4 * x2 * x;
}

// In-place inversion of every element (Montgomery's trick: one inversion in all).
// Precondition: no element is zero.
template <class E>
void batch_inverse(std::span<E> xs) {
  if (xs.empty()) return;
  std::vector<E> prefix(xs.size());
  E acc = E::one();
  for (size_t i = 0; i < xs.size(); ++i) {
    prefix[i] = acc;
    acc = acc * xs[i];
  }
  E inv = acc.inverse();
  for (size_t i = xs.size(); i-- > 0;) {
    const E x = xs[i];
    xs[i] = inv * prefix[i];
    inv = inv * x;
  }
}

}  // namespace vesk_stark
