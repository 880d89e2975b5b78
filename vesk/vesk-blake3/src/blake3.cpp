#include "vesk_blake3/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string_view>

#include "blake3_impl.hpp"

namespace vesk_blake3 {
namespace detail {
namespace {

inline uint32_t rotr32(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

__attribute__((always_inline)) inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 7);
}

template <int R>
__attribute__((always_inline)) inline void round_fixed(uint32_t* s, const uint32_t* m) {
  constexpr const uint8_t* k = MSG_SCHEDULE[R];
  g(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
  g(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
  g(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
  g(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
  g(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
  g(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
  g(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
  g(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
}

inline void compress_state(uint32_t state[16], const uint32_t cv[8], const uint8_t block[BLOCK_LEN],
                           uint8_t block_len, uint64_t counter, uint8_t flags, unsigned rounds) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = vesk_core::load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) state[i] = cv[i];
  state[8] = IV[0];
  state[9] = IV[1];
  state[10] = IV[2];
  state[11] = IV[3];
  state[12] = uint32_t(counter);
  state[13] = uint32_t(counter >> 32);
  state[14] = block_len;
  state[15] = flags;
  if (rounds == FULL_ROUNDS) {
    // Unrolled so every message index is a constant and the state stays in registers.
    round_fixed<0>(state, m);
    round_fixed<1>(state, m);
    round_fixed<2>(state, m);
    round_fixed<3>(state, m);
    round_fixed<4>(state, m);
    round_fixed<5>(state, m);
    round_fixed<6>(state, m);
    return;
  }
  for (unsigned r = 0; r < rounds; ++r) {
    // Rounds past the seventh reuse the schedule cyclically (only reduced-round
    // variants differ from the standard function).
    const uint8_t* s = MSG_SCHEDULE[r % 7];
    g(state, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(state, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(state, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(state, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(state, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(state, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(state, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(state, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < num_inputs; ++i) {
    std::array<uint32_t, 8> cv;
    std::copy(key, key + 8, cv.begin());
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place(cv, inputs[i] + b * BLOCK_LEN, BLOCK_LEN, counter, block_flags);
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w) vesk_core::store_le32(out + 4 * w, cv[w]);
    out += OUT_LEN;
    if (increment_counter) ++counter;
  }
}

void compress_each_portable(size_t n, const uint8_t* const* cvs, const uint8_t* const* blocks,
                            const uint64_t* counters, const uint8_t* block_lens, const uint8_t* flags,
                            uint8_t* const* out) {
  for (size_t i = 0; i < n; ++i) {
    std::array<uint32_t, 8> cv;
    for (int w = 0; w < 8; ++w) cv[w] = vesk_core::load_le32(cvs[i] + 4 * w);
    compress_in_place(cv, blocks[i], block_lens[i], counters[i], flags[i]);
    for (int w = 0; w < 8; ++w) vesk_core::store_le32(out[i] + 4 * w, cv[w]);
  }
}

namespace {

// Widest first; the first one this CPU has is the default.
#if defined(__wasi__)
constexpr Dispatch kLevels[] = {{hash_many_portable, compress_each_portable, 1, "portable"}};  // no x86 kernels
bool cpu_has_level(const Dispatch&) noexcept { return true; }
#else
constexpr Dispatch kLevels[] = {{hash_many_avx512, compress_each_avx512, 16, "avx512"},
                                {hash_many_avx2, compress_each_avx2, 8, "avx2"},
                                {hash_many_sse41, compress_each_sse41, 4, "sse41"},
                                {hash_many_portable, compress_each_portable, 1, "portable"}};
bool cpu_has_level(const Dispatch& d) noexcept {
  __builtin_cpu_init();
  const std::string_view name = d.name;
  if (name == "avx512") return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (name == "avx2") return __builtin_cpu_supports("avx2");
  if (name == "sse41") return __builtin_cpu_supports("sse4.1");
  return true;
}
#endif

const Dispatch* best_level() noexcept {
  for (const auto& d : kLevels)
    if (cpu_has_level(d)) return &d;
  return &kLevels[std::size(kLevels) - 1];
}

// Relaxed: every level gives the same bytes, only the speed differs.
std::atomic<const Dispatch*>& chosen_level() noexcept {
  static std::atomic<const Dispatch*> chosen{best_level()};
  return chosen;
}

}  // namespace

const Dispatch& dispatch() noexcept { return *chosen_level().load(std::memory_order_relaxed); }

bool use_simd_level(const char* name) noexcept {
  if (name == nullptr) {
    chosen_level().store(best_level(), std::memory_order_relaxed);
    return true;
  }
  for (const auto& d : kLevels)
    if (std::string_view(d.name) == name && cpu_has_level(d)) {
      chosen_level().store(&d, std::memory_order_relaxed);
      return true;
    }
  return false;
}

}  // namespace detail

using detail::dispatch;
using detail::Dispatch;
using detail::MAX_SIMD_DEGREE;

namespace detail {

void compress_portable(const uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len, uint64_t counter,
                       uint8_t flags, unsigned rounds, uint32_t out[16]) noexcept {
  uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags, rounds);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void compress_in_place_portable(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len, uint64_t counter,
                                uint8_t flags, unsigned rounds) noexcept {
  uint32_t s[16];
  compress_state(s, cv, block, block_len, counter, flags, rounds);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

namespace {
bool cpu_has_sse41() noexcept {
  static const bool has = [] {
#if defined(__wasi__)
    return false;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
#endif
  }();
  return has;
}
// Relaxed: the choice is the same function either way, only its speed differs.
std::atomic<bool>& sse41_on() noexcept {
  static std::atomic<bool> on{cpu_has_sse41()};
  return on;
}
}  // namespace

bool sse41_compress_active() noexcept { return sse41_on().load(std::memory_order_relaxed); }

bool use_sse41_compress(bool on) noexcept {
  if (on && !cpu_has_sse41()) return false;
  sse41_on().store(on, std::memory_order_relaxed);
  return true;
}

}  // namespace detail

void compress(const std::array<uint32_t, 8>& cv, const uint8_t block[BLOCK_LEN], uint8_t block_len,
              uint64_t counter, uint8_t flags, std::array<uint32_t, 16>& out, unsigned rounds) noexcept {
  if (detail::sse41_compress_active()) detail::compress_sse41(cv.data(), block, block_len, counter, flags, rounds, out.data());
  else detail::compress_portable(cv.data(), block, block_len, counter, flags, rounds, out.data());
}

void compress_in_place(std::array<uint32_t, 8>& cv, const uint8_t block[BLOCK_LEN], uint8_t block_len,
                       uint64_t counter, uint8_t flags, unsigned rounds) noexcept {
  if (detail::sse41_compress_active()) detail::compress_in_place_sse41(cv.data(), block, block_len, counter, flags, rounds);
  else detail::compress_in_place_portable(cv.data(), block, block_len, counter, flags, rounds);
}

const char* simd_level() noexcept { return dispatch().name; }

void hash_many_64(ByteSpan inputs, MutByteSpan out) noexcept {
  // Each input is one whole chunk of one block: start, end and root on that block, counter 0.
  const size_t n = inputs.size() / BLOCK_LEN;
  const auto& d = dispatch();
  constexpr size_t kBatch = 4 * MAX_SIMD_DEGREE;
  const uint8_t* ptrs[kBatch];
  for (size_t i = 0; i < n; i += kBatch) {
    const size_t m = std::min(kBatch, n - i);
    for (size_t j = 0; j < m; ++j) ptrs[j] = inputs.data() + (i + j) * BLOCK_LEN;
    d.hash_many(ptrs, m, 1, IV.data(), 0, false, 0, CHUNK_START, CHUNK_END | ROOT, out.data() + i * OUT_LEN);
  }
}

namespace {
// Offset of the input's last block (the first block of an empty input).
size_t last_block_at(size_t n) noexcept { return n == 0 ? 0 : (n - 1) / BLOCK_LEN * BLOCK_LEN; }
}  // namespace

std::array<uint32_t, 8> one_chunk_prefix(ByteSpan input) noexcept {
  std::array<uint32_t, 8> cv = IV;
  const size_t whole = last_block_at(input.size()) / BLOCK_LEN;
  for (size_t i = 0; i < whole; ++i)
    compress_in_place(cv, input.data() + i * BLOCK_LEN, BLOCK_LEN, 0, i == 0 ? CHUNK_START : 0);
  return cv;
}

Hash32 one_chunk_finish(std::array<uint32_t, 8> cv, ByteSpan input) noexcept {
  const size_t last = last_block_at(input.size());
  uint8_t block[BLOCK_LEN] = {};  // a short last block is zero-padded
  const size_t len = input.size() - last;
  if (len) std::memcpy(block, input.data() + last, len);
  compress_in_place(cv, block, uint8_t(len), 0, uint8_t(CHUNK_END | ROOT | (last == 0 ? CHUNK_START : 0)));
  Hash32 out;
  for (size_t i = 0; i < 8; ++i) vesk_core::store_le32(out.data() + 4 * i, cv[i]);
  return out;
}

namespace {

// Up to this many chunks an input takes the side-by-side path of hash_each; a longer one
// has lanes enough of its own.
constexpr size_t kEachMaxChunks = 16;

// The key of plain hashing as a chaining value in bytes.
const uint8_t* iv_bytes() noexcept {
  static const auto bytes = [] {
    std::array<uint8_t, OUT_LEN> b;
    for (size_t i = 0; i < 8; ++i) vesk_core::store_le32(b.data() + 4 * i, IV[i]);
    return b;
  }();
  return bytes.data();
}

// One batch of independent compressions for the side-by-side kernel.
template <size_t N>
struct EachBatch {
  const uint8_t* cv[N];
  const uint8_t* block[N];
  uint64_t counter[N];
  uint8_t len[N];
  uint8_t flags[N];
  uint8_t* out[N];
  size_t m = 0;

  void add(const uint8_t* c, const uint8_t* bl, uint64_t ctr, uint8_t l, uint8_t f, uint8_t* o) {
    cv[m] = c;
    block[m] = bl;
    counter[m] = ctr;
    len[m] = l;
    flags[m] = f;
    out[m++] = o;
  }
  void run(const Dispatch& d) {
    d.compress_each(m, cv, block, counter, len, flags, out);
    m = 0;
  }
};

// One group of at most 16 inputs of at most kEachMaxChunks chunks each.
void hash_group(const ByteSpan* in, size_t n, Hash32* out) {
  const auto& d = dispatch();
  size_t chunks[MAX_SIMD_DEGREE];  // chunk count (an empty input has one, empty)
  size_t most = 0;
  for (size_t i = 0; i < n; ++i) {
    chunks[i] = in[i].empty() ? 1 : (in[i].size() + CHUNK_LEN - 1) / CHUNK_LEN;
    most = std::max(most, chunks[i]);
  }
  // Chaining values of every chunk, the tree's bottom level. All but the last chunk go
  // chunk position by position: all lanes of one call share the counter.
  uint8_t cvs[MAX_SIMD_DEGREE][kEachMaxChunks][OUT_LEN];
  for (size_t c = 0; c + 1 < most; ++c) {
    const uint8_t* ptrs[MAX_SIMD_DEGREE];
    size_t who[MAX_SIMD_DEGREE], m = 0;
    for (size_t i = 0; i < n; ++i)
      if (c + 1 < chunks[i]) {
        ptrs[m] = in[i].data() + c * CHUNK_LEN;
        who[m++] = i;
      }
    uint8_t tmp[MAX_SIMD_DEGREE * OUT_LEN];
    d.hash_many(ptrs, m, CHUNK_LEN / BLOCK_LEN, IV.data(), c, false, 0, CHUNK_START, CHUNK_END, tmp);
    for (size_t j = 0; j < m; ++j) std::memcpy(cvs[who[j]][c], tmp + j * OUT_LEN, OUT_LEN);
  }
  // The last chunk of each: its whole blocks before the last one go side by side among
  // inputs of one chunk count (one counter), as far as the shortest of them reaches.
  uint8_t tail_cv[MAX_SIMD_DEGREE][OUT_LEN];
  size_t tail_done[MAX_SIMD_DEGREE];  // blocks of the last chunk already compressed
  bool grouped[MAX_SIMD_DEGREE] = {};
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(tail_cv[i], iv_bytes(), OUT_LEN);
    tail_done[i] = 0;
  }
  auto lead_blocks = [&](size_t i) {  // whole blocks of the last chunk before its last block
    return last_block_at(in[i].size() - (chunks[i] - 1) * CHUNK_LEN) / BLOCK_LEN;
  };
  for (size_t i = 0; i < n; ++i) {
    if (grouped[i]) continue;
    const uint8_t* ptrs[MAX_SIMD_DEGREE];
    size_t who[MAX_SIMD_DEGREE], m = 0, blocks = SIZE_MAX;
    for (size_t k = i; k < n; ++k)
      if (!grouped[k] && chunks[k] == chunks[i]) {
        grouped[k] = true;
        ptrs[m] = in[k].data() + (chunks[k] - 1) * CHUNK_LEN;
        who[m++] = k;
        blocks = std::min(blocks, lead_blocks(k));
      }
    if (m < 2 || blocks == 0) continue;
    uint8_t tmp[MAX_SIMD_DEGREE * OUT_LEN];
    d.hash_many(ptrs, m, blocks, IV.data(), chunks[i] - 1, false, 0, CHUNK_START, 0, tmp);
    for (size_t j = 0; j < m; ++j) {
      std::memcpy(tail_cv[who[j]], tmp + j * OUT_LEN, OUT_LEN);
      tail_done[who[j]] = blocks;
    }
  }
  // The rest of every last chunk, one block of each input per call: each with its own
  // counter, length and flags, so the ungrouped lead blocks and every final block
  // (CHUNK_END, ROOT for a one-chunk input) share the lanes.
  uint8_t padded[MAX_SIMD_DEGREE][BLOCK_LEN];  // a short last block is zero-padded
  EachBatch<MAX_SIMD_DEGREE> batch;
  for (bool more = true; more;) {
    for (size_t i = 0; i < n; ++i) {
      const size_t lead = lead_blocks(i), b = tail_done[i];
      if (b > lead) continue;
      const size_t ctr = chunks[i] - 1;
      const uint8_t* at = in[i].data() + ctr * CHUNK_LEN + b * BLOCK_LEN;
      const uint8_t start = b == 0 ? CHUNK_START : 0;
      ++tail_done[i];
      if (b < lead) {
        batch.add(tail_cv[i], at, ctr, BLOCK_LEN, start, tail_cv[i]);
        continue;
      }
      const size_t len = in[i].size() - ctr * CHUNK_LEN - lead * BLOCK_LEN;
      if (len < BLOCK_LEN) {
        std::memset(padded[i], 0, BLOCK_LEN);
        if (len) std::memcpy(padded[i], at, len);
        at = padded[i];
      }
      const bool root = chunks[i] == 1;
      batch.add(tail_cv[i], at, ctr, uint8_t(len), uint8_t(start | CHUNK_END | (root ? ROOT : 0)),
                root ? out[i].data() : cvs[i][ctr]);
    }
    more = batch.m > 0;
    if (more) batch.run(d);
  }
  // The tree over each input's chunks, one level of every input per call: adjacent
  // values pair into parents, an odd last one rises unpaired, so the left subtree is
  // always the largest whole power of two; the final pair is the root.
  uint8_t above[MAX_SIMD_DEGREE][kEachMaxChunks][OUT_LEN];
  uint8_t(*from)[kEachMaxChunks][OUT_LEN] = cvs;
  uint8_t(*to)[kEachMaxChunks][OUT_LEN] = above;
  size_t width[MAX_SIMD_DEGREE];
  for (size_t i = 0; i < n; ++i) width[i] = chunks[i] > 1 ? chunks[i] : 0;
  EachBatch<MAX_SIMD_DEGREE * kEachMaxChunks / 2> parents;
  for (bool more = true; more;) {
    for (size_t i = 0; i < n; ++i) {
      if (width[i] < 2) continue;
      const bool root = width[i] == 2;
      for (size_t k = 0; k < width[i] / 2; ++k)
        parents.add(iv_bytes(), from[i][2 * k], 0, BLOCK_LEN, uint8_t(PARENT | (root ? ROOT : 0)),
                    root ? out[i].data() : to[i][k]);
    }
    more = parents.m > 0;
    if (!more) break;
    parents.run(d);
    for (size_t i = 0; i < n; ++i) {
      if (width[i] < 2) continue;
      if (width[i] % 2) std::memcpy(to[i][width[i] / 2], from[i][width[i] - 1], OUT_LEN);
      width[i] = width[i] == 2 ? 0 : (width[i] + 1) / 2;
    }
    std::swap(from, to);
  }
}

}  // namespace

void hash_each(std::span<const ByteSpan> inputs, Hash32* out) noexcept {
  ByteSpan group[MAX_SIMD_DEGREE];
  size_t where[MAX_SIMD_DEGREE], m = 0;
  Hash32 tmp[MAX_SIMD_DEGREE];
  auto run = [&] {
    hash_group(group, m, tmp);
    for (size_t j = 0; j < m; ++j) out[where[j]] = tmp[j];
    m = 0;
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() > kEachMaxChunks * CHUNK_LEN) {
      out[i] = hash(inputs[i]);
      continue;
    }
    group[m] = inputs[i];
    where[m++] = i;
    if (m == MAX_SIMD_DEGREE) run();
  }
  if (m) run();
}

namespace {

using Words = std::array<uint32_t, 8>;

Words key_words(const uint8_t key[KEY_LEN]) {
  Words w;
  for (int i = 0; i < 8; ++i) w[i] = vesk_core::load_le32(key + 4 * i);
  return w;
}

void words_to_bytes(const Words& w, uint8_t* out) {
  for (int i = 0; i < 8; ++i) vesk_core::store_le32(out + 4 * i, w[i]);
}

// The state of the chunk being filled, and the inputs of a not-yet-finalised node.
struct Chunk {
  Words cv;
  uint64_t counter;
  uint8_t buf[BLOCK_LEN];
  uint8_t buf_len;
  uint8_t blocks_compressed;
  uint8_t flags;

  Chunk(const Words& key, uint64_t ctr, uint8_t fl) : cv(key), counter(ctr), buf{}, buf_len(0), blocks_compressed(0), flags(fl) {}
  size_t len() const { return size_t(blocks_compressed) * BLOCK_LEN + buf_len; }
  uint8_t start_flag() const { return blocks_compressed == 0 ? CHUNK_START : 0; }

  void update(const uint8_t* in, size_t n) {
    if (buf_len > 0) {
      size_t take = std::min(BLOCK_LEN - buf_len, n);
      std::memcpy(buf + buf_len, in, take);
      buf_len = uint8_t(buf_len + take);
      in += take;
      n -= take;
      if (n > 0) {
        compress_in_place(cv, buf, BLOCK_LEN, counter, flags | start_flag());
        ++blocks_compressed;
        buf_len = 0;
        std::memset(buf, 0, BLOCK_LEN);
      }
    }
    while (n > BLOCK_LEN) {
      compress_in_place(cv, in, BLOCK_LEN, counter, flags | start_flag());
      ++blocks_compressed;
      in += BLOCK_LEN;
      n -= BLOCK_LEN;
    }
    std::memcpy(buf + buf_len, in, n);
    buf_len = uint8_t(buf_len + n);
  }
};

struct Node {
  Words input_cv;
  uint8_t block[BLOCK_LEN];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  Words chaining_value() const {
    Words cv = input_cv;
    compress_in_place(cv, block, block_len, counter, flags);
    return cv;
  }
};

Node chunk_output(const Chunk& c) {
  Node n;
  n.input_cv = c.cv;
  std::memcpy(n.block, c.buf, BLOCK_LEN);
  n.block_len = c.buf_len;
  n.counter = c.counter;
  n.flags = c.flags | c.start_flag() | CHUNK_END;
  return n;
}

Node parent_output(const uint8_t block[BLOCK_LEN], const Words& key, uint8_t flags) {
  Node n;
  n.input_cv = key;
  std::memcpy(n.block, block, BLOCK_LEN);
  n.block_len = BLOCK_LEN;
  n.counter = 0;
  n.flags = flags | PARENT;
  return n;
}

// Largest power of two <= x (x > 0).
uint64_t round_down_pow2(uint64_t x) { return uint64_t(1) << (63 - __builtin_clzll(x | 1)); }

// Bytes of the left subtree of an input of `len` > CHUNK_LEN bytes: the largest power
// of two number of whole chunks that leaves at least one byte for the right.
size_t left_len(size_t len) {
  size_t full_chunks = (len - 1) / CHUNK_LEN;
  return size_t(round_down_pow2(full_chunks)) * CHUNK_LEN;
}

size_t compress_chunks_parallel(const uint8_t* in, size_t len, const Words& key, uint64_t counter, uint8_t flags,
                                uint8_t* out) {
  const uint8_t* chunks[MAX_SIMD_DEGREE];
  size_t n = 0, pos = 0;
  while (len - pos >= CHUNK_LEN) {
    chunks[n++] = in + pos;
    pos += CHUNK_LEN;
  }
  dispatch().hash_many(chunks, n, CHUNK_LEN / BLOCK_LEN, key.data(), counter, true, flags, CHUNK_START, CHUNK_END,
                       out);
  if (len > pos) {
    Chunk c(key, counter + n, flags);
    c.update(in + pos, len - pos);
    words_to_bytes(chunk_output(c).chaining_value(), out + n * OUT_LEN);
    return n + 1;
  }
  return n;
}

size_t compress_parents_parallel(const uint8_t* child_cvs, size_t num_cvs, const Words& key, uint8_t flags,
                                 uint8_t* out) {
  const uint8_t* parents[MAX_SIMD_DEGREE];
  size_t n = 0;
  while (num_cvs - 2 * n >= 2) {
    parents[n] = child_cvs + 2 * n * OUT_LEN;
    ++n;
  }
  dispatch().hash_many(parents, n, 1, key.data(), 0, false, flags | PARENT, 0, 0, out);
  if (num_cvs > 2 * n) {
    std::memcpy(out + n * OUT_LEN, child_cvs + 2 * n * OUT_LEN, OUT_LEN);
    return n + 1;
  }
  return n;
}

// Hashes a whole subtree (len > 0, counter aligned to it) into at most the SIMD
// degree (at least two, when it spans more than one chunk) chaining values, using
// every lane for chunks and parents alike.
size_t compress_subtree_wide(const uint8_t* in, size_t len, const Words& key, uint64_t counter, uint8_t flags,
                             uint8_t* out) {
  size_t degree = dispatch().degree;
  if (len <= degree * CHUNK_LEN) return compress_chunks_parallel(in, len, key, counter, flags, out);
  size_t left = left_len(len);
  if (left > CHUNK_LEN && degree == 1) degree = 2;
  uint8_t cvs[2 * MAX_SIMD_DEGREE * OUT_LEN];
  uint8_t* right_cvs = cvs + degree * OUT_LEN;
  size_t left_n = compress_subtree_wide(in, left, key, counter, flags, cvs);
  size_t right_n = compress_subtree_wide(in + left, len - left, key, counter + left / CHUNK_LEN, flags, right_cvs);
  if (left_n == 1) {  // only when degree is 1: the two outputs are the parent's children
    std::memcpy(out, cvs, 2 * OUT_LEN);
    return 2;
  }
  return compress_parents_parallel(cvs, left_n + right_n, key, flags, out);
}

// Reduces a subtree of more than one chunk to the 64-byte block of its root parent.
void compress_subtree_to_parent_node(const uint8_t* in, size_t len, const Words& key, uint64_t counter,
                                     uint8_t flags, uint8_t out[BLOCK_LEN]) {
  uint8_t cvs[2 * MAX_SIMD_DEGREE * OUT_LEN];
  size_t n = compress_subtree_wide(in, len, key, counter, flags, cvs);
  uint8_t tmp[MAX_SIMD_DEGREE * OUT_LEN];
  while (n > 2) {
    n = compress_parents_parallel(cvs, n, key, flags, tmp);
    std::memcpy(cvs, tmp, n * OUT_LEN);
  }
  std::memcpy(out, cvs, 2 * OUT_LEN);
}

}  // namespace

// ---- Hasher -------------------------------------------------------------------------

Hasher::Hasher(const std::array<uint32_t, 8>& key, uint8_t flags) noexcept : key_(key) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Hasher::Hasher() noexcept : Hasher(IV, 0) {}

Hasher Hasher::keyed(const Hash32& key) noexcept { return Hasher(key_words(key.data()), KEYED_HASH); }

Hasher Hasher::derive_key(std::string_view context) noexcept {
  Hasher ctx(IV, DERIVE_KEY_CONTEXT);
  ctx.update(context);
  Hash32 context_key = ctx.finalize();
  Hasher h(key_words(context_key.data()), DERIVE_KEY_MATERIAL);
  vesk_core::secure_wipe(context_key);
  return h;
}

void Hasher::reset() noexcept {
  uint8_t flags = chunk_.flags;
  chunk_ = ChunkState{};
  chunk_.cv = key_;
  chunk_.flags = flags;
  cv_stack_len_ = 0;
}

void Hasher::push_cv(const std::array<uint32_t, 8>& cv, uint64_t chunk_counter) noexcept {
  // Lazy merging: before pushing, fold completed subtrees so the stack holds one CV
  // per set bit of the number of chunks before this one. The newest CV stays
  // unmerged because it may still be the root.
  size_t post_merge = size_t(__builtin_popcountll(chunk_counter));
  while (cv_stack_len_ > post_merge) {
    uint8_t block[BLOCK_LEN];
    words_to_bytes(cv_stack_[cv_stack_len_ - 2], block);
    words_to_bytes(cv_stack_[cv_stack_len_ - 1], block + 32);
    cv_stack_[cv_stack_len_ - 2] = parent_output(block, key_, chunk_.flags).chaining_value();
    --cv_stack_len_;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Hasher& Hasher::update(ByteSpan input) noexcept {
  const uint8_t* in = input.data();
  size_t n = input.size();
  if (n == 0) return *this;

  auto as_chunk = [&]() {
    Chunk c(key_, chunk_.chunk_counter, chunk_.flags);
    c.cv = chunk_.cv;
    std::memcpy(c.buf, chunk_.buf.data(), BLOCK_LEN);
    c.buf_len = chunk_.buf_len;
    c.blocks_compressed = chunk_.blocks_compressed;
    return c;
  };
  auto store_chunk = [&](const Chunk& c) {
    chunk_.cv = c.cv;
    chunk_.chunk_counter = c.counter;
    std::memcpy(chunk_.buf.data(), c.buf, BLOCK_LEN);
    chunk_.buf_len = c.buf_len;
    chunk_.blocks_compressed = c.blocks_compressed;
  };

  // Finish a partly filled chunk first.
  size_t chunk_len = size_t(chunk_.blocks_compressed) * BLOCK_LEN + chunk_.buf_len;
  if (chunk_len > 0) {
    Chunk c = as_chunk();
    size_t take = std::min(CHUNK_LEN - chunk_len, n);
    c.update(in, take);
    in += take;
    n -= take;
    if (n == 0) {
      store_chunk(c);
      return *this;
    }
    push_cv(chunk_output(c).chaining_value(), c.counter);
    chunk_ = ChunkState{};
    chunk_.cv = key_;
    chunk_.flags = c.flags;
    chunk_.chunk_counter = c.counter + 1;
  }

  // A few whole chunks (short messages such as a header text): one kernel call for all
  // of them, then the stack merges them in order. The last chunk is kept back: it may
  // turn out to be the root.
  size_t followed_chunks = (n - 1) / CHUNK_LEN;
  if (followed_chunks >= 2 && followed_chunks <= dispatch().degree) {
    const uint8_t* chunks[MAX_SIMD_DEGREE];
    for (size_t i = 0; i < followed_chunks; ++i) chunks[i] = in + i * CHUNK_LEN;
    uint8_t cvs[MAX_SIMD_DEGREE * OUT_LEN];
    dispatch().hash_many(chunks, followed_chunks, CHUNK_LEN / BLOCK_LEN, key_.data(), chunk_.chunk_counter, true,
                         chunk_.flags, CHUNK_START, CHUNK_END, cvs);
    for (size_t i = 0; i < followed_chunks; ++i) {
      Words cv;
      for (int w = 0; w < 8; ++w) cv[w] = vesk_core::load_le32(cvs + i * OUT_LEN + 4 * w);
      push_cv(cv, chunk_.chunk_counter + i);
    }
    chunk_.chunk_counter += followed_chunks;
    in += followed_chunks * CHUNK_LEN;
    n -= followed_chunks * CHUNK_LEN;
  }

  // Whole subtrees, as large as the input and the current position allow, go through
  // the wide kernels, parents included. The last chunk is kept back as above.
  while (n > CHUNK_LEN) {
    uint64_t subtree_len = round_down_pow2(n);
    uint64_t count_so_far = chunk_.chunk_counter * CHUNK_LEN;
    while (((subtree_len - 1) & count_so_far) != 0) subtree_len /= 2;
    uint64_t subtree_chunks = subtree_len / CHUNK_LEN;
    if (subtree_len <= CHUNK_LEN) {
      Chunk c(key_, chunk_.chunk_counter, chunk_.flags);
      c.update(in, size_t(subtree_len));
      push_cv(chunk_output(c).chaining_value(), c.counter);
    } else {
      uint8_t pair[BLOCK_LEN];
      compress_subtree_to_parent_node(in, size_t(subtree_len), key_, chunk_.chunk_counter, chunk_.flags, pair);
      Words left, right;
      for (int i = 0; i < 8; ++i) {
        left[i] = vesk_core::load_le32(pair + 4 * i);
        right[i] = vesk_core::load_le32(pair + 32 + 4 * i);
      }
      push_cv(left, chunk_.chunk_counter);
      push_cv(right, chunk_.chunk_counter + subtree_chunks / 2);
    }
    chunk_.chunk_counter += subtree_chunks;
    in += subtree_len;
    n -= size_t(subtree_len);
  }

  if (n > 0) {
    Chunk c = as_chunk();
    c.update(in, n);
    store_chunk(c);
    // Merge what can be merged now, so the stack never exceeds its bound.
    size_t post_merge = size_t(__builtin_popcountll(chunk_.chunk_counter));
    while (cv_stack_len_ > post_merge) {
      uint8_t block[BLOCK_LEN];
      words_to_bytes(cv_stack_[cv_stack_len_ - 2], block);
      words_to_bytes(cv_stack_[cv_stack_len_ - 1], block + 32);
      cv_stack_[cv_stack_len_ - 2] = parent_output(block, key_, chunk_.flags).chaining_value();
      --cv_stack_len_;
    }
  }
  return *this;
}

OutputReader Hasher::root_output() const noexcept {
  Chunk c(key_, chunk_.chunk_counter, chunk_.flags);
  c.cv = chunk_.cv;
  std::memcpy(c.buf, chunk_.buf.data(), BLOCK_LEN);
  c.buf_len = chunk_.buf_len;
  c.blocks_compressed = chunk_.blocks_compressed;

  Node node;
  size_t remaining;
  if (cv_stack_len_ == 0) {
    node = chunk_output(c);
    remaining = 0;
  } else if (c.len() > 0) {
    node = chunk_output(c);
    remaining = cv_stack_len_;
  } else {
    uint8_t block[BLOCK_LEN];
    words_to_bytes(cv_stack_[cv_stack_len_ - 2], block);
    words_to_bytes(cv_stack_[cv_stack_len_ - 1], block + 32);
    node = parent_output(block, key_, chunk_.flags);
    remaining = cv_stack_len_ - 2;
  }
  while (remaining > 0) {
    --remaining;
    uint8_t block[BLOCK_LEN];
    words_to_bytes(cv_stack_[remaining], block);
    words_to_bytes(node.chaining_value(), block + 32);
    node = parent_output(block, key_, chunk_.flags);
  }
  OutputReader r;
  r.input_cv_ = node.input_cv;
  std::memcpy(r.block_.data(), node.block, BLOCK_LEN);
  r.block_len_ = node.block_len;
  r.flags_ = node.flags;
  r.position_ = 0;
  return r;
}

void OutputReader::fill(MutByteSpan out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    uint64_t block_index = position_ / 64;
    size_t offset = size_t(position_ % 64);
    std::array<uint32_t, 16> words;
    compress(input_cv_, block_.data(), block_len_, block_index, uint8_t(flags_ | ROOT), words);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) vesk_core::store_le32(bytes + 4 * i, words[i]);
    size_t take = std::min(size_t(64) - offset, out.size() - done);
    std::memcpy(out.data() + done, bytes + offset, take);
    done += take;
    position_ += take;
  }
}

Hash32 Hasher::finalize() const noexcept {
  Hash32 h;
  finalize_xof(h);
  return h;
}

void Hasher::finalize_xof(MutByteSpan out) const noexcept {
  OutputReader r = root_output();
  r.fill(out);
}

OutputReader Hasher::finalize_xof_reader() const noexcept { return root_output(); }

// ---- One-shot forms ---------------------------------------------------------------

namespace {

// An input of at most one block is one compression of its root chunk: no hasher state.
Hash32 single_block(const Words& key, ByteSpan input, uint8_t flags) noexcept {
  uint8_t block[BLOCK_LEN] = {};
  if (!input.empty()) std::memcpy(block, input.data(), input.size());
  Words cv = key;
  compress_in_place(cv, block, uint8_t(input.size()), 0, uint8_t(flags | CHUNK_START | CHUNK_END | ROOT));
  Hash32 out;
  words_to_bytes(cv, out.data());
  return out;
}

}  // namespace

Hash32 hash(ByteSpan input) noexcept {
  if (input.size() <= BLOCK_LEN) return single_block(IV, input, 0);
  // Up to a chunk (a gossip payload, a ledger leaf) without the hasher's set-up.
  if (input.size() <= CHUNK_LEN) return hash_one_chunk(input);
  return Hasher().update(input).finalize();
}

Hash32 keyed_hash(const Hash32& key, ByteSpan input) noexcept {
  if (input.size() <= BLOCK_LEN) return single_block(key_words(key.data()), input, KEYED_HASH);
  return Hasher::keyed(key).update(input).finalize();
}

Hash32 derive_key(std::string_view context, ByteSpan key_material) noexcept {
  return Hasher::derive_key(context).update(key_material).finalize();
}

void hash_xof(ByteSpan input, MutByteSpan out) noexcept { Hasher().update(input).finalize_xof(out); }

}  // namespace vesk_blake3
