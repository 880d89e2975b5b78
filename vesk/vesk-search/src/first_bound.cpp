#include "first_bound.hpp"

#include <bit>

#include "vesk_search/signals.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vesk_search::first_bound {

Query Query::make(double title_cap, double phrase, double coverage, double boost, std::optional<uint64_t> now) {
  const auto& bw = SearchEngine::kBaseWeights;
  const auto& rw = SearchEngine::kRankerWeights;
  Query q;
  q.title_part = rw[2] * clamp01(title_cap);
  q.phrase_part = rw[3] * clamp01(phrase);
  q.coverage_part = rw[4] * clamp01(coverage);
  q.boost_base = bw[4] * boost;
  q.boost_part = rw[8] * clamp01(boost);
  q.now = now;
  // Widened past any rounding of exp (and of the polynomial that stands for it).
  auto widened = [](double f) { return std::min(1.0, f + f * 1e-9 + 1e-300); };
  q.far_cap = now && *now >= kFarMs ? widened(freshness_score(*now - kFarMs, now)) : 1.0;
  return q;
}

void bounds_one_by_one(const Query& q, const Columns& c, size_t n, const Out& out) {
  for (size_t i = 0; i < n; ++i) one(q, c, i, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Each step below is the scalar form's IEEE operation on four lanes: max_pd(0, x) is
// std::max(x, 0.0) and min_pd(1, x) std::min(x, 1.0) (both keep x when equal, and a NaN),
// min_pd(x, 1) is std::min(1.0, x); sqrt, division and conversions round as theirs do.
#define VESK_AVX2 __attribute__((target("avx2"), always_inline)) inline
VESK_AVX2 __m256d splat(double x) { return _mm256_set1_pd(x); }
VESK_AVX2 __m256d add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
VESK_AVX2 __m256d sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
VESK_AVX2 __m256d mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
VESK_AVX2 __m256d clamp(__m256d x) {
  return _mm256_min_pd(_mm256_set1_pd(1.0), _mm256_max_pd(_mm256_setzero_pd(), x));
}

// signals_folded::exp_near of four x in [-700, 0].
VESK_AVX2 __m256d exp_near(__m256d x) {
  constexpr double k64Log2e = 64 * 1.4426950408889634, kLn2Hi = 0x1.62e42fee00000p-7, kLn2Lo = 0x1.a39ef35793c76p-39;
  constexpr double kRound = 0x1.8p52;
  const __m256d y = add(mul(x, splat(k64Log2e)), splat(kRound));
  const __m256d nd = sub(y, splat(kRound));
  const __m256d r = sub(sub(x, mul(nd, splat(kLn2Hi))), mul(nd, splat(kLn2Lo)));
  // y is kRound + n with n an integer of at most 2^16: n is the difference of their bits.
  const __m256i n = _mm256_sub_epi64(_mm256_castpd_si256(y), _mm256_set1_epi64x(std::bit_cast<int64_t>(kRound)));
  const __m256d r2 = mul(r, r);
  const __m256d p = add(add(splat(1.0), r),
                        mul(r2, add(add(splat(0.5), mul(r, splat(1.0 / 6.0))),
                                    mul(r2, add(add(splat(1.0 / 24.0), mul(r, splat(1.0 / 120.0))),
                                                mul(r2, splat(1.0 / 720.0)))))));
  const __m256d table = _mm256_i64gather_pd(signals_folded::kExpTable.at, _mm256_and_si256(n, _mm256_set1_epi64x(63)), 8);
  // 2^(n >> 6): (n >> 6) + 1023 is (n + 1023 * 64) >> 6, shifted as unsigned since
  // n > -65,472 over the range.
  const __m256i biased = _mm256_add_epi64(n, _mm256_set1_epi64x(1023 * 64));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_srli_epi64(biased, 6), 52));
  return mul(mul(p, table), scale);
}

