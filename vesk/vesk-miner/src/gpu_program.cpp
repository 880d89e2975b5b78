#include "vesk_miner/gpu.hpp"

namespace vesk_miner::gpu {

// The message words live in sixteen scalars so that the device compiler keeps them in
// registers and can vectorise across work-items; the permutation between rounds is a
// renaming through temporaries.
const std::string_view kBlake4Program = R"CL(
// blake4.cl: the lane-A word, one BLAKE3 compression of a single block holding the
// header (hlen bytes) and the nonce as 8 little-endian bytes; counter 0, flags
// CHUNK_START | CHUNK_END | ROOT. With rounds = 7 it is the first 8 bytes of the BLAKE3
// hash of header | nonce.

__constant uint IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// The BLAKE3 message permutation: after a round, word i takes the old word PERM[i].
__constant uchar PERM[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The device compiler inlines only what is marked so; a call left in the work-item code
// keeps it from running neighbouring work-items in vector lanes.
#define INLINE inline __attribute__((always_inline))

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
    uint t0 = m2, t1 = m6, t2 = m3, t3 = m10, t4 = m7, t5 = m0, t6 = m4, t7 = m13;   \
    uint t8 = m1, t9 = m11, t10 = m12, t11 = m5, t12 = m9, t13 = m14, t14 = m15;     \
    uint t15 = m8;                                                                   \
    m0 = t0; m1 = t1; m2 = t2; m3 = t3; m4 = t4; m5 = t5; m6 = t6; m7 = t7;          \
    m8 = t8; m9 = t9; m10 = t10; m11 = t11; m12 = t12; m13 = t13; m14 = t14;         \
    m15 = t15;                                                                       \
  } while (0)

// The nonce's 64 bits sit at bit offset 8 * hlen of the 512-bit block; word i holds block
// bits 32i .. 32i + 31, so it takes the nonce shifted by 32i - 8 * hlen (only its own
// bytes are replaced). Written out per word so that the words stay in registers.
INLINE uint with_nonce(uint w, uint i, uint hlen, ulong nonce) {
  int off = (int)(32u * i) - (int)(8u * hlen);
  if (off <= -32 || off >= 64) return w;
  ulong bits = off >= 0 ? (nonce >> off) : (nonce << (-off));
  ulong mask = off >= 0 ? (0xFFFFFFFFFFFFFFFFul >> off) : (0xFFFFFFFFFFFFFFFFul << (-off));
  return (w & ~(uint)mask) | (uint)bits;
}

INLINE ulong lane_a_word(__global const uint* base_m, uint hlen, ulong nonce, uint rounds, uint block_len) {
  uint m0 = with_nonce(base_m[0], 0, hlen, nonce), m1 = with_nonce(base_m[1], 1, hlen, nonce);
  uint m2 = with_nonce(base_m[2], 2, hlen, nonce), m3 = with_nonce(base_m[3], 3, hlen, nonce);
  uint m4 = with_nonce(base_m[4], 4, hlen, nonce), m5 = with_nonce(base_m[5], 5, hlen, nonce);
  uint m6 = with_nonce(base_m[6], 6, hlen, nonce), m7 = with_nonce(base_m[7], 7, hlen, nonce);
  uint m8 = with_nonce(base_m[8], 8, hlen, nonce), m9 = with_nonce(base_m[9], 9, hlen, nonce);
  uint m10 = with_nonce(base_m[10], 10, hlen, nonce), m11 = with_nonce(base_m[11], 11, hlen, nonce);
  uint m12 = with_nonce(base_m[12], 12, hlen, nonce), m13 = with_nonce(base_m[13], 13, hlen, nonce);
  uint m14 = with_nonce(base_m[14], 14, hlen, nonce), m15 = with_nonce(base_m[15], 15, hlen, nonce);
  uint s0 = IV[0], s1 = IV[1], s2 = IV[2], s3 = IV[3], s4 = IV[4], s5 = IV[5], s6 = IV[6], s7 = IV[7];
  uint s8 = IV[0], s9 = IV[1], s10 = IV[2], s11 = IV[3], s12 = 0u, s13 = 0u, s14 = block_len, s15 = 11u;
  if (rounds == 7u) {
    // The lane-A word's own count, written out: no loop is left in the work-item, so the
    // device compiler can run neighbouring work-items in vector lanes.
    ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE();
    ROUND(); PERMUTE(); ROUND(); PERMUTE(); ROUND(); PERMUTE();
  } else {
    for (uint r = 0; r < rounds; r++) {
      ROUND();
      PERMUTE();
    }
  }
  return (ulong)(s0 ^ s8) | ((ulong)(s1 ^ s9) << 32);
}

// Always run in work-groups of 64 (the host's local size): a fixed count of work-items per
// group lets the device compiler lay them out in vector lanes.
__kernel __attribute__((reqd_work_group_size(64, 1, 1))) void blake4_search(__global const uint* base_m, uint hlen, ulong nonce_base, ulong target, uint rounds,
                            uint block_len, __global ulong* found_nonce, __global volatile int* found_flag) {
  // Each work-item marks its own hit; after the barrier the first work-item of the group
  // makes the group's one claim on the flag, for the group's first hit. Keeping the atomic
  // out of the per-item part lets the device compiler vectorise it.
  __local uchar hit[64];
  size_t lid = get_local_id(0);
  ulong nonce = nonce_base + (ulong)get_global_id(0);
  ulong word = lane_a_word(base_m, hlen, nonce, rounds, block_len);
  hit[lid] = word <= target ? 1 : 0;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid == 0) {
    size_t n = get_local_size(0);
    for (size_t i = 0; i < n; i++) {
      if (hit[i]) {
        if (atomic_cmpxchg(found_flag, 0, 1) == 0) found_nonce[0] = nonce + (ulong)i;
        break;
      }
    }
  }
}

__kernel __attribute__((reqd_work_group_size(64, 1, 1))) void blake4_words(__global const uint* base_m, uint hlen, ulong nonce_base, uint rounds, uint block_len,
                           __global ulong* out) {
  size_t gid = get_global_id(0);
  out[gid] = lane_a_word(base_m, hlen, nonce_base + (ulong)gid, rounds, block_len);
}
)CL";

}  // namespace vesk_miner::gpu
