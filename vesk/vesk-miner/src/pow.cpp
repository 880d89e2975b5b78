#include "vesk_miner/pow.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "vesk_blake3/blake3.hpp"

namespace vesk_miner::pow {

uint64_t lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept {
  // Header and nonce always fit one block: the header is cut to 56 bytes on this path.
  const size_t n = std::min<size_t>(header.size(), 56);
  uint8_t block[vesk_blake3::BLOCK_LEN] = {};
  std::copy_n(header.data(), n, block);
  vesk_core::store_le64(block + n, nonce);
  std::array<uint32_t, 16> out;
  vesk_blake3::compress(vesk_blake3::IV, block, uint8_t(n + 8), 0,
                        vesk_blake3::CHUNK_START | vesk_blake3::CHUNK_END | vesk_blake3::ROOT, out);
  return uint64_t(out[0]) | uint64_t(out[1]) << 32;
}

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint32_t kFlags = 1 | 2 | 8;  // CHUNK_START | CHUNK_END | ROOT

// Message word order of each of the seven rounds: the identity, then the BLAKE3 message
// permutation applied once more per round.
struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule t{};
  for (int i = 0; i < 16; ++i) t.s[0][i] = uint8_t(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) t.s[r][i] = t.s[r - 1][perm[i]];
  return t;
}
constexpr Schedule kSchedule = make_schedule();

// The round function over any lane type, written once as macros so that each target's
// function (scalar, AVX2, AVX-512) expands it with its own operations and needs no
// cross-target inlining. ADD, XOR, R16, R12, R8, R7 are defined by the expanding function.
#define VESK_G(a, b, c, d, x, y) \
  a = ADD(ADD(a, b), x);         \
  d = R16(XOR(d, a));            \
  c = ADD(c, d);                 \
  b = R12(XOR(b, c));            \
  a = ADD(ADD(a, b), y);         \
  d = R8(XOR(d, a));             \
  c = ADD(c, d);                 \
  b = R7(XOR(b, c));
#define VESK_SEVEN_ROUNDS(v, m)                                       \
  _Pragma("GCC unroll 7") for (int r = 0; r < 7; ++r) {               \
    const uint8_t* s = kSchedule.s[r];                                \
    VESK_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]])                 \
    VESK_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]])                 \
    VESK_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]])                \
    VESK_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]])                \
    VESK_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]])                \
    VESK_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]])              \
    VESK_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]])               \
    VESK_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]])               \
  }

inline uint32_t rotr32(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

void compress_words(const uint32_t m[16], uint32_t block_len, uint32_t out[8]) noexcept {
#define ADD(a, b) ((a) + (b))
#define XOR(a, b) ((a) ^ (b))
#define R16(x) rotr32(x, 16)
#define R12(x) rotr32(x, 12)
#define R8(x) rotr32(x, 8)
#define R7(x) rotr32(x, 7)
  uint32_t v[16] = {kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], 0,      0,      block_len, kFlags};
  VESK_SEVEN_ROUNDS(v, m)
  for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
#undef ADD
#undef XOR
#undef R16
#undef R12
#undef R8
#undef R7
}

// One header's block with the nonce bytes left zero, and where the nonce goes: message
// words j0, j0 + 1 (and j0 + 2 when the offset is not a multiple of 4).
struct Template {
  uint32_t words[16];
  uint32_t block_len;
  unsigned j0;
  unsigned shift;  // bits: 8 x (offset mod 4)
  unsigned nonce_words;

  explicit Template(vesk_core::ByteSpan header) noexcept {
    const size_t n = std::min<size_t>(header.size(), 56);
    uint8_t block[64] = {};
    if (n) std::memcpy(block, header.data(), n);
    for (int i = 0; i < 16; ++i) words[i] = vesk_core::load_le32(block + 4 * i);
    block_len = uint32_t(n + 8);
    j0 = unsigned(n / 4);
    shift = unsigned(8 * (n % 4));
    nonce_words = shift ? 3 : 2;
  }
  // Message word j0 + k of the block for `nonce`.
  uint32_t nonce_word(unsigned k, uint64_t nonce) const noexcept {
    const uint32_t w = words[j0 + k];
    if (k == 0) return w | uint32_t(nonce << shift);
    if (k == 1) return w | uint32_t(nonce >> (32 - shift));
    return w | uint32_t(nonce >> (64 - shift));
  }
  void block_words(uint64_t nonce, uint32_t m[16]) const noexcept {
    std::memcpy(m, words, sizeof words);
    for (unsigned k = 0; k < nonce_words; ++k) m[j0 + k] = nonce_word(k, nonce);
  }
};

