#include "vesk_vdf/vdf.hpp"

#include <gtest/gtest.h>

#include "vdf_detail.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace vesk_vdf;
using vesk_core::Bytes;

struct EvalVector {
  uint64_t t;
  const char* y;
  const char* pi;
  const char* prime;
};
#include "known_answers.inc"

const ModSquaring& group() {
  static const ModSquaring g = ModSquaring::bench_2048();
  return g;
}

std::array<uint8_t, 32> seed_0_to_31() {
  std::array<uint8_t, 32> s;
  for (int i = 0; i < 32; ++i) s[size_t(i)] = uint8_t(i);
  return s;
}

BigUint n_minus(uint64_t k) {
  BigUint r = group().modulus();
  mpz_sub_ui(r.get(), r.get(), k);
  return r;
}

TEST(VdfGroup, ModulusEncodingAndRange) {
  EXPECT_EQ(group().modulus(), BigUint::from_hex(kModulusHex));
  EXPECT_EQ(group().modulus().bit_length(), 2048u);
  EXPECT_EQ(group().encode(BigUint(0)), Bytes{0});
  EXPECT_EQ(group().decode({}), BigUint(0));
  EXPECT_EQ(group().decode(Bytes{0}), BigUint(0));
  EXPECT_EQ(group().encode(BigUint(0x0102)), (Bytes{0x02, 0x01}));
  EXPECT_EQ(group().decode(Bytes{0x02, 0x01, 0x00}), BigUint(0x0102));  // not minimal, still read
  EXPECT_FALSE(group().is_valid_element(BigUint(0)));
  EXPECT_FALSE(group().is_valid_element(group().modulus()));
  EXPECT_TRUE(group().is_valid_element(BigUint(1)));
  EXPECT_TRUE(group().is_valid_element(n_minus(1)));
  EXPECT_EQ(group().identity(), BigUint(1));
  EXPECT_EQ(group().mul(BigUint(0), n_minus(1)), BigUint(0));
  EXPECT_EQ(group().mul(n_minus(1), n_minus(1)), BigUint(1));  // (-1)^2
  EXPECT_EQ(group().exp(BigUint(3), BigUint(0)), BigUint(1));
  EXPECT_EQ(group().exp(BigUint(3), BigUint(5)), BigUint(243));
}

TEST(VdfGroup, FromSeed) {
  BigUint x = group().from_seed(seed_0_to_31());
  EXPECT_EQ(x, BigUint::from_hex(kSeedElementHex));
  EXPECT_EQ(group().from_seed(seed_0_to_31()), x);
  for (uint8_t b = 0; b < 8; ++b) {
    std::array<uint8_t, 32> s{};
    s.fill(b);
    BigUint v = group().from_seed(s);
    EXPECT_TRUE(BigUint(1) < v && v < group().modulus());
    EXPECT_NE(v, x);
  }
}

TEST(Vdf, ProbablePrimes) {
  for (uint64_t n : {0ull, 1ull, 4ull, 1369ull, 3215031751ull, 9ull, 561ull}) {
    EXPECT_FALSE(is_probable_prime(BigUint(n))) << n;
  }
  for (uint64_t n : {2ull, 3ull, 37ull, 41ull, 1000000007ull}) EXPECT_TRUE(is_probable_prime(BigUint(n))) << n;
  BigUint m127;
  mpz_setbit(m127.get(), 127);
  mpz_sub_ui(m127.get(), m127.get(), 1);
  EXPECT_TRUE(is_probable_prime(m127));
}

TEST(Vdf, EvalMatchesIndependentComputation) {
  const BigUint x = group().from_seed(seed_0_to_31());
  for (const auto& v : kEval) {
    SCOPED_TRACE(v.t);
    VdfProof p = eval(group(), x, v.t).value();
    EXPECT_EQ(vesk_core::hex_encode(p.y), v.y);
    EXPECT_EQ(vesk_core::hex_encode(p.pi), v.pi);
    EXPECT_EQ(p.t, v.t);
    BigUint l = challenge_prime(group(), x, group().decode(p.y), v.t);
    EXPECT_EQ(l, BigUint::from_hex(v.prime));
    EXPECT_TRUE(l.bit(0) && l.bit(127) && is_probable_prime(l));
    EXPECT_TRUE(verify(group(), x, p));
  }
}

TEST(Vdf, StepwiseAndWholeExponentPathsAgree) {
  const BigUint x = group().from_seed(seed_0_to_31());
  for (uint64_t chunk : {1u, 7u, 64u}) {
    EXPECT_EQ(detail::eval_chunked(group(), x, 300, chunk).value(), eval(group(), x, 300).value()) << chunk;
  }
}

// Answers "stop" on its `stop_at`-th question (0: never) and counts the questions.
struct CountingStop final : detail::StopPoll {
  explicit CountingStop(uint64_t at) : stop_at(at) {}
  bool stop_now() override { return ++asked == stop_at; }
  uint64_t stop_at;
  uint64_t asked = 0;
};

