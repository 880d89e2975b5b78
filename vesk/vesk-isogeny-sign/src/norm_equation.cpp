#include "vesk_isogeny_sign/norm_equation.hpp"

#include "vesk_isogeny_sign/drbg.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vesk_isogeny_sign {

namespace {

// (a + bi)(c + di)
std::pair<mpz_class, mpz_class> gauss_mul(const std::pair<mpz_class, mpz_class>& x,
                                          const std::pair<mpz_class, mpz_class>& y) {
  return {x.first * y.first - x.second * y.second, x.first * y.second + x.second * y.first};
}

// Odd primes below kSieveLimit packed into words whose product fits in 64 bits: one
// remainder per word tells which of them divide a big integer.
constexpr unsigned long kSieveLimit = 8192;
// GMP's test runs Baillie-PSW, then reps - 24 Miller-Rabin rounds: Baillie-PSW alone
// (no composite is known to pass it) decides every candidate here as the extra rounds
// would, without six more modular exponentiations for each prime.
constexpr int kPrimeReps = 24;
struct SieveWord {
  uint64_t product = 1;
  std::vector<unsigned long> primes;
};
const std::vector<SieveWord>& sieve_words() {
  static const std::vector<SieveWord> words = [] {
    std::vector<bool> composite(kSieveLimit, false);
    std::vector<SieveWord> out(1);
    for (unsigned long q = 3; q < kSieveLimit; q += 2) {
      if (composite[q]) continue;
      for (unsigned long r = q * q; r < kSieveLimit; r += 2 * q) composite[r] = true;
      if (out.back().product > ~0ull / q) out.emplace_back();
      out.back().product *= q;
      out.back().primes.push_back(q);
    }
    return out;
  }();
  return words;
}

// Whether m (above kSieveLimit) has a prime factor in [from, kSieveLimit): then it is
// composite, found for the price of a few word remainders instead of a primality test.
bool has_small_factor(const mpz_class& m, unsigned long from) {
  for (const SieveWord& w : sieve_words()) {
    if (w.primes.back() < from) continue;
    const unsigned long r = mpz_fdiv_ui(m.get_mpz_t(), w.product);
    for (unsigned long q : w.primes)
      if (q >= from && r % q == 0) return true;
  }
  return false;
}

bool is_primitive_in_o0(const Quat& g) {
  // g = (a + b i + c j + d k)/2 in O0 coordinates; m | g in O0 iff 2g/m has integral
  // coordinates with the same parity rule. Checking the gcd of the integral coordinates
  // of g in the basis of O0 is enough.
  Lattice o0 = maximal_order_o0();
  auto x = lattice_coordinates(o0, g);
  if (!x) return false;
  mpz_class d = 0;
  for (const auto& v : *x) mpz_gcd(d.get_mpz_t(), d.get_mpz_t(), v.get_mpz_t());
  return d == 1;
}

}  // namespace

std::optional<std::pair<mpz_class, mpz_class>> cornacchia(const mpz_class& q) {
  if (q == 2) return std::make_pair(mpz_class(1), mpz_class(1));
  if (q < 5 || mpz_fdiv_ui(q.get_mpz_t(), 4) != 1) return std::nullopt;
  // A square root of -1: c^((q-1)/4) for a non-residue c.
  mpz_class e = (q - 1) / 4, r;
  bool have = false;
  for (unsigned long c = 2; c < 1000 && !have; ++c) {
    mpz_class base = c;
    int leg = mpz_jacobi(base.get_mpz_t(), q.get_mpz_t());
    if (leg == 0) return std::nullopt;
    if (leg != -1) continue;
    mpz_powm(r.get_mpz_t(), base.get_mpz_t(), e.get_mpz_t(), q.get_mpz_t());
    have = true;
  }
  if (!have) return std::nullopt;
  if ((r * r + 1) % q != 0) return std::nullopt;  // q was not prime
  mpz_class a = q, b = r, bound = sqrt(q);
  if (b > q / 2) b = q - b;
  while (b > bound) {
    mpz_class t = a % b;
    a = b;
    b = t;
  }
  mpz_class rest = q - b * b, y, rem;
  mpz_sqrtrem(y.get_mpz_t(), rem.get_mpz_t(), rest.get_mpz_t());
  if (rem != 0) return std::nullopt;
  return std::make_pair(b, y);
}

