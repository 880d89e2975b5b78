#include "vesk_vdf/vdf.hpp"

#include <string>
#include <vector>

#include "vdf_detail.hpp"
#include "vesk_blake3/blake3.hpp"

namespace vesk_vdf {
namespace {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

constexpr unsigned kSmallPrimes[12] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};

// Up to this many squarings the quotient floor(2^t / l) is built whole and pi comes from
// GMP's windowed, Montgomery exponentiation: the same results as t separate squarings and
// multiplications, in less time. Longer runs build pi one quotient bit per squaring.
constexpr uint64_t kChunkBits = uint64_t(1) << 22;

// Reads a caller's flag for eval(..., stop).
class FlagPoll final : public detail::StopPoll {
 public:
  explicit FlagPoll(const std::atomic<bool>& flag) : flag_(flag) {}
  bool stop_now() override { return flag_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& flag_;
};

// 1 < x < N - 1. Outside it y would be 0, 1 or N - 1 (or x itself unreduced), and
// verification, which needs 1 < y < N, would refuse the honest proof.
bool eval_input_in_range(const ModSquaring& group, const BigUint& x) {
  BigUint n_minus_1 = group.modulus();
  mpz_sub_ui(n_minus_1.get(), n_minus_1.get(), 1);
  return BigUint(1) < x && x < n_minus_1;
}

}  // namespace

BigUint::BigUint(uint64_t x) noexcept {
  mpz_init(v_);
  mpz_import(v_, 1, -1, sizeof x, 0, 0, &x);
}

BigUint::~BigUint() {
  if (v_->_mp_alloc > 0) vesk_core::secure_wipe(v_->_mp_d, size_t(v_->_mp_alloc) * sizeof(mp_limb_t));
  mpz_clear(v_);
}

BigUint BigUint::from_le_bytes(ByteSpan bytes) {
  BigUint x;
  if (!bytes.empty()) mpz_import(x.v_, bytes.size(), -1, 1, 0, 0, bytes.data());
  return x;
}

BigUint BigUint::from_hex(std::string_view hex) {
  BigUint x;
  std::string s(hex);
  if (mpz_set_str(x.v_, s.c_str(), 16) != 0) mpz_set_ui(x.v_, 0);
  return x;
}

Bytes BigUint::to_le_bytes() const {
  if (is_zero()) return Bytes{0};
  Bytes out((mpz_sizeinbase(v_, 2) + 7) / 8);
  size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, v_);
  out.resize(count);
  return out;
}

ModSquaring ModSquaring::bench_2048() {
  BigUint n;
  mpz_setbit(n.get(), 2047);
  BigUint term = BigUint::from_hex("bf58476d1ce4e5b9");
  mpz_mul_2exp(term.get(), term.get(), 1500);
  mpz_add(n.get(), n.get(), term.get());
  term = BigUint::from_hex("9e3779b97f4a7c15");
  mpz_mul_2exp(term.get(), term.get(), 900);
  mpz_add(n.get(), n.get(), term.get());
  mpz_add_ui(n.get(), n.get(), 1);
  return ModSquaring(std::move(n));
}

BigUint ModSquaring::mul(const BigUint& a, const BigUint& b) const {
  BigUint r;
  mpz_mul(r.get(), a.get(), b.get());
  mpz_mod(r.get(), r.get(), modulus_.get());
  return r;
}

bool ModSquaring::is_valid_element(const BigUint& x) const { return !x.is_zero() && x < modulus_; }

BigUint ModSquaring::from_seed(const std::array<uint8_t, 32>& seed) const {
  vesk_blake3::Hasher h;
  h.update(ELEMENT_LABEL).update(seed);
  vesk_core::Hash32 h0 = h.finalize();
  const size_t want = modulus_.bit_length() / 8 + 8;  // 264 bytes for 2048 bits
  Bytes collected;
  collected.reserve(want + 32);
  for (uint32_t n = 0; collected.size() < want; ++n) {
    uint8_t block_input[36];
    std::copy(h0.begin(), h0.end(), block_input);
    vesk_core::store_le32(block_input + 32, n);
    vesk_core::Hash32 block = vesk_blake3::hash(ByteSpan(block_input, sizeof block_input));
    vesk_core::append(collected, block);
  }
  BigUint v = BigUint::from_le_bytes(collected);
  vesk_core::secure_wipe(collected);
  vesk_core::secure_wipe(h0);
  BigUint n_minus_2;
  mpz_sub_ui(n_minus_2.get(), modulus_.get(), 2);
  mpz_mod(v.get(), v.get(), n_minus_2.get());
  mpz_add_ui(v.get(), v.get(), 2);
  return v;
}