// The evaluation is cut into slices with a question to the stop flag before each: with
// a slice of s squarings, ceil(t / s) questions for y and as many for pi (whole quotient:
// one per slice of its bits; stepwise: one per s quotient bits). The known answers come
// out byte for byte whatever the slice and path, and an answer "stop" ends the run there.
TEST(Vdf, SlicedEvaluationAsksTheStopFlagEverySliceAndKeepsTheAnswers) {
  const BigUint x = group().from_seed(seed_0_to_31());
  const auto& v300 = kEval[3];
  ASSERT_EQ(v300.t, 300u);
  struct Case {
    uint64_t chunk, slice, questions;
  };
  const Case cases[] = {
      {1u << 22, 1, 2 * 300 - 127},  // whole: pi's top 127 slices are zero bits, never asked
      {1u << 22, 7, 43 + 25},        // q has 173 bits: 25 slices of 7
      {1u << 22, 64, 5 + 3},         {1u << 22, 1u << 16, 1 + 1},
      {64, 7, 43 + 43},              // stepwise: one question per 7 quotient bits
      {1, 64, 5 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " slice " << c.slice);
    CountingStop never(0);
    auto p = detail::eval_chunked(group(), x, 300, c.chunk, c.slice, &never);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(vesk_core::hex_encode(p->y), v300.y);
    EXPECT_EQ(vesk_core::hex_encode(p->pi), v300.pi);
    EXPECT_EQ(never.asked, c.questions);
    for (uint64_t at : {uint64_t(1), c.questions / 2 + 1, c.questions}) {
      CountingStop stop(at);
      auto cut = detail::eval_chunked(group(), x, 300, c.chunk, c.slice, &stop);
      ASSERT_FALSE(cut.ok()) << "stop at " << at;
      EXPECT_EQ(cut.error(), VdfError::Stopped);
      EXPECT_EQ(stop.asked, at);
    }
  }
}

// t comes from whoever hands out the work: a node may ask for 2^64 - 1 squarings, which
// no run finishes. Through the flag form a set flag ends the run at its next question,
// on both paths; a clear flag changes no byte of the known answers.
TEST(Vdf, FlagFormStopsAnyTAndOtherwiseGivesTheKnownAnswers) {
  const BigUint x = group().from_seed(seed_0_to_31());
  std::atomic<bool> set{true};
  for (uint64_t t : {UINT64_MAX, uint64_t(1) << 22, uint64_t(1) << 40}) {
    auto r = eval(group(), x, t, set);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error(), VdfError::Stopped);
    EXPECT_EQ(vdf_error_text(r.error()), "VDF evaluation stopped before its t squarings were done");
  }
  // A stop that comes only once the run is under way: the questions between slices, not
  // one at the start, end it. (A run asked for 2^64 - 1 squarings ends only so.)
  CountingStop later(3);
  auto cut = detail::eval_chunked(group(), x, UINT64_MAX, uint64_t(1) << 22, 8, &later);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(later.asked, 3u);

  std::atomic<bool> clear{false};
  for (const auto& v : kEval) {
    SCOPED_TRACE(v.t);
    auto p = eval(group(), x, v.t, clear);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, eval(group(), x, v.t).value());
    EXPECT_EQ(vesk_core::hex_encode(p->y), v.y);
    EXPECT_EQ(vesk_core::hex_encode(p->pi), v.pi);
  }
  EXPECT_EQ(eval(group(), BigUint(1), 5, clear).error(), VdfError::InputOutOfRange);
}

TEST(Vdf, SmallTSatisfiesTheEquation) {
  const BigUint x = group().from_seed(std::array<uint8_t, 32>{9});
  for (uint64_t t : {1u, 2u, 10u, 200u}) {
    VdfProof p = eval(group(), x, t).value();
    BigUint y = group().decode(p.y), pi = group().decode(p.pi);
    BigUint direct, e;
    mpz_setbit(e.get(), t);
    mpz_powm(direct.get(), x.get(), e.get(), group().modulus().get());
    EXPECT_EQ(y, direct);
    BigUint l = challenge_prime(group(), x, y, t);
    BigUint r, two(2), tt(t);
    mpz_powm(r.get(), two.get(), tt.get(), l.get());
    EXPECT_EQ(group().mul(group().exp(pi, l), group().exp(x, r)), y);
  }
  VdfProof zero = eval(group(), x, 0).value();
  EXPECT_EQ(zero.y, group().encode(x));
  EXPECT_EQ(zero.pi, Bytes{1});
  EXPECT_EQ(zero.t, 0u);
  EXPECT_TRUE(verify(group(), x, zero));
}

