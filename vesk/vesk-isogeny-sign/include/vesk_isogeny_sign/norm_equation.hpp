// Norm equations: sums of two squares (Cornacchia), elements of O0 of a given norm,
// random ideals of a given norm, equivalent ideals of prime norm. Every search has an
// attempt bound and reports failure as nullopt. Not constant time.
#pragma once

#include <utility>

#include "vesk_isogeny_sign/ideal.hpp"

namespace vesk_isogeny_sign {

// x^2 + y^2 = q for q = 2 or a prime q = 1 mod 4 (q is not checked for primality: a
// composite may fail or give one of its representations). nullopt otherwise.
std::optional<std::pair<mpz_class, mpz_class>> cornacchia(const mpz_class& q);

// x^2 + y^2 = n after removing the primes below trial_bound; the cofactor must be 1 or
// a prime = 1 mod 4 (as far as its square root of -1 tells: a composite passes with
// negligible chance, and then with a correct representation). nullopt when n has no
// such representation found.
std::optional<std::pair<mpz_class, mpz_class>> sum_of_two_squares(const mpz_class& n,
                                                                  unsigned long trial_bound = 1000);

// The randomized routines take GMP's generator or `DrbgRandom` (drbg.hpp) as Rng.

// A primitive element of O0 (not in m O0 for any m > 1) of reduced norm n, n > p
// roughly; nullopt after `attempts` draws.
template <class Rng>
std::optional<Quat> represent_integer(const Algebra& alg, const mpz_class& n, Rng& rng, int attempts = 10000);

// A random left O0-ideal of norm n (n odd, coprime to p), nullopt after `attempts`.
template <class Rng>
std::optional<LeftIdeal> random_ideal_of_norm(const Algebra& alg, const mpz_class& n, Rng& rng,
                                              int attempts = 1000);

// J = I conj(beta) / N(I), equivalent to I, of prime norm nrd(beta) / N(I), with beta
// a small combination of the reduced basis of I; nullopt after max_tries candidates.
std::optional<std::pair<LeftIdeal, Quat>> prime_norm_equivalent(const Algebra& alg, const LeftIdeal& i,
                                                                long max_tries = 100000);

}  // namespace vesk_isogeny_sign
