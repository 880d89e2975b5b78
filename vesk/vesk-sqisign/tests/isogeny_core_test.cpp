// The isogeny-based core behind the wrapper's own checks: the published round-2
// level-V known answers verify, and one-bit alterations of message, key and every
// signature field are refused (apart from the pinned malleable matrix bits).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "../../vesk-isogeny/tests/kat.hpp"
#include "verifier.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using vesk_core::Bytes;
using vesk_sqisign::detail::VerifierCore;
using vesk_sqisign::detail::verify_with;

const std::vector<vesk_isogeny::testing::KatEntry>& kat() {
  static const auto e =
      vesk_isogeny::testing::load_kat(ORMEK_SOURCE_DIR "/vesk/vesk-isogeny/tests/data/sqisign-lvl5-kat.txt");
  return e;
}

// "true", "false" or the error text.
std::string verdict(const Bytes& msg, const Bytes& sig, const Bytes& pk) {
  auto r = verify_with(VerifierCore::Isogeny, msg, sig, pk);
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
// Malleability, pinned: the top bit below that bound (bit 254 - backtracking, marked
// kTopInRange) only adds a point of order 2 to one image of the challenge basis, which
// the kernel of the response isogeny does not see. The published verifier accepts the
// altered signature (its checks and arithmetic are the ones here), and so does this one,
// for every known answer and every matrix entry.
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
  // A stand-in signature is no SQIsign signature.
  auto kp = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{});
  auto sig = vesk_sqisign::sign(e.msg, kp.secret_key, kp.public_key);
  ASSERT_TRUE(sig.ok());
  EXPECT_NE(verdict(e.msg, *sig, kp.public_key), "true");
}

}  // namespace
