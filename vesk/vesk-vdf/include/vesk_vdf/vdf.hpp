// The verifiable delay function of mining: Wesolowski's construction in the integers
// modulo a fixed public 2048-bit N. Evaluating costs t sequential squarings; checking
// costs two exponentiations with exponents below 2^128 and a 128-bit prime search.
//
// Stateless; every function is thread-safe (a BigUint is a value owned by one thread at
// a time). Big integers are exact (GMP): proofs made by one node verify on another.
#pragma once

#include <gmp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_vdf {

// An unsigned big integer with value semantics; its limbs are wiped when released.
class BigUint {
 public:
  BigUint() noexcept { mpz_init(v_); }
  explicit BigUint(uint64_t x) noexcept;
  BigUint(const BigUint& o) noexcept { mpz_init_set(v_, o.v_); }
  BigUint(BigUint&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  BigUint& operator=(const BigUint& o) noexcept {
    mpz_set(v_, o.v_);
    return *this;
  }
  BigUint& operator=(BigUint&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~BigUint();

  // Little-endian bytes (any length; empty is 0).
  static BigUint from_le_bytes(vesk_core::ByteSpan bytes);
  // Hexadecimal digits, most significant first (for constants and tests).
  static BigUint from_hex(std::string_view hex);
  // Little-endian bytes without high zero bytes; zero is the single byte 0.
  vesk_core::Bytes to_le_bytes() const;

  bool is_zero() const noexcept { return mpz_sgn(v_) == 0; }
  size_t bit_length() const noexcept { return is_zero() ? 0 : mpz_sizeinbase(v_, 2); }
  bool bit(size_t i) const noexcept { return mpz_tstbit(v_, i) != 0; }
  int compare(const BigUint& o) const noexcept { return mpz_cmp(v_, o.v_); }
  bool operator==(const BigUint& o) const noexcept { return compare(o) == 0; }
  bool operator<(const BigUint& o) const noexcept { return compare(o) < 0; }

  mpz_srcptr get() const noexcept { return v_; }
  mpz_ptr get() noexcept { return v_; }

 private:
  mpz_t v_;
};

// y, pi and t of one evaluation. JSON members "y", "pi" (arrays of byte values) and "t".
struct VdfProof {
  vesk_core::Bytes y;   // encode(x^(2^t) mod N)
  vesk_core::Bytes pi;  // encode of the Wesolowski proof
  uint64_t t = 0;
  bool operator==(const VdfProof&) const = default;
};

inline constexpr std::string_view CHALLENGE_LABEL = "vesk-vdf/wesolowski/challenge/v1";
inline constexpr std::string_view ELEMENT_LABEL = "vesk-vdf/modsq/elem/v1";

// The group of integers modulo N under multiplication.
class ModSquaring {
 public:
  // N = 2^2047 + 0xbf58476d1ce4e5b9 * 2^1500 + 0x9e3779b97f4a7c15 * 2^900 + 1.
  static ModSquaring bench_2048();

  const BigUint& modulus() const noexcept { return modulus_; }
  BigUint identity() const { return BigUint(1); }
  // (a * b) mod N.
  BigUint mul(const BigUint& a, const BigUint& b) const;
  vesk_core::Bytes encode(const BigUint& x) const { return x.to_le_bytes(); }
  // Little-endian, not reduced; empty is 0.
  BigUint decode(vesk_core::ByteSpan bytes) const { return BigUint::from_le_bytes(bytes); }
  // 0 < x < N.
  bool is_valid_element(const BigUint& x) const;
  // An element in 2 .. N-1 derived from 32 seed bytes.
  BigUint from_seed(const std::array<uint8_t, 32>& seed) const;
  // base^e mod N (1 for e = 0).
  BigUint exp(const BigUint& base, const BigUint& e) const;

 private:
  explicit ModSquaring(BigUint modulus) : modulus_(std::move(modulus)) {}
  BigUint modulus_;
};

// Miller-Rabin with the twelve fixed bases 2, 3, 5, ..., 37.
bool is_probable_prime(const BigUint& n);

// The challenge prime: the first probable prime in l0, l0 + 2, ... where l0 is the
// first 16 bytes (little-endian) of BLAKE3(CHALLENGE_LABEL | encode(x) | encode(y) |
// t as u64 LE) with bits 0 and 127 set.
BigUint challenge_prime(const ModSquaring& group, const BigUint& x, const BigUint& y, uint64_t t);

// Why an evaluation was refused; vdf_error_text() gives the message.
enum class VdfError : uint8_t {
  // x is 0, 1, N - 1 or not below N: its powers are 0, 1 or N - 1 (or a second
  // representation of an element), outputs that verify() refuses.
  InputOutOfRange,
  // The caller's stop flag was set before the t squarings were done.
  Stopped,
};
// "VDF input out of range: evaluation needs 1 < x < N - 1", "VDF evaluation stopped
// before its t squarings were done".
std::string_view vdf_error_text(VdfError e) noexcept;

// Squarings between two looks at a stop flag (about 50 ms at 2048 bits).
inline constexpr uint64_t STOP_POLL_SQUARINGS = uint64_t(1) << 16;

// The proof of x under t squarings; takes as long as t squarings. Refuses x outside
// 1 < x < N - 1 with InputOutOfRange, so every proof it returns is one verify()
// accepts. from_seed never gives 0 or 1, and N - 1 for one value in N - 2 only.
vesk_core::Result<VdfProof, VdfError> eval(const ModSquaring& group, const BigUint& x, uint64_t t);
// The same proof, but `stop` is read before every STOP_POLL_SQUARINGS squarings and the
// evaluation gives up with Stopped once it reads true. t is chosen by whoever hands out
// the work, up to 2^64 - 1 squarings: a caller that must be able to quit or move on
// (a miner given t by a node) evaluates through this form. Memory is bounded whatever t
// is: the quotient floor(2^t / l) is built whole (t bits) only up to 2^22 squarings.
vesk_core::Result<VdfProof, VdfError> eval(const ModSquaring& group, const BigUint& x, uint64_t t,
                                           const std::atomic<bool>& stop);

// Accepts when pi^l * x^(2^t mod l) = y in the group, for y and pi given in their
// canonical encodings (encode(decode(b)) == b) and canonical range 1 < v < N; pi may be
// 1 only when 2^t < l, where 1 is the one proof.
bool verify(const ModSquaring& group, const BigUint& x, const VdfProof& proof);

}  // namespace vesk_vdf