BigUint ModSquaring::exp(const BigUint& base, const BigUint& e) const {
  BigUint r;
  mpz_powm(r.get(), base.get(), e.get(), modulus_.get());
  return r;
}

bool is_probable_prime(const BigUint& n) {
  if (mpz_cmp_ui(n.get(), 2) < 0) return false;
  for (unsigned p : kSmallPrimes) {
    if (mpz_cmp_ui(n.get(), p) == 0) return true;
    if (mpz_divisible_ui_p(n.get(), p)) return false;
  }
  BigUint n_minus_1, d, x, a;
  mpz_sub_ui(n_minus_1.get(), n.get(), 1);
  const mp_bitcnt_t s = mpz_scan1(n_minus_1.get(), 0);
  mpz_tdiv_q_2exp(d.get(), n_minus_1.get(), s);
  for (unsigned base : kSmallPrimes) {
    mpz_set_ui(a.get(), base);
    mpz_powm(x.get(), a.get(), d.get(), n.get());
    if (mpz_cmp_ui(x.get(), 1) == 0 || mpz_cmp(x.get(), n_minus_1.get()) == 0) continue;
    bool passed = false;
    for (mp_bitcnt_t i = 1; i < s && !passed; ++i) {
      mpz_powm_ui(x.get(), x.get(), 2, n.get());
      passed = mpz_cmp(x.get(), n_minus_1.get()) == 0;
    }
    if (!passed) return false;
  }
  return true;
}

BigUint challenge_prime(const ModSquaring& group, const BigUint& x, const BigUint& y, uint64_t t) {
  vesk_blake3::Hasher h;
  h.update(CHALLENGE_LABEL).update(group.encode(x)).update(group.encode(y));
  uint8_t t_le[8];
  vesk_core::store_le64(t_le, t);
  h.update(ByteSpan(t_le, 8));
  const vesk_core::Hash32 c = h.finalize();
  BigUint l = BigUint::from_le_bytes(ByteSpan(c.data(), 16));
  mpz_setbit(l.get(), 0);
  mpz_setbit(l.get(), 127);
  while (!is_probable_prime(l)) mpz_add_ui(l.get(), l.get(), 2);
  return l;
}

std::string_view vdf_error_text(VdfError e) noexcept {
  switch (e) {
    case VdfError::InputOutOfRange:
      return "VDF input out of range: evaluation needs 1 < x < N - 1";
    case VdfError::Stopped:
      return "VDF evaluation stopped before its t squarings were done";
  }
  return "VDF error";
}

vesk_core::Result<VdfProof, VdfError> eval(const ModSquaring& group, const BigUint& x, uint64_t t) {
  if (!eval_input_in_range(group, x)) return vesk_core::Err(VdfError::InputOutOfRange);
  return detail::eval_chunked(group, x, t, kChunkBits);
}

vesk_core::Result<VdfProof, VdfError> eval(const ModSquaring& group, const BigUint& x, uint64_t t,
                                           const std::atomic<bool>& stop) {
  if (!eval_input_in_range(group, x)) return vesk_core::Err(VdfError::InputOutOfRange);
  FlagPoll poll(stop);
  return detail::eval_chunked(group, x, t, kChunkBits, STOP_POLL_SQUARINGS, &poll);
}

