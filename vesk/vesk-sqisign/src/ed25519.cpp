#include "vesk_sqisign/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ed25519_detail.hpp"
#include "edwards_decode.hpp"
#include "sodium_init.hpp"

namespace vesk_sqisign::ed25519 {
namespace {

const uint8_t kEmpty[1] = {0};

const uint8_t* data_or_empty(vesk_core::ByteSpan s) { return s.empty() ? kEmpty : s.data(); }

// The low 255 bits (the y coordinate) are p or more: a non-canonical encoding.
bool y_non_canonical(const uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return false;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return false;
  }
  return s[0] >= 0xed;
}

// The y coordinate (low 255 bits) is that of a point of order 1, 2, 4 or 8.
bool y_of_small_order_point(const uint8_t* s) {
  static const uint8_t kSmallOrderY[5][32] = {
      {0},     // y = 0: order 4
      {1},     // y = 1: identity
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // order 2
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
  };
  for (const auto& y : kSmallOrderY) {
    if (std::memcmp(s, y, 31) == 0 && (s[31] & 0x7f) == y[31]) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool strict_only_encoding(const uint8_t point[32]) noexcept {
  return y_non_canonical(point) || y_of_small_order_point(point);
}

// Whether libsodium may refuse this signature for a reason the plain mode does not
// share: a small-order or non-canonically encoded A or R. Otherwise both run the same
// S range check, the same decoding of a canonical A and the same equation on the same
// R bytes, so libsodium's refusal is the plain refusal too.
bool strict_only_refusal_possible(const PublicKey& pk, const Signature& sig) noexcept {
  return strict_only_encoding(pk.data()) || strict_only_encoding(sig.data());
}

// The cofactorless check of RFC 8032 as OpenSSL 3 performs it: S must be below the
// group order, the key is decoded leniently (y modulo p, any sign bit), small-order
// keys are allowed, and the encoding of [S]B - [h]A must equal the R bytes.
bool openssl_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  bool ok = false;
  if (key != nullptr) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, sig.data(), sig.size(), data_or_empty(message), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  ERR_clear_error();  // failures leave entries on this thread's error queue
  return ok;
}

void challenge(const Signature& sig, const PublicKey& pk, vesk_core::ByteSpan message, uint8_t h[32]) noexcept {
  vesk_sqisign::detail::ensure_sodium();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, pk.data(), 32);
  if (!message.empty()) crypto_hash_sha512_update(&st, message.data(), message.size());
  uint8_t wide[64];
  crypto_hash_sha512_final(&st, wide);
  crypto_core_ed25519_scalar_reduce(h, wide);
}

bool sodium_verify(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept {
  vesk_sqisign::detail::ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), data_or_empty(message), message.size(), pk.data()) == 0;
}

}  // namespace detail

using detail::openssl_verify;
using detail::sodium_verify;
using detail::strict_only_refusal_possible;

KeyPair keypair_from_seed(const Seed& seed) noexcept {
  vesk_sqisign::detail::ensure_sodium();
  KeyPair kp;
  kp.seed = seed;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(kp.public_key.data(), expanded.data(), seed.data());
  vesk_core::secure_wipe(expanded);
  return kp;
}

Signature sign(const KeyPair& key, vesk_core::ByteSpan message) noexcept {
  vesk_sqisign::detail::ensure_sodium();
  // The public key hashed into the signature is always derived from the seed again:
  // signing with a mismatched public key would leak the secret scalar.
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  PublicKey pk;
  crypto_sign_seed_keypair(pk.data(), expanded.data(), key.seed.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, data_or_empty(message), message.size(), expanded.data());
  vesk_core::secure_wipe(expanded);
  return sig;
}

bool verify_plain(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept {
  // Where A and R are ordinary encodings the half-size-scalar engine gives the verdict
  // both modes share. Otherwise: every signature the strict check accepts passes the
  // plain check too (canonical S, canonical key on the curve, the same equation on the
  // same R bytes), so libsodium, twice as fast as OpenSSL here, settles valid signatures;
  // OpenSSL decides only the refusals that may stem from a strict-only rule.
  if (const auto v = detail::half_scalar_verify(pk, message, sig)) return *v;
  if (sodium_verify(pk, message, sig)) return true;
  if (!strict_only_refusal_possible(pk, sig)) return false;
  return openssl_verify(pk, message, sig);
}

bool verify_strict(const PublicKey& pk, vesk_core::ByteSpan message, const Signature& sig) noexcept {
  if (const auto v = detail::half_scalar_verify(pk, message, sig)) return *v;
  return sodium_verify(pk, message, sig);
}

bool is_valid_point(const PublicKey& encoded) noexcept {
  return vesk_sqisign::detail::edwards_y_has_point(encoded.data());
}

bool has_large_order(const PublicKey& encoded) noexcept {
  return vesk_sqisign::detail::edwards_has_large_order(encoded.data());
}

std::vector<bool> verify_batch_plain(std::span<const BatchItem> items, unsigned threads) {
  const size_t n = items.size();
  std::vector<uint8_t> verdicts(n, 0);
  unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  // Small batches are not worth a thread start (tens of microseconds each).
  constexpr size_t kMinPerWorker = 4;
  workers = unsigned(std::min<size_t>(workers, std::max<size_t>(1, n / kMinPerWorker)));
  auto run = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const BatchItem& it = items[i];
      verdicts[i] = verify_plain(it.public_key, it.message, it.signature) ? 1 : 0;
    }
  };
  if (workers <= 1) {
    run(0, n);
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    const size_t base = n / workers, extra = n % workers;
    size_t begin = 0;
    for (unsigned w = 0; w < workers; ++w) {
      size_t len = base + (w < extra ? 1 : 0);
      pool.emplace_back(run, begin, begin + len);
      begin += len;
    }
  }  // jthreads join here, before the verdicts are read
  return std::vector<bool>(verdicts.begin(), verdicts.end());
}

}  // namespace vesk_sqisign::ed25519
