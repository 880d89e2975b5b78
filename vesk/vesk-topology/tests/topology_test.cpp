/*
 * Checks Alexander polynomials of whole braids, Burau matrices and Laurent arithmetic against
 * fixed results. Expected values are written with P and B, which fill their structs directly, so P
 * can also hold unreduced input. Failures are compared by their exact message, except for the long
 * braid, where a part of it is enough.
 */
#include "vesk_topology/topology.hpp"

#include <gtest/gtest.h>

namespace vesk_topology::laurent {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// LaurentPoly. Standard streams cannot print 128-bit integers, hence the cast; coefficients beyond
// 64 bits show just their low bits.
void PrintTo(const LaurentPoly& p, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < p.coeffs.size(); ++i) *os << (i ? ", " : "") << int64_t(p.coeffs[i]);
  *os << "] exp " << p.exp;
}
}  // namespace vesk_topology::laurent

namespace {

using namespace vesk_topology;

LaurentPoly P(std::vector<i128> c, int32_t e) { return LaurentPoly{std::move(c), e}; }
BraidWord B(std::vector<int32_t> word, uint32_t strands) { return BraidWord{std::move(word), strands}; }

constexpr i128 kMax = i128((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kMin = -kMax - 1;

TEST(Alexander, KnownKnotsAndLinks) {
  struct Case {
    const char* name;
    BraidWord braid;
    LaurentPoly expected;
  };
  // Coefficients run from the lowest power: {1, -1, 1} at -1 is t^-1 - 1 + t. The first two rows
  // hold letters that 0 or 1 strands do not allow and still expect 1, so the strand count has to
  // be settled before letters are checked. The rows with no coefficients close up into unlinked
  // pieces, whose polynomial is zero.
  const Case cases[] = {
      {"0 strands", B({1, 2, 3}, 0), P({1}, 0)},
      {"1 strand", B({5}, 1), P({1}, 0)},
      {"empty word", B({}, 3), P({}, 0)},
      {"trefoil", B({1, 1, 1}, 2), P({1, -1, 1}, -1)},
      {"trefoil, inverse letters", B({-1, -1, -1}, 2), P({1, -1, 1}, -1)},
      {"identity word", B({1, -1}, 3), P({}, 0)},
      {"unknot", B({1}, 2), P({1}, 0)},
      {"unknot on 3 strands", B({1, 2}, 3), P({1}, 0)},
      {"Hopf link", B({1, 1}, 2), P({-1, 1}, 0)},
      {"figure eight", B({1, -2, 1, -2}, 3), P({1, -3, 1}, -1)},
      {"cinquefoil", B({1, 1, 1, 1, 1}, 2), P({1, -1, 1, -1, 1}, -2)},
      {"trefoil on 3 strands (stabilised)", B({1, 1, 1, 2}, 3), P({1, -1, 1}, -1)},
  };
  for (const auto& c : cases) {
    auto r = alexander::alexander_poly(c.braid);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(Alexander, RefusesOutOfRangeLetters) {
  const std::string tail = " strands (need 1 \u2264 |g| \u2264 strands\u22121)";
  struct Case {
    BraidWord braid;
    std::string error;
  };
  // On 3 strands the allowed letters are 1 and 2 with either sign. The absolute value of INT32_MIN
  // does not fit int32_t, so the range test must not compute it in 32 bits.
  const Case cases[] = {
      {B({1, 0}, 3), "generator 0 out of range for 3" + tail},
      {B({3}, 3), "generator 3 out of range for 3" + tail},
      {B({-3}, 3), "generator -3 out of range for 3" + tail},
      {B({INT32_MIN}, 3), "generator -2147483648 out of range for 3" + tail},
  };
  for (const auto& c : cases) {
    auto r = alexander::alexander_poly(c.braid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  for (auto [n, i] : {std::pair{1u, 1u}, {3u, 0u}, {3u, 3u}}) {
    EXPECT_EQ(burau::burau_generator(n, i, false).error().message, "generator index out of range");
  }
}

TEST(Burau, GeneratorsAndProducts) {
  Matrix s1 = burau::burau_generator(3, 1, false).value();
  EXPECT_EQ(s1, (Matrix{{P({-1}, 1), P({}, 0)}, {P({1}, 0), P({1}, 0)}}));
  // On 4 strands the generators cover the first, an inner and the last position. The matrices are
  // one smaller than the strand count, hence identity(3).
  for (uint32_t i = 1; i <= 3; ++i) {
    auto g = burau::burau_generator(4, i, false).value();
    auto gi = burau::burau_generator(4, i, true).value();
    EXPECT_EQ(burau::mat_mul(g, gi).value(), burau::identity(3)) << i;
  }
  EXPECT_TRUE(burau::identity(0).empty());
  EXPECT_EQ(burau::mat_mul(burau::identity(2), burau::identity(3)).error().message, "dimension mismatch");
}

TEST(Laurent, Arithmetic) {
  using L = LaurentPoly;
  EXPECT_EQ(L::add(P({1}, 1), P({-1}, 1)).value(), P({}, 0));  // t + (-t) = 0, exponent 0
  EXPECT_EQ(L::add(P({1, 2}, -1), P({-2, 5}, 0)).value(), P({1, 0, 5}, -1));  // inner zero stays
  EXPECT_EQ(L::add(P({1, 2}, 0), P({-1}, 0)).value(), P({2}, 1));         // leading zero moves exponent
  EXPECT_EQ(L::mul(P({1, 1}, 0), P({-1, 1}, 0)).value(), P({-1, 0, 1}, 0));
  // Exact division.
  auto d = [](LaurentPoly a, LaurentPoly b) { return L::div_exact(a, b).value(); };
  EXPECT_FALSE(d(P({1}, 0), P({}, 0)).has_value());
  EXPECT_EQ(d(P({}, 0), P({3, 1}, 0)).value(), P({}, 0));
  EXPECT_EQ(d(P({-1, 0, 1}, 0), P({-1, 1}, 0)).value(), P({1, 1}, 0));  // (t^2-1)/(t-1)
  EXPECT_FALSE(d(P({1}, 2), P({2}, 1)).has_value());                    // t^2 / 2t
  EXPECT_EQ(d(P({6}, 2), P({2}, 5)).value(), P({3}, -3));
  EXPECT_FALSE(d(P({1, 0, 1}, 0), P({-1, 1}, 0)).has_value());          // remainder left
  EXPECT_FALSE(d(P({1}, 0), P({1, 1}, 0)).has_value());                 // smaller span
  // Normalisation.
  auto n = [](LaurentPoly p) { return L::normalize_alexander(p).value(); };
  EXPECT_EQ(n(P({1, -2}, 0)), P({-1, 2}, 0));
  // Length 3 gives exponent -(3 - 1) / 2 = -1; the input exponent 3 plays no part.
  EXPECT_EQ(n(P({1, -1, 1}, 3)), P({1, -1, 1}, -1));
  EXPECT_EQ(n(P({}, 0)), P({}, 0));
}

TEST(Laurent, OverflowIsReportedByName) {
  using L = LaurentPoly;
  EXPECT_EQ(L::add(P({kMax}, 0), P({1}, 0)).error().message, "i128 add overflow");
  EXPECT_EQ(L::sub(P({kMin}, 0), P({1}, 0)).error().message, "i128 sub overflow");
  EXPECT_EQ(L::mul(P({kMax}, 0), P({2}, 0)).error().message, "i128 mul overflow");
  EXPECT_EQ(L::neg(P({kMin}, 0)).error().message, "i128 neg overflow");
  EXPECT_EQ(L::normalize_alexander(P({1, kMin}, 0)).error().message, "i128 neg overflow");
  EXPECT_EQ(L::div_exact(P({kMin}, 0), P({-1}, 0)).error().message, "i128 div overflow");
  EXPECT_EQ(L::mul(P({1}, INT32_MAX), P({1}, 1)).error().message, "exponent overflow");
  // A long positive braid word grows its coefficients until they leave the range.
  BraidWord big{std::vector<int32_t>(400, 1), 2};
  // Overwrites the fill with -2, 1, -2, 1 and so on, the alternating signs of the figure eight
  // case. Letter -2 needs at least 3 strands, hence the new strand count.
  for (int i = 0; i < 400; ++i) big.word[size_t(i)] = (i % 2) ? 1 : -2;
  big.strands = 3;
  auto r = alexander::alexander_poly(big);
  ASSERT_FALSE(r.ok());
  // Which coefficient operation overflows first is left open, but an exponent overflow would not
  // pass, as its message lacks this text.
  EXPECT_NE(r.error().message.find("i128"), std::string::npos) << r.error().message;
}

}  // namespace