// Evaluation takes exactly the inputs whose proofs verification accepts: 0, 1 and
// N - 1 (whose powers are 0, 1 or N - 1) and unreduced values are refused, the
// neighbours 2 and N - 2 give proofs that verify for every t. Seeding maps into
// 2 .. N - 1 and so never gives 0 or 1; it gives N - 1 for one value in N - 2.
TEST(Vdf, EvalRefusesInputsVerificationWouldRefuse) {
  BigUint n_plus_5 = group().modulus();
  mpz_add_ui(n_plus_5.get(), n_plus_5.get(), 5);
  struct Case {
    const char* name;
    BigUint x;
    bool accepted;
  };
  const Case cases[] = {
      {"0", BigUint(0), false},        {"1", BigUint(1), false},
      {"N - 1", n_minus(1), false},    {"N", group().modulus(), false},
      {"N + 5", n_plus_5, false},      {"2", BigUint(2), true},
      {"N - 2", n_minus(2), true},     {"from seed", group().from_seed(seed_0_to_31()), true},
  };
  for (const Case& c : cases) {
    for (uint64_t t : {0u, 1u, 5u, 200u}) {
      auto r = eval(group(), c.x, t);
      ASSERT_EQ(r.ok(), c.accepted) << c.name << " t=" << t;
      if (r.ok()) {
        EXPECT_TRUE(verify(group(), c.x, *r)) << c.name << " t=" << t;
      } else {
        EXPECT_EQ(r.error(), VdfError::InputOutOfRange);
        EXPECT_EQ(vdf_error_text(r.error()), "VDF input out of range: evaluation needs 1 < x < N - 1");
      }
    }
  }
}

TEST(Vdf, ChallengeDependsOnEveryInput) {
  const BigUint x(5), y(25);
  BigUint base = challenge_prime(group(), x, y, 1);
  EXPECT_NE(challenge_prime(group(), BigUint(6), y, 1), base);
  EXPECT_NE(challenge_prime(group(), x, BigUint(26), 1), base);
  EXPECT_NE(challenge_prime(group(), x, y, 2), base);
}

TEST(Vdf, VerifyRefusesAlteredAndNonCanonicalProofs) {
  const BigUint x = group().from_seed(seed_0_to_31());
  const VdfProof good = eval(group(), x, 300).value();
  const VdfProof small = eval(group(), x, 10).value();
  ASSERT_TRUE(verify(group(), x, good));
  auto with = [](VdfProof p, auto&& edit) {
    edit(p);
    return p;
  };
  auto negate = [&](const Bytes& b) {
    BigUint r = group().modulus();
    mpz_sub(r.get(), r.get(), group().decode(b).get());
    return group().encode(r);
  };
  auto plus_n = [&](const Bytes& b) {
    BigUint v = group().decode(b);
    mpz_add(v.get(), v.get(), group().modulus().get());
    return group().encode(v);
  };
  struct Case {
    const char* name;
    VdfProof proof;
  };
  const Case cases[] = {
      {"pi byte changed", with(good, [](VdfProof& p) { p.pi[0] ^= 1; })},
      {"y byte changed", with(good, [](VdfProof& p) { p.y[5] ^= 1; })},
      {"t changed", with(good, [](VdfProof& p) { p.t += 1; })},
      {"(N-y, N-pi)", with(good, [&](VdfProof& p) { p.y = negate(p.y); p.pi = negate(p.pi); })},
      {"y + N", with(good, [&](VdfProof& p) { p.y = plus_n(p.y); })},
      {"pi + N", with(good, [&](VdfProof& p) { p.pi = plus_n(p.pi); })},
      {"y with a high zero byte", with(good, [](VdfProof& p) { p.y.push_back(0); })},
      {"pi with a high zero byte", with(good, [](VdfProof& p) { p.pi.push_back(0); })},
      {"y and pi with high zero bytes", with(good, [](VdfProof& p) { p.y.push_back(0), p.pi.push_back(0); })},
      {"empty pi", with(good, [](VdfProof& p) { p.pi.clear(); })},
      {"pi = 1 for a large t", with(good, [](VdfProof& p) { p.pi = Bytes{1}; })},
      {"pi = 0", with(good, [](VdfProof& p) { p.pi = Bytes{0}; })},
      {"y = 1", with(good, [](VdfProof& p) { p.y = Bytes{1}; })},
      {"pi = N - 1 for a small t", with(small, [&](VdfProof& p) { p.pi = group().encode(n_minus(1)); })},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(group(), x, c.proof)) << c.name;
  EXPECT_FALSE(verify(group(), BigUint(7), good));  // another input
}

}  // namespace

#include "vesk_vdf/vdf_codec.hpp"

namespace {

TEST(VdfProofJson, RoundTripAndShape) {
  vesk_vdf::VdfProof p{{1, 2}, {1}, 10};
  EXPECT_EQ(vesk_codec::to_json_string(p), R"({"y":[1,2],"pi":[1],"t":10})");
  EXPECT_EQ(vesk_codec::from_json<vesk_vdf::VdfProof>(R"({"t":10,"pi":[1],"y":[1,2]})").value(), p);
  auto bad = vesk_codec::from_json<vesk_vdf::VdfProof>("true");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("struct VdfProof"), std::string::npos) << bad.error().message;
}

}  // namespace