std::optional<std::pair<mpz_class, mpz_class>> sum_of_two_squares(const mpz_class& n,
                                                                  unsigned long trial_bound) {
  if (n < 0) return std::nullopt;
  if (n == 0) return std::make_pair(mpz_class(0), mpz_class(0));
  mpz_class m = n;
  std::pair<mpz_class, mpz_class> acc{1, 0};
  mpz_class scale = 1;  // from primes 3 mod 4 with even exponent
  for (unsigned long q = 2; q < trial_bound; q = (q == 2 ? 3 : q + 2)) {
    if (mpz_fdiv_ui(m.get_mpz_t(), q) != 0) continue;
    int e = 0;
    while (mpz_divisible_ui_p(m.get_mpz_t(), q)) {
      mpz_divexact_ui(m.get_mpz_t(), m.get_mpz_t(), q);
      ++e;
    }
    if (q % 4 == 3) {
      if (e & 1) return std::nullopt;
      for (int k = 0; k < e / 2; ++k) scale *= q;
      continue;
    }
    auto r = cornacchia(mpz_class(q));
    if (!r) return std::nullopt;  // q is composite: impossible for the trial primes
    for (int k = 0; k < e; ++k) acc = gauss_mul(acc, *r);
  }
  if (m != 1) {
    // What is left must be a prime 1 mod 4 (the others are no sum of two squares):
    // the residue is cheaper than the small-factor sieve. No primality test follows:
    // Cornacchia's square root of -1 (one modular exponentiation) refuses a composite
    // as Miller-Rabin would, and a prime pays nothing more. (Baillie-PSW costs four to
    // five such exponentiations on a 700-bit prime; a composite that got through would
    // still give a checked representation.)
    if (mpz_fdiv_ui(m.get_mpz_t(), 4) != 1) return std::nullopt;
    if (m > kSieveLimit && has_small_factor(m, trial_bound)) return std::nullopt;
    auto r = cornacchia(m);
    if (!r) return std::nullopt;
    acc = gauss_mul(acc, *r);
  }
  return std::make_pair(abs(acc.first * scale), abs(acc.second * scale));
}

template <class Rng>
std::optional<Quat> represent_integer(const Algebra& alg, const mpz_class& n, Rng& rng, int attempts) {
  if (n <= 0) return std::nullopt;
  const mpz_class& p = alg.p();
  // 4 n = x^2 + y^2 + p (z^2 + t^2), x = t and y = z mod 2: gamma = (x + yi + zj + tk)/2.
  const mpz_class target = 4 * n;
  mpz_class zt_bound = target / p;  // z^2 + t^2 <= zt_bound
  mpz_class coord_bound = sqrt(zt_bound);
  for (int a = 0; a < attempts; ++a) {
    mpz_class z = 0, t = 0;
    if (coord_bound > 0) {
      z = rng.get_z_range(2 * coord_bound + 1) - coord_bound;
      mpz_class left = zt_bound - z * z;
      if (left < 0) continue;
      mpz_class tb = sqrt(left);
      t = rng.get_z_range(2 * tb + 1) - tb;
    }
    mpz_class rest = target - p * (z * z + t * t);
    if (rest < 0) continue;
    auto xy = sum_of_two_squares(rest, 64);
    if (!xy) continue;
    for (int swap = 0; swap < 2; ++swap) {
      mpz_class x = swap ? xy->second : xy->first, y = swap ? xy->first : xy->second;
      if (mpz_odd_p(x.get_mpz_t()) != mpz_odd_p(t.get_mpz_t())) continue;
      if (mpz_odd_p(y.get_mpz_t()) != mpz_odd_p(z.get_mpz_t())) continue;
      Quat g;
      g.c = {x, y, z, t};
      g.den = 2;
      g.normalize();
      if (alg.norm(g) != mpq_class(n)) continue;
      if (!is_primitive_in_o0(g)) continue;
      return g;
    }
  }
  return std::nullopt;
}

