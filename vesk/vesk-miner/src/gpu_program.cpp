#include "vesk_miner/gpu.hpp"

namespace vesk_miner::gpu {

// A work-item hashes LANES consecutive nonces at once, one per component of a `uintN`: on
// a CPU device (pocl) every operation of the compression is then one SIMD instruction over
// LANES nonces, as in the CPU engine's own forms, instead of depending on the device
// compiler to vectorise across work-items (pocl's did so only 4 wide, on the 64-bit nonce
// arithmetic). The host builds the program with LANES from the device; a GPU gets 1.
const std::string_view kBlake4Program = R"CL(
// blake4.cl: the lane-A word, one BLAKE3 compression of a single block holding the
// header (hlen bytes) and the nonce as 8 little-endian bytes; counter 0, flags
// CHUNK_START | CHUNK_END | ROOT. With rounds = 7 it is the first 8 bytes of the BLAKE3
// hash of header | nonce. Work-item g takes nonces nonce_base + 64 g + i, i < 64.

#ifndef LANES
#define LANES 1
#endif

#define CAT_(a, b) a##b
#define CAT(a, b) CAT_(a, b)

#if LANES == 1
typedef uint lanes;
typedef int lane_flags;
#define LANE_INDEX ((uint)0)
#define ANY(f) ((f) != 0)
#define STORE_LANES(v, p) ((p)[0] = (v))
#else
typedef CAT(uint, LANES) lanes;
typedef CAT(int, LANES) lane_flags;
#define ANY(f) any(f)
#define STORE_LANES(v, p) CAT(vstore, LANES)(v, 0, p)
#if LANES == 2
#define LANE_INDEX ((uint2)(0, 1))
#elif LANES == 4
#define LANE_INDEX ((uint4)(0, 1, 2, 3))
#elif LANES == 8
#define LANE_INDEX ((uint8)(0, 1, 2, 3, 4, 5, 6, 7))
#elif LANES == 16
#define LANE_INDEX ((uint16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
#else
#error LANES must be 1, 2, 4, 8 or 16
#endif
#endif

__constant uint IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// The BLAKE3 message permutation: after a round, word i takes the old word PERM[i].
__constant uchar PERM[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The device compiler inlines only what is marked so.
#define INLINE inline __attribute__((always_inline))

// Shifts, not the rotate builtin: the compiler turns these into its own rotations (byte
// shuffles for 16 and 8), where the builtin stayed a call.
#define ROTR32(x, n) (((x) >> (n)) | ((x) << (32u - (n))))

#define G(a, b, c, d, x, y)                 \
  do {                                      \
    a = a + b + (x); d = ROTR32(d ^ a, 16); \
    c = c + d;       b = ROTR32(b ^ c, 12); \
    a = a + b + (y); d = ROTR32(d ^ a, 8);  \
    c = c + d;       b = ROTR32(b ^ c, 7);  \
  } while (0)

#define ROUND()                              \
  do {                                       \
    G(s0, s4, s8, s12, m0, m1);              \
    G(s1, s5, s9, s13, m2, m3);              \
    G(s2, s6, s10, s14, m4, m5);             \
    G(s3, s7, s11, s15, m6, m7);             \
    G(s0, s5, s10, s15, m8, m9);             \
    G(s1, s6, s11, s12, m10, m11);           \
    G(s2, s7, s8, s13, m12, m13);            \
    G(s3, s4, s9, s14, m14, m15);            \
  } while (0)

// Word i of the permuted message is old word PERM[i] (the table above, written out).
#define PERMUTE()                                                                    \
  do {                                                                               \
    lanes t0 = m2, t1 = m6, t2 = m3, t3 = m10, t4 = m7, t5 = m0, t6 = m4, t7 = m13;  \
    lanes t8 = m1, t9 = m11, t10 = m12, t11 = m5, t12 = m9, t13 = m14, t14 = m15;    \
    lanes t15 = m8;                                                                  \
    m0 = t0; m1 = t1; m2 = t2; m3 = t3; m4 = t4; m5 = t5; m6 = t6; m7 = t7;          \
    m8 = t8; m9 = t9; m10 = t10; m11 = t11; m12 = t12; m13 = t13; m14 = t14;         \
    m15 = t15;                                                                       \
  } while (0)

// x moved so that its bit 0 lands at bit p of a word (p may be negative: only its upper
// bits land); nothing when it lies wholly outside the word.
INLINE lanes placed(lanes x, int p) {
  if (p <= -32 || p >= 32) return (lanes)0u;
  if (p >= 0) return x << (uint)p;
  return x >> (uint)(-p);
}

// Message word i with the nonces' bytes in place: the nonce's 64 bits start at block bit
// 8 * hlen and word i holds block bits 32i .. 32i + 31; only the nonce's own bytes are
// replaced. The position is the same for every lane.
INLINE lanes with_nonce(uint w, uint i, uint hlen, lanes lo, lanes hi) {
  const int p = (int)(8u * hlen) - (int)(32u * i);
  const lanes ones = (lanes)0xFFFFFFFFu;
  const lanes keep = ~(placed(ones, p) | placed(ones, p + 32));
  return ((lanes)w & keep) | placed(lo, p) | placed(hi, p + 32);
}

// The state set up, `rounds` rounds (seven written out: straight-line code over the
// lanes), and words 0 and 1 of the result; the message words m0 .. m15 are in scope.
#define COMPRESS(rounds, block_len, out_lo, out_hi)                                                 \
  do {                                                                                              \
    lanes s0 = IV[0], s1 = IV[1], s2 = IV[2], s3 = IV[3], s4 = IV[4], s5 = IV[5], s6 = IV[6];       \
    lanes s7 = IV[7], s8 = IV[0], s9 = IV[1], s10 = IV[2], s11 = IV[3], s12 = 0u, s13 = 0u;         \
    lanes s14 = block_len, s15 = 11u;                                                               \
    if (rounds == 7u) {                                                                             \
      ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE();               \
      ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE();                                   \
    } else {                                                                                        \
      for (uint r = 0; r < rounds; r++) {                                                           \
        ROUND();                                                                                    \
        PERMUTE();                                                                                  \
      }                                                                                             \
    }                                                                                               \
    *(out_lo) = s0 ^ s8;                                                                            \
    *(out_hi) = s1 ^ s9;                                                                            \
  } while (0)

// The LANES nonces at, at + 1, ... (wrapping past 2^64) as their low and high halves.
INLINE void nonce_lanes(ulong at, lanes* lo, lanes* hi) {
  const uint at_lo = (uint)at;
  *lo = (lanes)at_lo + LANE_INDEX;
  // A lane whose low half wrapped past 2^32 carries one into the high half.
  *hi = (lanes)(uint)(at >> 32) + select((lanes)0u, (lanes)1u, *lo < (lanes)at_lo);
}

// The block's words, read once per work-item.
#define LOAD_BLOCK()                                                                                \
  const uint b0 = base_m[0], b1 = base_m[1], b2 = base_m[2], b3 = base_m[3], b4 = base_m[4];        \
  const uint b5 = base_m[5], b6 = base_m[6], b7 = base_m[7], b8 = base_m[8], b9 = base_m[9];        \
  const uint b10 = base_m[10], b11 = base_m[11], b12 = base_m[12], b13 = base_m[13];               \
  const uint b14 = base_m[14], b15 = base_m[15]

// A work-item covers 64 consecutive nonces (a batch is a whole number of work-items), in
// 64 / LANES steps. VISIT(k, at, wlo, whi) sees step k: nonces at .. at + LANES - 1 and
// the halves of their words.
#define ITEM_NONCES 64u
#define STEPS (ITEM_NONCES / LANES)
#define FOR_EACH_STEP(VISIT)                                                                        \
  do {                                                                                              \
    LOAD_BLOCK();                                                                                   \
    const ulong first = nonce_base + (ulong)get_global_id(0) * ITEM_NONCES;                         \
    lanes lo, hi, wlo, whi;                                                                         \
    if (hlen == 32u && rounds == 7u) {                                                              \
      /* The mining header: the nonce is exactly words 8 and 9; every other word is the same */     \
      /* in every step, and so is what the first round computes without words 8 and 9 (seven */     \
      /* of its eight mixes): the compiler hoists that out of the steps. */                         \
      for (uint k = 0; k < STEPS; k++) {                                                            \
        const ulong at = first + (ulong)(k * LANES);                                                \
        nonce_lanes(at, &lo, &hi);                                                                  \
        lanes m0 = b0, m1 = b1, m2 = b2, m3 = b3, m4 = b4, m5 = b5, m6 = b6, m7 = b7, m8 = lo;      \
        lanes m9 = hi, m10 = b10, m11 = b11, m12 = b12, m13 = b13, m14 = b14, m15 = b15;            \
        COMPRESS(7u, block_len, &wlo, &whi);                                                        \
        VISIT(k, at, wlo, whi);                                                                     \
      }                                                                                             \
    } else {                                                                                        \
      for (uint k = 0; k < STEPS; k++) {                                                            \
        const ulong at = first + (ulong)(k * LANES);                                                \
        nonce_lanes(at, &lo, &hi);                                                                  \
        lanes m0 = with_nonce(b0, 0, hlen, lo, hi), m1 = with_nonce(b1, 1, hlen, lo, hi);           \
        lanes m2 = with_nonce(b2, 2, hlen, lo, hi), m3 = with_nonce(b3, 3, hlen, lo, hi);           \
        lanes m4 = with_nonce(b4, 4, hlen, lo, hi), m5 = with_nonce(b5, 5, hlen, lo, hi);           \
        lanes m6 = with_nonce(b6, 6, hlen, lo, hi), m7 = with_nonce(b7, 7, hlen, lo, hi);           \
        lanes m8 = with_nonce(b8, 8, hlen, lo, hi), m9 = with_nonce(b9, 9, hlen, lo, hi);           \
        lanes m10 = with_nonce(b10, 10, hlen, lo, hi), m11 = with_nonce(b11, 11, hlen, lo, hi);     \
        lanes m12 = with_nonce(b12, 12, hlen, lo, hi), m13 = with_nonce(b13, 13, hlen, lo, hi);     \
        lanes m14 = with_nonce(b14, 14, hlen, lo, hi), m15 = with_nonce(b15, 15, hlen, lo, hi);     \
        COMPRESS(rounds, block_len, &wlo, &whi);                                                    \
        VISIT(k, at, wlo, whi);                                                                     \
      }                                                                                             \
    }                                                                                               \
  } while (0)

// Whether any lane's word meets the target; the first such lane then makes the
// work-item's one claim on the flag, and only the winning claim writes its nonce.
INLINE int claim(lanes wlo, lanes whi, ulong target, ulong at, __global ulong* found_nonce,
                 __global volatile int* found_flag) {
  const lanes tlo = (lanes)(uint)target, thi = (lanes)(uint)(target >> 32);
  const lane_flags meets = (whi < thi) | ((whi == thi) & (wlo <= tlo));
  if (!ANY(meets)) return 0;
  int flags[LANES];
  STORE_LANES(meets, flags);
  for (uint i = 0; i < LANES; i++) {
    if (flags[i]) {
      if (atomic_cmpxchg(found_flag, 0, 1) == 0) found_nonce[0] = at + i;
      break;
    }
  }
  return 1;
}

// Nothing leaves a work-item but a hit.
#define SEARCH_VISIT(k, at, wlo, whi) \
  if (claim(wlo, whi, target, at, found_nonce, found_flag)) return

__kernel void blake4_search(__global const uint* restrict base_m, uint hlen, ulong nonce_base, ulong target,
                            uint rounds, uint block_len, __global ulong* found_nonce,
                            __global volatile int* found_flag) {
  FOR_EACH_STEP(SEARCH_VISIT);
}

#define WORDS_VISIT(k, at, wlo, whi) store_words(wlo, whi, out + (get_global_id(0) * STEPS + (k)) * LANES)

INLINE void store_words(lanes wlo, lanes whi, __global ulong* out) {
  uint lo[LANES], hi[LANES];
  STORE_LANES(wlo, lo);
  STORE_LANES(whi, hi);
  for (uint i = 0; i < LANES; i++) out[i] = (ulong)lo[i] | ((ulong)hi[i] << 32);
}

__kernel void blake4_words(__global const uint* restrict base_m, uint hlen, ulong nonce_base, uint rounds,
                           uint block_len, __global ulong* out) {
  FOR_EACH_STEP(WORDS_VISIT);
}
)CL";

}  // namespace vesk_miner::gpu