inline uint64_t scalar_word(const Template& t, uint64_t nonce) noexcept {
  uint32_t m[16], out[8];
  t.block_words(nonce, m);
  compress_words(m, t.block_len, out);
  return uint64_t(out[0]) | uint64_t(out[1]) << 32;
}

// ---- AVX2: eight nonces in the eight 32-bit lanes ----

__attribute__((target("avx2"))) inline void rounds_avx2(const Template& t, uint64_t base, __m256i& lo,
                                                        __m256i& hi) noexcept {
#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define R16(x) _mm256_shuffle_epi8(x, rot16)
#define R8(x) _mm256_shuffle_epi8(x, rot8)
#define R12(x) _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20))
#define R7(x) _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25))
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                         5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                                        4, 9, 10, 11, 8, 13, 14, 15, 12);
  __m256i m[16];
  for (int i = 0; i < 16; ++i) m[i] = _mm256_set1_epi32(int(t.words[i]));
  alignas(32) uint32_t lanes[3][8];
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned k = 0; k < t.nonce_words; ++k) lanes[k][i] = t.nonce_word(k, base + i);
  for (unsigned k = 0; k < t.nonce_words; ++k) m[t.j0 + k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[k]));
  __m256i v[16];
  for (int i = 0; i < 8; ++i) v[i] = _mm256_set1_epi32(int(kIv[i]));
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(int(kIv[i]));
  v[12] = _mm256_setzero_si256();
  v[13] = _mm256_setzero_si256();
  v[14] = _mm256_set1_epi32(int(t.block_len));
  v[15] = _mm256_set1_epi32(int(kFlags));
  VESK_SEVEN_ROUNDS(v, m)
  lo = _mm256_xor_si256(v[0], v[8]);
  hi = _mm256_xor_si256(v[1], v[9]);
#undef ADD
#undef XOR
#undef R16
#undef R12
#undef R8
#undef R7
}

__attribute__((target("avx2"))) std::array<uint64_t, 8> words_avx2(const Template& t, uint64_t base) noexcept {
  __m256i lo, hi;
  rounds_avx2(t, base, lo, hi);
  // Interleave words 0 and 1 of each lane into little-endian u64s, in lane order.
  const __m256i a = _mm256_unpacklo_epi32(lo, hi);  // lanes 0,1 | 4,5
  const __m256i b = _mm256_unpackhi_epi32(lo, hi);  // lanes 2,3 | 6,7
  std::array<uint64_t, 8> out;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + 4), _mm256_permute2x128_si256(a, b, 0x31));
  return out;
}

__attribute__((target("avx2"))) std::optional<Find> scan_avx2(const Template& t, uint64_t& nonce, uint64_t batches,
                                                               uint64_t target) noexcept {
  const __m256i thi = _mm256_set1_epi32(int(uint32_t(target >> 32)));
  for (uint64_t b = 0; b < batches; ++b, nonce += 8) {
    __m256i lo, hi;
    rounds_avx2(t, nonce, lo, hi);
    // Lanes whose upper half is at most the target's: max(hi, thi) == thi.
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(hi, thi), thi)));
    if (mask) {
      alignas(32) uint32_t l[8], h[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
      for (unsigned i = 0; i < 8; ++i) {
        const uint64_t w = uint64_t(l[i]) | uint64_t(h[i]) << 32;
        if ((mask >> i & 1) && w <= target) return Find{nonce + i, w};
      }
    }
  }
  return std::nullopt;
}

// ---- AVX-512: sixteen nonces in the sixteen 32-bit lanes ----

__attribute__((target("avx512f"))) inline void rounds_avx512(const Template& t, uint64_t base, __m512i& lo,
                                                             __m512i& hi) noexcept {
#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define R16(x) _mm512_maskz_ror_epi32(__mmask16(0xFFFF), x, 16)
#define R12(x) _mm512_maskz_ror_epi32(__mmask16(0xFFFF), x, 12)
#define R8(x) _mm512_maskz_ror_epi32(__mmask16(0xFFFF), x, 8)
#define R7(x) _mm512_maskz_ror_epi32(__mmask16(0xFFFF), x, 7)
  __m512i m[16];
  for (int i = 0; i < 16; ++i) m[i] = _mm512_set1_epi32(int(t.words[i]));
  alignas(64) uint32_t lanes[3][16];
  for (unsigned i = 0; i < 16; ++i)
    for (unsigned k = 0; k < t.nonce_words; ++k) lanes[k][i] = t.nonce_word(k, base + i);
  for (unsigned k = 0; k < t.nonce_words; ++k) m[t.j0 + k] = _mm512_load_si512(lanes[k]);
  __m512i v[16];
  for (int i = 0; i < 8; ++i) v[i] = _mm512_set1_epi32(int(kIv[i]));
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(int(kIv[i]));
  v[12] = _mm512_setzero_si512();
  v[13] = _mm512_setzero_si512();
  v[14] = _mm512_set1_epi32(int(t.block_len));
  v[15] = _mm512_set1_epi32(int(kFlags));
  VESK_SEVEN_ROUNDS(v, m)
  lo = _mm512_xor_si512(v[0], v[8]);
  hi = _mm512_xor_si512(v[1], v[9]);
#undef ADD
#undef XOR
#undef R16
#undef R12
#undef R8
#undef R7
}