template <class Rng>
std::optional<LeftIdeal> random_ideal_of_norm(const Algebra& alg, const mpz_class& n, Rng& rng, int attempts) {
  if (n <= 1 || mpz_even_p(n.get_mpz_t()) || mpz_divisible_p(n.get_mpz_t(), alg.p().get_mpz_t()))
    return std::nullopt;
  Lattice o0 = maximal_order_o0();
  // An element of norm n m with m coprime to n and above p / n, then O0 gamma + O0 n.
  mpz_class m_bound = alg.p() / n + 2;
  for (int a = 0; a < attempts; ++a) {
    mpz_class m = m_bound + rng.get_z_range(m_bound * 16 + 1024);
    if (mpz_even_p(m.get_mpz_t())) m += 1;
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), m.get_mpz_t(), n.get_mpz_t());
    if (g != 1) continue;
    auto gamma = represent_integer(alg, n * m, rng, 50);
    if (!gamma) continue;
    auto ideal = left_ideal(alg, o0, *gamma, n);
    if (ideal && ideal->norm == n) return ideal;
  }
  return std::nullopt;
}

template std::optional<Quat> represent_integer(const Algebra&, const mpz_class&, gmp_randclass&, int);
template std::optional<Quat> represent_integer(const Algebra&, const mpz_class&, DrbgRandom&, int);
template std::optional<LeftIdeal> random_ideal_of_norm(const Algebra&, const mpz_class&, gmp_randclass&, int);
template std::optional<LeftIdeal> random_ideal_of_norm(const Algebra&, const mpz_class&, DrbgRandom&, int);

std::optional<std::pair<LeftIdeal, Quat>> prime_norm_equivalent(const Algebra& alg, const LeftIdeal& i,
                                                                long max_tries) {
  auto f = reduce(alg, i.lattice);
  if (!f) return std::nullopt;
  // Small combinations of the reduced basis, in boxes of growing radius. (Enumerating
  // by norm does not serve: for N(I) below sqrt(p) the two shortest vectors span
  // N(I) Z[i]-like elements whose quotients are never prime.)
  long tried = 0;
  for (long radius = 1; radius <= 64; ++radius) {
    for (long a = -radius; a <= radius; ++a)
      for (long b = -radius; b <= radius; ++b)
        for (long c = -radius; c <= radius; ++c)
          for (long d = 0; d <= radius; ++d) {
            if (std::max({std::labs(a), std::labs(b), std::labs(c), d}) != radius) continue;
            if (++tried > max_tries) return std::nullopt;
            Quat beta = alg.add(alg.add(alg.scale(f->basis[0], a), alg.scale(f->basis[1], b)),
                                alg.add(alg.scale(f->basis[2], c), alg.scale(f->basis[3], d)));
            mpq_class q = alg.norm(beta) / i.norm;
            if (q.get_den() != 1) continue;
            mpz_class qn = q.get_num();
            // The sieve's word remainders refuse most composites before the
            // exponentiations of the primality test.
            if (qn > kSieveLimit && has_small_factor(qn, 3)) continue;
            if (mpz_probab_prime_p(qn.get_mpz_t(), kPrimeReps) == 0) continue;
            auto j = ideal_times(alg, i, alg.scale(alg.conj(beta), 1, i.norm));
            if (!j || j->norm != qn) continue;
            return std::make_pair(std::move(*j), beta);
          }
  }
  return std::nullopt;
}

}  // namespace vesk_isogeny_sign
