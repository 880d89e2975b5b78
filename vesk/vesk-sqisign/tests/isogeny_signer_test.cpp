// SQIsign keys and signatures through the wrapper: the published
// round-2 level-V secret keys (rearranged into our 705-byte layout here) sign fresh
// messages that verify under the published public keys; generated and seeded keys round
// trip; altered messages, keys and key halves that do not belong together are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../../vesk-isogeny/tests/kat.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_isogeny_sign/secret_key.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using vesk_core::Bytes;
using namespace vesk_sqisign;

constexpr const char* kKatPath = ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt";

struct PublishedKey {
  int count = -1;
  Bytes pk, sk;  // sk in the published 701-byte layout
};

std::vector<PublishedKey> published_keys() {
  std::ifstream in(kKatPath);
  std::vector<PublishedKey> out;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 3);
    if (key == "count") out.push_back({std::stoi(val), {}, {}});
    else if (out.empty()) continue;
    else if (key == "pk") out.back().pk = vesk_isogeny::testing::kat_hex(val);
    else if (key == "sk") out.back().sk = vesk_isogeny::testing::kat_hex(val);
  }
  return out;
}

// The published layout: public key (129) | N (64) | alpha's four coordinates (4 x 64) |
// the matrix entries (4 x 63, little-endian); ours puts the public key last and widens
// each matrix entry to 64 bytes.
Bytes to_our_layout(const Bytes& published) {
  if (published.size() != 701) return {};
  Bytes out(SECRET_KEY_BYTES, 0);
  std::memcpy(out.data(), published.data() + 129, 5 * 64);
  for (size_t c = 0; c < 4; ++c) std::memcpy(out.data() + 5 * 64 + 64 * c, published.data() + 129 + 5 * 64 + 63 * c, 63);
  std::memcpy(out.data() + SECRET_MATERIAL_BYTES, published.data(), 129);
  return out;
}

// f(i) for i < n on a few threads (signing is pure and thread-safe).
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

// "true", "false" or the error text.
std::string verdict(const Bytes& msg, const Bytes& sig, const Bytes& pk) {
  auto r = verify(msg, sig, pk);
  if (!r.ok()) return r.error();
  return *r ? "true" : "false";
}

Bytes message_of(size_t key, size_t n) {
  return vesk_core::to_bytes("fresh message " + std::to_string(key) + "/" + std::to_string(n));
}

// Every published key signs `per_key` fresh messages (keys `step` apart); each signature
// verifies under the published public key, not with the message altered.
void published_keys_sign(size_t step, size_t per_key) {
  const auto keys = published_keys();
  ASSERT_EQ(keys.size(), 50u);
  std::vector<size_t> chosen;
  for (size_t i = 0; i < keys.size(); i += step) chosen.push_back(i);
  std::vector<std::string> got(chosen.size() * per_key), altered(chosen.size() * per_key);
  parallel_for(got.size(), [&](size_t j) {
    const PublishedKey& k = keys[chosen[j / per_key]];
    Bytes msg = message_of(size_t(k.count), j % per_key);
    auto sig = sign(msg, to_our_layout(k.sk), k.pk);
    if (!sig.ok()) {
      got[j] = sig.error();
      return;
    }
    got[j] = verdict(msg, *sig, k.pk);
    msg[0] ^= 1;
    altered[j] = verdict(msg, *sig, k.pk);
  });
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j], "true") << "entry " << keys[chosen[j / per_key]].count << " message " << j % per_key;
    EXPECT_EQ(altered[j], "false") << "entry " << keys[chosen[j / per_key]].count;
  }
}

TEST(IsogenySigner, PublishedKeysInOurLayoutAreTheLibrarysRearrangement) {
  const auto keys = published_keys();
  ASSERT_EQ(keys.size(), 50u);
  for (const auto& k : keys) {
    ASSERT_EQ(k.sk.size(), 701u);
    std::array<uint8_t, SECRET_KEY_BYTES> lib{};
    ASSERT_TRUE(vesk_isogeny_sign::convert_published_secret_key(k.sk, lib));
    const Bytes ours = to_our_layout(k.sk);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), lib.begin())) << k.count;
    EXPECT_TRUE(vesk_isogeny_sign::decode_secret_key(ours).ok()) << k.count;
  }
}

// One message for every fifth published key; all 50 keys times 10 messages is the
// manual test below.
TEST(IsogenySigner, PublishedKeysSignFreshMessages) { published_keys_sign(5, 1); }

TEST(IsogenySigner, DISABLED_EveryPublishedKeySignsTenFreshMessages) { published_keys_sign(1, 10); }

Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

const SqiKeyPair& seeded_a() {
  static const SqiKeyPair kp = keygen_from_seed(seed_of(1));
  return kp;
}
const SqiKeyPair& seeded_b() {
  static const SqiKeyPair kp = keygen_from_seed(seed_of(2));
  return kp;
}

Bytes bytes_of(const SecretBytes& s) { return Bytes(s.span().begin(), s.span().end()); }

// Keys from seeds are long-lived identities: the same seed gives the same pair on every
// machine and in every build, so a change of path that changes them must show here.
TEST(IsogenySigner, SeededKeysAreAFunctionOfTheSeed) {
  const SqiKeyPair again = keygen_from_seed(seed_of(1));
  EXPECT_EQ(bytes_of(again.secret_key), bytes_of(seeded_a().secret_key));
  EXPECT_EQ(again.public_key, seeded_a().public_key);
  EXPECT_NE(seeded_b().public_key, seeded_a().public_key);
  ASSERT_EQ(seeded_a().public_key.size(), PUBLIC_KEY_BYTES);
  ASSERT_EQ(seeded_a().secret_key.size(), SECRET_KEY_BYTES);
  EXPECT_TRUE(std::equal(seeded_a().public_key.begin(), seeded_a().public_key.end(),
                         seeded_a().secret_key.data() + SECRET_MATERIAL_BYTES));
  EXPECT_EQ(vesk_core::hex_encode(vesk_blake3::hash(seeded_a().public_key)), "6c60d07069183b7d82c5d562b7f6c61ce54d14898a761e1bac92fd58601c506f");
}