// Four candidates' closeness: `known` where it is not NaN, else closeness_of.
VESK_AVX2 __m256d closeness4(const Query& q, const Columns& c, size_t i) {
  const __m128 d = _mm_loadu_ps(c.dot + i), nb = _mm_loadu_ps(c.norm_sq + i);
  const __m128 cosine = _mm_div_ps(d, _mm_mul_ps(_mm_sqrt_ps(nb), _mm_set1_ps(q.q_root)));
  const __m256d of_dot = _mm256_cvtps_pd(_mm_mul_ps(_mm_add_ps(cosine, _mm_set1_ps(1.0f)), _mm_set1_ps(0.5f)));
  // A row of norm 0 is at 0 (q_norm_sq 0 is left to the scalar form).
  const __m256d empty = _mm256_cmp_pd(_mm256_cvtps_pd(nb), _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m256d computed = _mm256_blendv_pd(of_dot, _mm256_setzero_pd(), empty);
  const __m256d known = _mm256_loadu_pd(c.known + i);
  return _mm256_blendv_pd(known, computed, _mm256_cmp_pd(known, known, _CMP_UNORD_Q));
}

// bound_of four at a time. Needs a clock below 2^52 ms: every time in milliseconds and
// every difference of two is then exact in a double, as the scalar form's integers are.
__attribute__((target("avx2"))) void bounds_avx2(const Query& q, const Columns& c, size_t n, const Out& out) {
  const auto& bw = SearchEngine::kBaseWeights;
  const auto& rw = SearchEngine::kRankerWeights;
  const __m256d zero = _mm256_setzero_pd(), one = splat(1.0);
  const __m256d now = splat(double(*q.now));
  const __m256d title_part = splat(q.title_part), phrase_part = splat(q.phrase_part);
  const __m256d coverage_part = splat(q.coverage_part);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d t = _mm256_loadu_pd(c.t + i);
    const __m256d sim = closeness4(q, c, i);
    const __m256d tc = clamp(t);
    const __m256d pr5 = clamp(mul(splat(5.0), _mm256_loadu_pd(c.rank + i)));
    const __m256d quality = _mm256_loadu_pd(c.quality + i);
    const __m256d base_part = add(mul(splat(bw[0]), tc), mul(splat(bw[1]), pr5));
    __m256d ranker_part = add(mul(splat(rw[0]), tc), mul(splat(rw[1]), clamp(sim)));
    ranker_part = add(add(add(ranker_part, title_part), phrase_part), coverage_part);
    const __m256d authority = clamp(_mm256_loadu_pd(c.authority + i));
    ranker_part = add(ranker_part, mul(splat(rw[5]), add(mul(splat(0.65), pr5), mul(splat(0.35), authority))));
    ranker_part = add(ranker_part, mul(splat(rw[6]), clamp(quality)));
    const __m256d quality_part = mul(splat(bw[3]), quality);

    // freshness_cap: the crawl time in milliseconds (exact: below 2^53) and its age.
    const __m128i crawled = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.crawled + i));
    const __m256d crawled_d =
        add(_mm256_cvtepi32_pd(_mm_xor_si128(crawled, _mm_set1_epi32(INT32_MIN))), splat(2147483648.0));
    const __m256d at = mul(sub(crawled_d, one), splat(1000.0));
    const __m256d age = _mm256_max_pd(zero, sub(now, at));
    const __m256d far = _mm256_and_pd(_mm256_cmp_pd(at, now, _CMP_LE_OQ),
                                      _mm256_cmp_pd(sub(now, at), splat(double(Query::kFarMs)), _CMP_GE_OQ));
    // Lanes whose freshness comes from elsewhere are held to exp_near's range.
    const __m256d x = _mm256_max_pd(splat(-700.0), mul(age, splat(-1.0 / (86'400'000.0 * 30.0))));
    const __m256d e = exp_near(x);
    __m256d f = _mm256_min_pd(add(add(e, mul(e, splat(1e-9))), splat(1e-300)), one);
    f = _mm256_blendv_pd(f, splat(q.far_cap), far);
    f = _mm256_blendv_pd(f, one, _mm256_cmp_pd(crawled_d, splat(double(UINT32_MAX)), _CMP_EQ_OQ));
    f = _mm256_blendv_pd(f, splat(0.5), _mm256_cmp_pd(crawled_d, zero, _CMP_EQ_OQ));

    const __m256d base = clamp(add(add(add(base_part, mul(splat(bw[2]), f)), quality_part), splat(q.boost_base)));
    const __m256d ranker =
        clamp(add(add(ranker_part, mul(splat(rw[7]), _mm256_min_pd(one, f))), splat(q.boost_part)));
    _mm256_storeu_pd(out.bound + i, clamp(add(mul(splat(0.45), base), mul(splat(0.55), ranker))));
    const int ranked = _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(t, zero, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(sim, splat(Query::kSemanticThreshold), _CMP_GE_OQ)));
    for (int j = 0; j < 4; ++j) out.ranked[i + size_t(j)] = uint8_t(ranked >> j & 1);
  }
  for (; i < n; ++i) first_bound::one(q, c, i, out);
}
#undef VESK_AVX2

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace
#endif

bool four_at_a_time() {
#if defined(__x86_64__) && defined(__GNUC__)
  return kHasAvx2;
#else
  return false;
#endif
}

void bounds(const Query& q, const Columns& c, size_t n, const Out& out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2 && q.now && *q.now < (uint64_t(1) << 52) && q.q_norm_sq != 0.0f) return bounds_avx2(q, c, n, out);
#endif
  bounds_one_by_one(q, c, n, out);
}

}  // namespace vesk_search::first_bound
