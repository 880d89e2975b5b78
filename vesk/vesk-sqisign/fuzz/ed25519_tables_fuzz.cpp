// libFuzzer target: the repeated-key tables against verify_plain and libsodium. The
// input picks one of a few fixed signing keys (so their tables are reused, as for pinned
// producers), a message, and byte changes to the signature, the key and the message;
// also fully arbitrary (key, signature) pairs. On every input the tables, verify_plain
// and OpenSSL's Ed25519 (the plain semantics, computed independently) must agree, and the
// strict tables (gossip authors) must give exactly libsodium's strict verdict. Wherever
// the half-size-scalar engine decides, it must give both libraries' verdict; inputs with
// bit 3 of the mode byte set add a torsion point of order 8 (a multiple chosen by the
// input) to the key and to R of a signature made for that key, as a cofactored check
// would accept and the cofactorless equation mostly does not.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "ed25519_detail.hpp"
#include "vesk_sqisign/ed25519.hpp"

using namespace vesk_sqisign::ed25519;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const KeyPair& key(uint8_t which) {
  static const auto keys = [] {
    std::array<KeyPair, 40> k;
    for (size_t i = 0; i < k.size(); ++i) {
      Seed s{};
      s.fill(uint8_t(i * 7 + 1));
      k[i] = keypair_from_seed(s);
    }
    return k;
  }();
  return keys[which % keys.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  PublicKey pk{};
  Signature sig{};
  std::vector<uint8_t> msg;
  if (mode & 1) {
    // Arbitrary key and signature: 96 bytes, then the message.
    if (size < 97) return 0;
    std::memcpy(pk.data(), data + 1, 32);
    std::memcpy(sig.data(), data + 33, 64);
    msg.assign(data + 97, data + size);
  } else {
    // A real signature by one of the fixed keys, then up to four byte changes
    // (position, xor) taken from the input's tail; the rest is the message.
    const KeyPair& kp = key(data[1]);
    size_t changes = (mode >> 1) & 3;
    if (size < 2 + 2 * changes) return 0;
    const uint8_t* tail = data + size - 2 * changes;
    msg.assign(data + 2, tail);
    pk = kp.public_key;
    sig = sign(kp, vesk_core::ByteSpan(msg));
    for (size_t i = 0; i < changes; ++i) {
      const uint8_t where = tail[2 * i], x = tail[2 * i + 1];
      if (where < 64) sig[where] ^= x;
      else if (where < 96) pk[where - 64] ^= x;
      else if (!msg.empty()) msg[where % msg.size()] ^= x;
    }
  }
  if ((mode & 1) == 0 && (mode & 8) != 0 && size >= 4) {
    // A = aB + [j]T, R = rB + [k]T, S = r + h*a, with a and r drawn from the input.
    static const uint8_t t8[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                   0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                   0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
    auto torsion_add = [](uint8_t p[32], int k) {
      for (int i = 0; i < k; ++i) check(crypto_core_ed25519_add(p, p, t8) == 0);
    };
    uint8_t wide[64], a[32], r[32], h[32], ha[32];
    crypto_generichash(wide, 64, data, size, nullptr, 0);
    crypto_core_ed25519_scalar_reduce(a, wide);
    wide[0] ^= 0x5a;
    crypto_core_ed25519_scalar_reduce(r, wide);
    if (crypto_scalarmult_ed25519_base_noclamp(pk.data(), a) != 0) return 0;
    if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r) != 0) return 0;
    torsion_add(pk.data(), data[2] & 7);
    torsion_add(sig.data(), data[3] & 7);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, pk.data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, wide);
    crypto_core_ed25519_scalar_reduce(h, wide);
    crypto_core_ed25519_scalar_mul(ha, h, a);
    crypto_core_ed25519_scalar_add(sig.data() + 32, r, ha);
  }
  const vesk_core::ByteSpan m(msg);
  const bool openssl = vesk_sqisign::ed25519::detail::openssl_verify(pk, m, sig);
  const bool sodium = vesk_sqisign::ed25519::detail::sodium_verify(pk, m, sig);
  if (const auto half = vesk_sqisign::ed25519::detail::half_scalar_verify(pk, m, sig)) {
    check(*half == openssl);
    check(*half == sodium);
  }
  const bool fast = verify_plain_repeated_key(pk, m, sig);
  const bool plain = verify_plain(pk, m, sig);
  check(fast == plain);
  check(fast == openssl);
  check(verify_strict_repeated_key(pk, m, sig) == sodium);
  check(verify_strict(pk, m, sig) == sodium);
  return 0;
}