TEST(IsogenySigner, GeneratedAndSeededKeysSignAndVerify) {
  const SqiKeyPair fresh = keygen();
  EXPECT_NE(fresh.public_key, seeded_a().public_key);
  const Bytes msg = vesk_core::to_bytes("transaction id");
  for (const SqiKeyPair* kp : {&fresh, &seeded_a()}) {
    auto s1 = sign(msg, kp->secret_key, kp->public_key);
    auto s2 = sign(msg, kp->secret_key, kp->public_key);
    ASSERT_TRUE(s1.ok()) << s1.error();
    ASSERT_TRUE(s2.ok()) << s2.error();
    EXPECT_EQ(s1->size(), SIGNATURE_BYTES);
    EXPECT_NE(*s1, *s2);  // fresh commitments
    EXPECT_EQ(verdict(msg, *s1, kp->public_key), "true");
    EXPECT_EQ(verdict(msg, *s2, kp->public_key), "true");
    EXPECT_EQ(verdict(vesk_core::to_bytes("transaction iD"), *s1, kp->public_key), "false");
    EXPECT_EQ(verdict(msg, *s1, seeded_b().public_key), "false");
  }
}

// 1,000 messages under 20 keys from keygen and 20 from keygen_from_seed: each signature
// verifies, and not with a flipped message bit (about 30 CPU-minutes: a manual test).
TEST(IsogenySigner, DISABLED_ThousandMessagesUnderFortyKeys) {
  std::vector<SqiKeyPair> keys(40);
  parallel_for(keys.size(), [&](size_t i) { keys[i] = i < 20 ? keygen() : keygen_from_seed(seed_of(uint8_t(100 + i))); });
  constexpr size_t kMessages = 1000;
  std::vector<std::string> got(kMessages), flipped(kMessages);
  parallel_for(kMessages, [&](size_t j) {
    const SqiKeyPair& kp = keys[j % keys.size()];
    Bytes msg = message_of(j % keys.size(), j);
    auto sig = sign(msg, kp.secret_key, kp.public_key);
    if (!sig.ok()) {
      got[j] = sig.error();
      return;
    }
    got[j] = verdict(msg, *sig, kp.public_key);
    msg[j % msg.size()] ^= uint8_t(1u << (j % 8));
    flipped[j] = verdict(msg, *sig, kp.public_key);
  });
  for (size_t j = 0; j < kMessages; ++j) {
    EXPECT_EQ(got[j], "true") << j;
    EXPECT_EQ(flipped[j], "false") << j;
  }
}

TEST(IsogenySigner, RefusalsInTheirOrder) {
  const Bytes msg = vesk_core::to_bytes("m");
  const auto& a = seeded_a();
  const Bytes sk = bytes_of(a.secret_key);
  const Bytes pk128(a.public_key.begin(), a.public_key.end() - 1);
  const Bytes sk704(sk.begin(), sk.end() - 1);
  Bytes sk_not_prime = sk;  // N even
  sk_not_prime[0] ^= 1;
  Bytes sk_bad_pk = sk;  // the embedded public key's A.re at or above 2^511
  sk_bad_pk[SECRET_MATERIAL_BYTES + 63] |= 0x80;
  Bytes pk_bad = a.public_key;
  pk_bad[127] |= 0x80;
  // Halves that decode but do not belong together: A's secret part with B's public key,
  // and A's key with one matrix entry changed by 2 (the determinant stays odd).
  Bytes sk_other_pk = sk;
  std::copy(seeded_b().public_key.begin(), seeded_b().public_key.end(), sk_other_pk.begin() + SECRET_MATERIAL_BYTES);
  Bytes sk_other_matrix = sk;
  sk_other_matrix[5 * 64 + 1] ^= 0x02;
  ASSERT_TRUE(vesk_isogeny_sign::decode_secret_key(sk_other_pk).ok());
  ASSERT_TRUE(vesk_isogeny_sign::decode_secret_key(sk_other_matrix).ok());

  struct Case {
    const char* what;
    Bytes sk, pk;
    std::string text;
  };
  const Case cases[] = {
      {"pk length first", sk704, pk128, "SQIsign: pk must be 129 bytes (Level 5), got 128"},
      {"sk length", sk704, a.public_key, "SQIsign: invalid sk: InvalidLength"},
      {"sk norm", sk_not_prime, a.public_key, "SQIsign: invalid sk: MalformedInput"},
      {"sk's public key", sk_bad_pk, a.public_key, "SQIsign: invalid sk: MalformedInput"},
      {"pk", sk, pk_bad, "SQIsign: invalid pk: MalformedInput"},
      {"sk's halves", sk_other_pk, seeded_b().public_key, "SQIsign sign: MalformedInput"},
      {"sk's matrix", sk_other_matrix, a.public_key, "SQIsign sign: MalformedInput"},
      {"keys of two pairs", sk, seeded_b().public_key, "SQIsign self-verify: InvalidSignature"},
  };
  std::vector<std::string> got(std::size(cases));
  parallel_for(got.size(), [&](size_t i) {
    auto r = sign(msg, cases[i].sk, cases[i].pk);
    got[i] = r.ok() ? "signed" : r.error();
  });
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].text) << cases[i].what;
}

}  // namespace
