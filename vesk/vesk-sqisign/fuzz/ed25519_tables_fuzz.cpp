// libFuzzer target: the repeated-key tables against verify_plain and libsodium. The
// input picks one of a few fixed signing keys (so their tables are reused, as for pinned
// producers), a message, and byte changes to the signature, the key and the message;
// also fully arbitrary (key, signature) pairs. On every input the tables, verify_plain
// and OpenSSL's Ed25519 (the plain semantics, computed independently) must agree, and the
// strict tables (gossip authors) must give exactly libsodium's strict verdict.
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
  const vesk_core::ByteSpan m(msg);
  const bool fast = verify_plain_repeated_key(pk, m, sig);
  const bool plain = verify_plain(pk, m, sig);
  check(fast == plain);
  check(fast == vesk_sqisign::ed25519::detail::openssl_verify(pk, m, sig));
  check(verify_strict_repeated_key(pk, m, sig) == vesk_sqisign::ed25519::detail::sodium_verify(pk, m, sig));
  return 0;
}