__attribute__((target("avx512f"))) std::array<uint64_t, 16> words_avx512(const Template& t, uint64_t base) noexcept {
  __m512i lo, hi;
  rounds_avx512(t, base, lo, hi);
  alignas(64) uint32_t l[16], h[16];
  _mm512_store_si512(l, lo);
  _mm512_store_si512(h, hi);
  std::array<uint64_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = uint64_t(l[i]) | uint64_t(h[i]) << 32;
  return out;
}

__attribute__((target("avx512f"))) std::optional<Find> scan_avx512(const Template& t, uint64_t& nonce,
                                                                    uint64_t batches, uint64_t target) noexcept {
  const __m512i thi = _mm512_set1_epi32(int(uint32_t(target >> 32)));
  for (uint64_t b = 0; b < batches; ++b, nonce += 16) {
    __m512i lo, hi;
    rounds_avx512(t, nonce, lo, hi);
    const __mmask16 mask = _mm512_cmple_epu32_mask(hi, thi);
    if (mask) {
      alignas(64) uint32_t l[16], h[16];
      _mm512_store_si512(l, lo);
      _mm512_store_si512(h, hi);
      for (unsigned i = 0; i < 16; ++i) {
        const uint64_t w = uint64_t(l[i]) | uint64_t(h[i]) << 32;
        if ((mask >> i & 1) && w <= target) return Find{nonce + i, w};
      }
    }
  }
  return std::nullopt;
}

#undef VESK_G
#undef VESK_SEVEN_ROUNDS

}  // namespace

bool has_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

bool has_avx512() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

Form best_form() noexcept {
  static const Form f = has_avx512() ? Form::avx512 : has_avx2() ? Form::avx2 : Form::scalar;
  return f;
}

const char* form_name(Form form) noexcept {
  switch (form) {
    case Form::avx512: return "avx512";
    case Form::avx2: return "avx2";
    case Form::scalar: break;
  }
  return "scalar";
}

std::array<uint32_t, 8> compress8(vesk_core::ByteSpan block) noexcept {
  const size_t n = std::min<size_t>(block.size(), 64);
  uint8_t b[64] = {};
  if (n) std::memcpy(b, block.data(), n);
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = vesk_core::load_le32(b + 4 * i);
  std::array<uint32_t, 8> out;
  compress_words(m, uint32_t(n), out.data());
  return out;
}

std::array<uint64_t, 8> blake4_words_x8_scalar(vesk_core::ByteSpan header, uint64_t base) noexcept {
  const Template t(header);
  std::array<uint64_t, 8> out;
  for (unsigned i = 0; i < 8; ++i) out[i] = scalar_word(t, base + i);
  return out;
}

std::array<uint64_t, 8> blake4_words_x8_avx2(vesk_core::ByteSpan header, uint64_t base) noexcept {
  return words_avx2(Template(header), base);
}

std::array<uint64_t, 16> blake4_words_x16_avx512(vesk_core::ByteSpan header, uint64_t base) noexcept {
  return words_avx512(Template(header), base);
}

std::array<uint64_t, 8> blake4_words_x8(vesk_core::ByteSpan header, uint64_t base) noexcept {
  return has_avx2() ? blake4_words_x8_avx2(header, base) : blake4_words_x8_scalar(header, base);
}

std::optional<Find> scan(vesk_core::ByteSpan header, uint64_t start, uint64_t count, uint64_t target,
                         Form form) noexcept {
  if (form == Form::avx512 && !has_avx512()) form = Form::avx2;
  if (form == Form::avx2 && !has_avx2()) form = Form::scalar;
  const Template t(header);
  uint64_t nonce = start;
  uint64_t done = 0;
  if (form == Form::avx512) {
    const uint64_t batches = count / 16;
    if (auto f = scan_avx512(t, nonce, batches, target)) return f;
    done = batches * 16;
  } else if (form == Form::avx2) {
    const uint64_t batches = count / 8;
    if (auto f = scan_avx2(t, nonce, batches, target)) return f;
    done = batches * 8;
  }
  for (; done < count; ++done, ++nonce) {
    const uint64_t w = scalar_word(t, nonce);
    if (w <= target) return Find{nonce, w};
  }
  return std::nullopt;
}

}  // namespace vesk_miner::pow