namespace detail {

vesk_core::Result<VdfProof, VdfError> eval_chunked(const ModSquaring& group, const BigUint& x, uint64_t t,
                                                   uint64_t chunk_bits, uint64_t slice_bits, StopPoll* stop) {
  const uint64_t slice = slice_bits == 0 ? 1 : slice_bits;
  const bool whole = t <= chunk_bits;
  mpz_srcptr n = group.modulus().get();
  auto stopped = [stop] { return stop != nullptr && stop->stop_now(); };

  // y = x^(2^t), one exponentiation by 2^slice at a time. For the whole quotient the
  // powers x^(2^(j slice)) met on the way are kept (at most chunk_bits / slice + 1).
  BigUint y = x;
  std::vector<BigUint> powers;
  if (t > 0) {
    mpz_mod(y.get(), y.get(), n);
    BigUint e;
    for (uint64_t left = t; left > 0;) {
      if (stopped()) return vesk_core::Err(VdfError::Stopped);
      const uint64_t step = left < slice ? left : slice;
      if (whole) powers.push_back(y);
      mpz_set_ui(e.get(), 0);
      mpz_setbit(e.get(), step);
      mpz_powm(y.get(), y.get(), e.get(), n);
      left -= step;
    }
  }
  const BigUint l = challenge_prime(group, x, y, t);

  // pi = x^floor(2^t / l).
  BigUint pi(1);
  if (whole) {
    // x^q = prod_j (x^(2^(j slice)))^(q_j), q_j the j-th slice of q's bits: about t
    // squarings in all, as one exponentiation by q, in slices the stop flag can cut.
    BigUint q, digit, part;
    mpz_setbit(q.get(), t);
    mpz_tdiv_q(q.get(), q.get(), l.get());
    for (const BigUint& power : powers) {
      if (q.is_zero()) break;
      if (stopped()) return vesk_core::Err(VdfError::Stopped);
      mpz_tdiv_r_2exp(digit.get(), q.get(), slice);
      mpz_tdiv_q_2exp(q.get(), q.get(), slice);
      if (digit.is_zero()) continue;
      mpz_powm(part.get(), power.get(), digit.get(), n);
      mpz_mul(pi.get(), pi.get(), part.get());
      mpz_mod(pi.get(), pi.get(), n);
    }
  } else {
    // Long division of 2^t by l, one quotient bit per squaring, as the definition runs.
    BigUint r(1), x_red;
    mpz_mod(x_red.get(), x.get(), n);
    for (uint64_t i = 0; i < t; ++i) {
      if (i % slice == 0 && stopped()) return vesk_core::Err(VdfError::Stopped);
      mpz_mul_2exp(r.get(), r.get(), 1);
      const bool bit = mpz_cmp(r.get(), l.get()) >= 0;
      if (bit) mpz_sub(r.get(), r.get(), l.get());
      mpz_mul(pi.get(), pi.get(), pi.get());
      mpz_mod(pi.get(), pi.get(), n);
      if (bit) {
        mpz_mul(pi.get(), pi.get(), x_red.get());
        mpz_mod(pi.get(), pi.get(), n);
      }
    }
  }
  return VdfProof{group.encode(y), group.encode(pi), t};
}

}  // namespace detail

bool verify(const ModSquaring& group, const BigUint& x, const VdfProof& proof) {
  const BigUint y = group.decode(proof.y);
  const BigUint pi = group.decode(proof.pi);
  // One encoding per value: no high zero bytes, no empty string.
  if (group.encode(y) != proof.y || group.encode(pi) != proof.pi) return false;
  const BigUint one(1);
  // Canonical range 1 < v < N, so that no second representation of a proof passes.
  if (!(one < y) || !(y < group.modulus())) return false;
  const BigUint l = challenge_prime(group, x, y, proof.t);
  BigUint two_t_mod_l, two(2), t_big(proof.t);
  mpz_powm(two_t_mod_l.get(), two.get(), t_big.get(), l.get());
  // When 2^t < l the quotient is 0 and pi = 1 is the only proof.
  // (l is odd and above 1, so 2^t < l exactly when t < bit_length(l).)
  const bool quotient_zero = proof.t < l.bit_length();
  if (quotient_zero ? !(pi == one) : (!(one < pi) || !(pi < group.modulus()))) return false;
  const BigUint lhs = group.mul(group.exp(pi, l), group.exp(x, two_t_mod_l));
  return lhs == y;
}

}  // namespace vesk_vdf
