// The wrapper over SQIsign keys and signatures: every flipped bit of message or public
// key refused, and keys an earlier build's stand-in signer made (Ed25519 in SQIsign's
// sizes, recorded here from that build) recognised and refused.
#include "vesk_sqisign/sqisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "standin_fixture.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace vesk_sqisign;
using vesk_core::Bytes;
using namespace vesk_sqisign::testing;

Bytes unhex(const char* h) { return vesk_core::hex_decode(h).value(); }

const SqiKeyPair& pair() {
  static const SqiKeyPair kp = [] {
    Seed s;
    s.fill(3);
    return keygen_from_seed(s);
  }();
  return kp;
}

TEST(SqiSign, StandinKeysAreRecognisedAndRefused) {
  const Bytes pk = unhex(kStandinPk), sk = unhex(kStandinSk), sig = unhex(kStandinSig);
  ASSERT_EQ(pk.size(), PUBLIC_KEY_BYTES);
  ASSERT_EQ(sk.size(), SECRET_KEY_BYTES);
  ASSERT_EQ(sig.size(), SIGNATURE_BYTES);
  EXPECT_TRUE(is_standin_key(pk));
  EXPECT_TRUE(is_standin_key(sk));
  const Bytes msg = vesk_core::to_bytes("stand-in fixture");
  auto v = verify(msg, sig, pk);
  EXPECT_FALSE(v.ok() && *v);
  EXPECT_EQ(sign(msg, sk, pk).error(), "SQIsign: invalid sk: MalformedInput");
  // One altered byte anywhere, another size, or a real key: not the stand-in's.
  for (size_t i : {size_t(0), size_t(40), PUBLIC_KEY_BYTES - 1}) {
    Bytes bad = pk;
    bad[i] ^= 1;
    EXPECT_FALSE(is_standin_key(bad)) << i;
  }
  for (size_t i : {size_t(0), size_t(100), SECRET_KEY_BYTES - 1}) {
    Bytes bad = sk;
    bad[i] ^= 1;
    EXPECT_FALSE(is_standin_key(bad)) << i;
  }
  EXPECT_FALSE(is_standin_key(Bytes(pk.begin(), pk.end() - 1)));
  EXPECT_FALSE(is_standin_key(Bytes()));
  EXPECT_FALSE(is_standin_key(pair().public_key));
  EXPECT_FALSE(is_standin_key(pair().secret_key));
}

// f(i) for i < n on a few threads.
template <class F>
void parallel_for(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 6);
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

TEST(SqiSign, EveryFlippedBitOfMessageOrPublicKeyIsRefused) {
  const Bytes msg = vesk_core::to_bytes("block 17");
  auto sig = sign(msg, pair().secret_key, pair().public_key);
  ASSERT_TRUE(sig.ok()) << sig.error();
  ASSERT_EQ(verify(msg, *sig, pair().public_key).value(), true);
  const size_t msg_bits = msg.size() * 8, pk_bits = PUBLIC_KEY_BYTES * 8;
  std::vector<char> accepted(msg_bits + pk_bits, 0);
  parallel_for(accepted.size(), [&](size_t b) {
    Bytes m = msg, pk = pair().public_key;
    if (b < msg_bits) m[b / 8] ^= uint8_t(1u << (b % 8));
    else pk[(b - msg_bits) / 8] ^= uint8_t(1u << ((b - msg_bits) % 8));
    auto r = verify(m, *sig, pk);
    accepted[b] = r.ok() && *r;
  });
  for (size_t b = 0; b < accepted.size(); ++b) EXPECT_FALSE(accepted[b]) << (b < msg_bits ? "message bit " : "key bit ") << (b < msg_bits ? b : b - msg_bits);
}

}  // namespace
