// The isogeny-based core behind the wrapper's own checks: the published round-2
// level-V known answers verify, one-bit alterations of message, key and every signature
// field are refused, and the malleable matrix bits are exactly those the rule names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "../../vesk-isogeny/tests/kat.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using vesk_core::Bytes;

const std::vector<vesk_isogeny::testing::KatEntry>& kat() {
  static const auto e =
      vesk_isogeny::testing::load_kat(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  return e;
}

// "true", "false" or the error text.
std::string verdict(const Bytes& msg, const Bytes& sig, const Bytes& pk) {
  auto r = vesk_sqisign::verify(msg, sig, pk);
  if (!r.ok()) return r.error();
  return *r ? "true" : "false";
}

// Runs f(i) for i < n on every hardware thread (verification is pure and thread-safe).
template <class F>
void parallel_for(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  size_t workers = std::max(1u, std::thread::hardware_concurrency());
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

TEST(IsogenyCore, AllKnownAnswersVerifyThroughTheWrapper) {
  ASSERT_EQ(kat().size(), 50u);
  std::vector<std::string> got(kat().size());
  parallel_for(kat().size(), [&](size_t i) { got[i] = verdict(kat()[i].msg, kat()[i].sig, kat()[i].pk); });
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "true") << "entry " << kat()[i].count;
}

enum class Part { Message, PublicKey, Signature };
struct Flip {
  const char* field;
  Part part;
  size_t byte;
  int bit;
  const char* verdict;
};

constexpr const char* kBadPk = "SQIsign: invalid pk: MalformedInput";
constexpr const char* kBadSig = "SQIsign: invalid sig: MalformedInput";

// Public key: A.re (0..63), A.im (64..127), hint (128). Signature: aux A.re (0..63),
// aux A.im (64..127), backtracking (128), two-isogeny length (129), a00 (130..161),
// a01 (162..193), a10 (194..225), a11 (226..257), challenge (258..289), aux hint (290),
// challenge hint (291). Bit 7 of a field element's last byte makes it at least 2^511,
// never canonical. A matrix entry at or above 2^(255 - backtracking) is refused before
// any curve arithmetic, so its bit 255 is refused by this verifier and by the published
// one alike.
//
// Malleability: the top bit below that bound (bit 254 - backtracking, marked kTopInRange)
// only adds a point of order 2 to one image of the challenge basis and always verifies;
// the full rule for the matrix bits is MalleableMatrixBits below.
constexpr int kTopInRange = -1;
constexpr Flip kFlips[] = {
    {"message", Part::Message, 0, 0, "false"},
    {"message", Part::Message, 0, 7, "false"},
    {"pk A.re", Part::PublicKey, 0, 0, "false"},
    {"pk A.re", Part::PublicKey, 63, 7, kBadPk},
    {"pk A.im", Part::PublicKey, 64, 0, "false"},
    {"pk A.im", Part::PublicKey, 127, 7, kBadPk},
    {"pk hint", Part::PublicKey, 128, 0, "false"},
    {"pk hint", Part::PublicKey, 128, 7, "false"},
    {"aux A.re", Part::Signature, 0, 0, "false"},
    {"aux A.re", Part::Signature, 63, 7, kBadSig},
    {"aux A.im", Part::Signature, 64, 0, "false"},
    {"aux A.im", Part::Signature, 127, 7, kBadSig},
    {"backtracking", Part::Signature, 128, 0, "false"},
    {"backtracking", Part::Signature, 128, 7, "false"},
    {"two-isogeny length", Part::Signature, 129, 0, "false"},
    {"two-isogeny length", Part::Signature, 129, 7, "false"},
    {"a00", Part::Signature, 130, 0, "false"},
    {"a00", Part::Signature, 161, 7, "false"},
    {"a01", Part::Signature, 162, 0, "false"},
    {"a01", Part::Signature, 193, 7, "false"},
    {"a10", Part::Signature, 194, 0, "false"},
    {"a10", Part::Signature, 225, 7, "false"},
    {"a11", Part::Signature, 226, 0, "false"},
    {"a11", Part::Signature, 257, 7, "false"},
    {"a00", Part::Signature, 130, kTopInRange, "true"},
    {"a01", Part::Signature, 162, kTopInRange, "true"},
    {"a10", Part::Signature, 194, kTopInRange, "true"},
    {"a11", Part::Signature, 226, kTopInRange, "true"},
    {"challenge", Part::Signature, 258, 0, "false"},
    {"challenge", Part::Signature, 289, 7, "false"},
    {"aux hint", Part::Signature, 290, 0, "false"},
    {"aux hint", Part::Signature, 290, 7, "false"},
    {"challenge hint", Part::Signature, 291, 0, "false"},
    {"challenge hint", Part::Signature, 291, 7, "false"},
};

TEST(IsogenyCore, OneFlippedBitTable) {
  constexpr size_t kRows = sizeof kFlips / sizeof kFlips[0];
  const size_t jobs = kat().size() * kRows;
  std::vector<std::string> got(jobs);
  parallel_for(jobs, [&](size_t j) {
    const auto& e = kat()[j / kRows];
    const Flip& f = kFlips[j % kRows];
    Bytes msg = e.msg, sig = e.sig, pk = e.pk;
    Bytes& target = f.part == Part::Message ? msg : f.part == Part::PublicKey ? pk : sig;
    if (f.bit == kTopInRange) {
      int bit = 254 - sig.at(128);  // backtracking
      target.at(f.byte + (size_t)bit / 8) ^= (uint8_t)(1u << (bit % 8));
    } else {
      target.at(f.byte) ^= (uint8_t)(1u << f.bit);
    }
    got[j] = verdict(msg, sig, pk);
  });
  for (size_t j = 0; j < jobs; ++j) {
    const Flip& f = kFlips[j % kRows];
    EXPECT_EQ(got[j], f.verdict) << "entry " << kat()[j / kRows].count << ", " << f.field << " byte " << f.byte
                                 << (f.bit == kTopInRange ? " top in-range bit" : " bit " + std::to_string(f.bit));
  }
}

// Malleability: the matrix negated modulo 2^(255 - backtracking) is another valid
// signature of the same message (the x-only arithmetic cannot tell R from -R).
TEST(IsogenyCore, NegatedMatrixAlsoVerifies) {
  for (size_t i : {0u, 1u, 7u}) {
    Bytes sig = kat()[i].sig;
    const int f = 255 - sig[128];
    for (int m = 0; m < 4; ++m) {
      uint8_t* entry = sig.data() + 130 + 32 * m;
      // 2^f - x over 32 little-endian bytes, then reduced below 2^f (x = 0 stays 0).
      int borrow = 0;
      for (int b = 0; b < 32; ++b) {
        int v = -entry[b] - borrow;
        borrow = v < 0;
        entry[b] = (uint8_t)(v + (borrow ? 256 : 0));
      }
      for (int bit = f; bit < 256; ++bit) entry[bit / 8] &= (uint8_t)~(1u << (bit % 8));
    }
    EXPECT_NE(sig, kat()[i].sig);
    EXPECT_EQ(verdict(kat()[i].msg, sig, kat()[i].pk), "true") << "entry " << kat()[i].count;
  }
}

TEST(IsogenyCore, WrapperChecksComeFirst) {
  const auto& e = kat()[0];
  Bytes short_sig(e.sig.begin(), e.sig.end() - 1), long_pk = e.pk;
  long_pk.push_back(0);
  EXPECT_EQ(verdict(e.msg, short_sig, long_pk), "SQIsign: sig must be 292 bytes (Level 5), got 291");
  EXPECT_EQ(verdict(e.msg, e.sig, long_pk), "SQIsign: pk must be 129 bytes (Level 5), got 130");
  // A = 2 in the public key: a singular curve is a malformed key.
  Bytes pk2 = e.pk;
  std::fill(pk2.begin(), pk2.begin() + 128, 0);
  pk2[0] = 2;
  EXPECT_EQ(verdict(e.msg, e.sig, pk2), kBadPk);
}

// Which single-bit flips of a signature still verify. Only matrix bits do, and only the
// top ones below an entry's bound 2^f (f = 255 - backtracking): flipping bit k adds
// +-2^k P or +-2^k Q (a point of order 2^(f - k)) to R = a00 P + a10 Q or
// S = a01 P + a11 Q, and verification sees those points only through the kernels of the
// response isogenies and the commitment curve's j-invariant. Bit k of an entry verifies
// exactly when k >= f - depth, with r the two-isogeny length and v the 2-adic valuation
// of the entry as signed (v(0) = 256):
//   a00: 1 + min(v(a10), v(a11) + 1, r + 1)    a10: 1 + min(v(a00), v(a01) + 1, r + 1)
//   a01: 1 + min(v(a10), v(a11), r)            a11: 1 + min(v(a00), v(a01), r)
// So the top bit always verifies (depth >= 1) and no flip below bit f - 2 - r does.
int two_adic_valuation(const uint8_t* entry) {
  for (int bit = 0; bit < 256; ++bit)
    if (entry[bit / 8] >> (bit % 8) & 1) return bit;
  return 256;
}
int malleable_depth(const Bytes& sig, int m) {
  int v[4];
  for (int i = 0; i < 4; ++i) v[i] = two_adic_valuation(sig.data() + 130 + 32 * i);
  const int r = sig.at(129);
  switch (m) {
    case 0: return 1 + std::min({v[2], v[3] + 1, r + 1});
    case 2: return 1 + std::min({v[0], v[1] + 1, r + 1});
    case 1: return 1 + std::min({v[2], v[3], r});
    default: return 1 + std::min({v[0], v[1], r});
  }
}
// The verdict the rule gives for flipping signature bit `bit` (byte * 8 + bit in byte).
bool flip_verifies(const Bytes& sig, int bit) {
  if (bit < 130 * 8 || bit >= 258 * 8) return false;
  const int m = (bit - 130 * 8) / 256, k = (bit - 130 * 8) % 256, f = 255 - sig.at(128);
  return k < f && k >= f - malleable_depth(sig, m);
}

// Flips `bits` of entry e's signature one at a time and checks each verdict against the
// rule; every refused flip must be refused ("false" or a malformed encoding).
void check_flips(const vesk_isogeny::testing::KatEntry& e, const std::vector<int>& bits) {
  std::vector<std::string> got(bits.size());
  parallel_for(bits.size(), [&](size_t j) {
    Bytes sig = e.sig;
    sig[(size_t)bits[j] / 8] ^= (uint8_t)(1u << (bits[j] % 8));
    got[j] = verdict(e.msg, sig, e.pk);
  });
  for (size_t j = 0; j < bits.size(); ++j) {
    const bool want = flip_verifies(e.sig, bits[j]);
    EXPECT_EQ(got[j] == "true", want) << "entry " << e.count << ", signature byte " << bits[j] / 8 << " bit "
                                      << bits[j] % 8 << ": " << got[j];
    if (!want) {
      EXPECT_TRUE(got[j] == "false" || got[j] == kBadSig) << got[j];
    }
  }
}

// The rule on the top five in-range bits of every matrix entry (the deepest malleable
// flip in the known answers is four bits down) for answers that show every case: depth
// 4 and 3 of a00, 3 of a01, 2 of a10, the two-isogeny lengths 0 to 5.
TEST(IsogenyCore, MalleableMatrixBits) {
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 10u, 18u, 34u}) {
    const auto& e = kat()[i];
    const int f = 255 - e.sig[128];
    std::vector<int> bits;
    for (int m = 0; m < 4; ++m)
      for (int k = f - 5; k < f; ++k) bits.push_back(130 * 8 + 256 * m + k);
    check_flips(e, bits);
  }
  // The depths of entry 0 (backtracking 0, two-isogeny length 2), as a fixed point.
  EXPECT_EQ(malleable_depth(kat()[0].sig, 0), 4);
  EXPECT_EQ(malleable_depth(kat()[0].sig, 1), 3);
  EXPECT_EQ(malleable_depth(kat()[0].sig, 2), 1);
  EXPECT_EQ(malleable_depth(kat()[0].sig, 3), 1);
}

// Every bit of every known answer's signature against the rule: about 117,000
// verifications, minutes on all cores. ctest -L manual.
TEST(IsogenyCore, DISABLED_EverySignatureBitFollowsTheRule) {
  for (const auto& e : kat()) {
    std::vector<int> bits(292 * 8);
    for (int b = 0; b < 292 * 8; ++b) bits[(size_t)b] = b;
    check_flips(e, bits);
  }
}

}  // namespace
