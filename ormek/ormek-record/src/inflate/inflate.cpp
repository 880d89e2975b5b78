// The frame decoder. Output goes into one flat buffer that keeps the whole frame, so a
// match may reach back to any byte already produced and, through the dictionary, into
// the dictionary's content. The buffer and the literal buffer keep spare bytes past
// their ends so that copies may move 16 bytes at a time.
#include "ormek_record/inflate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "bits.hpp"
#include "dictionary_tables.hpp"
#include "huffman_loops.hpp"
#include "inflate_reused.hpp"
#include "ormek_record/dictionary.hpp"
#include "tables.hpp"
#include "xxhash64.hpp"

namespace ormek_record::pure {

using detail::BackwardBits;
using detail::HufTable;
using detail::HufTable2;
using detail::SeqEntry;
using detail::SeqKind;
using detail::SeqTable;

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
// Skippable frame: magic 0x184D2A5? (4 bytes), payload size (4 bytes LE), payload.
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0;
constexpr size_t kBlockMax = size_t{128} << 10;
constexpr size_t kSlack = 64;
// Frames asking for a larger window are refused, as the zstd library does by default.
constexpr uint64_t kMaxWindow = uint64_t{1} << 27;
// A block header takes 3 bytes and yields at most 128 KiB, which bounds what an input can
// expand to; a stated content size above that bound is not reserved up front.
constexpr size_t kMaxExpansionPerHeaderByte = kBlockMax / 3 + 1;

enum BlockType : unsigned { kRaw = 0, kRle = 1, kCompressed = 2, kReserved = 3 };

uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }

// Copies 16 bytes at a time, at least 32; may write up to 31 bytes past dst + n and read as
// many past src + n (both buffers keep that slack). The source may overlap the destination
// as long as it is at least 16 bytes behind.
[[gnu::always_inline]] inline void wildcopy16(uint8_t* dst, const uint8_t* src, size_t n) {
  // Most literal runs and matches are short: two chunks before any loop.
  std::memcpy(dst, src, 16);
  std::memcpy(dst + 16, src + 16, 16);
  if (n <= 32) return;
  uint8_t* end = dst + n;
  dst += 32;
  src += 32;
  do {
    std::memcpy(dst, src, 16);
    dst += 16;
    src += 16;
  } while (dst < end);
}

// Output buffer with spare bytes past its logical end, in storage that may already hold
// bytes of an earlier frame (only those below len() are this frame's).
class Output {
 public:
  Output(size_t cap, vesk_core::Bytes& storage) : buf_(storage), cap_(cap) {}
  // Makes room for `n` more bytes (plus slack); false beyond the cap.
  bool ensure(size_t n) {
    if (n > cap_ - len_) return false;
    const size_t want = len_ + n + kSlack;
    if (want > buf_.size()) {
      size_t next = buf_.size() * 2;
      if (next < want) next = want;
      const size_t limit = cap_ + kBlockMax + kSlack;
      if (next > limit) next = limit;
      buf_.resize(next);
    }
    return true;
  }
  void reserve_exact(size_t n) {
    if (buf_.size() < n + kSlack) buf_.resize(n + kSlack);
  }
  uint8_t* data() { return buf_.data(); }
  size_t len() const { return len_; }
  void set_len(size_t n) { len_ = n; }
  size_t cap() const { return cap_; }

 private:
  vesk_core::Bytes& buf_;
  size_t len_ = 0;
  size_t cap_;
};

struct FrameState {
  const detail::DictionaryTables* dict = nullptr;  // in use by this frame
  const uint8_t* dict_end = nullptr;
  size_t dict_size = 0;
  const HufTable* huf = nullptr;
  // The two-symbol table of `huf`, once it has one; huf2_tried once building was decided.
  const HufTable2* huf2 = nullptr;
  bool huf2_tried = false;
  const SeqTable* ll = nullptr;
  const SeqTable* of = nullptr;
  const SeqTable* ml = nullptr;
  uint64_t rep[3];
  // Own storage for tables read from this frame's blocks.
  std::unique_ptr<HufTable> huf_store;
  std::unique_ptr<HufTable2> huf2_store;
  std::unique_ptr<SeqTable> ll_store, of_store, ml_store;
  uint8_t literals[kBlockMax + kSlack];

  void reset() {
    dict = nullptr;
    dict_end = nullptr;
    dict_size = 0;
    huf = nullptr;
    huf2 = nullptr;
    huf2_tried = false;
    ll = of = ml = nullptr;
    rep[0] = 1;
    rep[1] = 4;
    rep[2] = 8;
  }
};

// Decodes the symbols of one stream that remain after the interleaved fast loop.
bool finish_huffman_stream(const HufTable& t, BackwardBits& bits, uint8_t* op, uint8_t* end) {
  const unsigned mb = t.max_bits;
  const detail::HufEntry* e = t.e.data();
  while (op < end) {
    bits.reload();
    if (bits.overflowed()) return false;
    const detail::HufEntry h = e[bits.peek(mb)];
    bits.skip(h.nbits);
    *op++ = h.symbol;
  }
  bits.reload();
  return bits.finished();
}

bool decode_huffman_stream(const HufTable& t, const uint8_t* src, size_t n, uint8_t* dst, size_t count) {
  BackwardBits bits;
  if (!bits.init(src, n)) return false;
  const unsigned shift = 64 - t.max_bits;
  const detail::HufEntry* e = t.e.data();
  uint8_t* op = dst;
  uint8_t* const end = dst + count;
  // Four symbols per refill while the container can be filled completely.
  while (end - op >= 4 && bits.far_from_start()) {
    bits.reload();
    for (int k = 0; k < 4; ++k) {
      const detail::HufEntry h = e[bits.peek_shift(shift)];
      bits.skip(h.nbits);
      *op++ = h.symbol;
    }
  }
  return finish_huffman_stream(t, bits, op, end);
}

// Refills a container that keeps its unread bits at the top and a marker bit below them
// (the interleaved loops below): the marker's position is the count of bits taken.
[[gnu::always_inline]] inline void marker_refill(uint64_t& c, const uint8_t*& p) {
  const unsigned n = unsigned(__builtin_ctzll(c));
  p -= n >> 3;
  uint64_t v;
  std::memcpy(&v, p, 8);
  c = (v | 1) << (n & 7);
}

// The interleaved loop of four Huffman streams. Each container keeps its unread bits at
// the top and a marker bit below them, so the bits taken since the last refill are the
// marker's position: a symbol costs a lookup and a shift, a refill a count of trailing
// zeros and a load. The table width is a constant here, and all four streams write at the
// same index of their segments. Runs while every container can be filled completely and
// the last (shortest) segment has room for a round; returns the symbols written per stream.
template <unsigned MB>
[[gnu::always_inline]] inline size_t huffman_4streams_body(const detail::HufEntry* e, BackwardBits::Raw r[4],
                                                           uint8_t* dst, size_t seg, size_t last_seg) {
  // Symbols per refill: a refilled container holds at least 56 unread bits.
  constexpr size_t kPer = MB <= 11 ? 5 : 4;
  constexpr unsigned kShift = 64 - MB;
  // Only the count of taken bits matters before the first refill.
  for (int i = 0; i < 4; ++i)
    if (r[i].consumed >= 64) return 0;
  uint64_t c0 = (r[0].container | 1) << r[0].consumed, c1 = (r[1].container | 1) << r[1].consumed;
  uint64_t c2 = (r[2].container | 1) << r[2].consumed, c3 = (r[3].container | 1) << r[3].consumed;
  const uint8_t *p0 = r[0].ptr, *p1 = r[1].ptr, *p2 = r[2].ptr, *p3 = r[3].ptr;
  uint8_t* o0 = dst;
  uint8_t* o1 = dst + seg;
  uint8_t* o2 = dst + 2 * seg;
  uint8_t* o3 = dst + 3 * seg;
  uint8_t* const o3_begin = o3;
  const auto* const e16 = reinterpret_cast<const uint8_t*>(e);
  auto one = [e16](uint64_t& c, uint8_t*& o) {
    uint16_t h;
    std::memcpy(&h, e16 + 2 * (c >> kShift), 2);
    if constexpr (std::endian::native == std::endian::little) {
      c <<= h & 63;  // nbits <= 12
      *o++ = uint8_t(h >> 8);
    } else {
      c <<= h >> 8;
      *o++ = uint8_t(h);
    }
  };
  auto rounds_before = [](const uint8_t* p, const uint8_t* start) -> size_t {
    // A round moves the pointer back by at most 7 bytes, and a refill needs 8 bytes above
    // the start.
    return p < start + 8 ? 0 : size_t(p - start - 8) / 7 + 1;
  };
  // A stream shorter than 8 bytes has a container loaded in part, and none can be loaded
  // whole again: then no round runs and the readers are left as they were.
  bool ran = false;
  for (;;) {
    size_t rounds = size_t(o3_begin + last_seg - o3) / kPer;
    rounds = std::min({rounds, rounds_before(p0, r[0].start), rounds_before(p1, r[1].start),
                       rounds_before(p2, r[2].start), rounds_before(p3, r[3].start)});
    if (rounds == 0) break;
    ran = true;
    do {
      marker_refill(c0, p0);
      marker_refill(c1, p1);
      marker_refill(c2, p2);
      marker_refill(c3, p3);
      for (size_t k = 0; k < kPer; ++k) {
        one(c0, o0);
        one(c1, o1);
        one(c2, o2);
        one(c3, o3);
      }
    } while (--rounds);
  }
  if (!ran) return 0;
  const uint8_t* const ps[4] = {p0, p1, p2, p3};
  const uint64_t cs[4] = {c0, c1, c2, c3};
  for (int i = 0; i < 4; ++i) {
    r[i].ptr = ps[i];
    std::memcpy(&r[i].container, ps[i], 8);
    r[i].consumed = unsigned(__builtin_ctzll(cs[i]));
  }
  return size_t(o3 - o3_begin);
}

template <unsigned MB>
size_t huffman_4streams_fast(const detail::HufEntry* e, BackwardBits::Raw r[4], uint8_t* dst, size_t seg,
                             size_t last_seg) {
  return huffman_4streams_body<MB>(e, r, dst, seg, last_seg);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop with the BMI2 shifts, which take their count from any register; chosen at
// run time where the processor has them.
template <unsigned MB>
[[gnu::target("bmi2")]] size_t huffman_4streams_fast_bmi2(const detail::HufEntry* e, BackwardBits::Raw r[4],
                                                          uint8_t* dst, size_t seg, size_t last_seg) {
  return huffman_4streams_body<MB>(e, r, dst, seg, last_seg);
}
#define ORMEK_INFLATE_BMI2 1
#endif

// The same interleaved loop with up to two symbols per lookup (HufTable2), over N of the
// streams. The streams now advance at their own pace, so each keeps its own output
// position; a lookup writes two bytes whatever it gives, so a round runs only while every
// segment has room for ten. Stops as soon as one stream can go no further (at least one
// round done when each can); updates `op` and the readers' state.
constexpr size_t kTwoPerRefill = 5;  // five lookups of at most 11 bits from the 56 a refill leaves
constexpr size_t kTwoRoundMax = 2 * kTwoPerRefill;
static_assert(kTwoPerRefill * detail::kHuf2Log <= 56);

// Whether a stream can take a round of the two-symbol loop: room in its segment, a full
// container at the next refill, the marker bit still in the container.
bool two_round_fits(const BackwardBits::Raw& r, const uint8_t* op, const uint8_t* end) {
  return size_t(end - op) >= kTwoRoundMax && r.ptr >= r.start + 8 && r.consumed < 64;
}

template <int N>
[[gnu::always_inline]] inline void huffman_two_body(const uint32_t* e, BackwardBits::Raw* r, uint8_t** op,
                                                    uint8_t* const* end) {
  constexpr unsigned kShift = 64 - detail::kHuf2Log;
  uint64_t c[N];
  const uint8_t* p[N];
  uint8_t* o[N];
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    c[i] = (r[i].container | 1) << r[i].consumed;
    p[i] = r[i].ptr;
    o[i] = op[i];
  }
  auto one = [e](uint64_t& cc, uint8_t*& oo) {
    // One register for the entry: the symbols stored from it, then shifted down in place
    // to the bits taken (at most 11) and the count.
    const uint32_t v = e[cc >> kShift];
    if constexpr (std::endian::native == std::endian::little) {
      const uint16_t two_symbols = uint16_t(v);
      std::memcpy(oo, &two_symbols, 2);
    } else {
      oo[0] = uint8_t(v);
      oo[1] = uint8_t(v >> 8);
    }
    uint32_t w = v >> 16;
    asm("" : "+r"(w));  // keeps the count coming from w, not from a second copy of v
    cc <<= w & 63;
    oo += w >> 8;
  };
  bool ran = false;  // as in the one-symbol loop: untouched unless a round ran
  for (;;) {
    size_t rounds = SIZE_MAX;
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
      // As in the one-symbol loop: a round moves the pointer back by at most 7 bytes, and
      // a refill needs 8 bytes above the start.
      const size_t before = p[i] < r[i].start + 8 ? 0 : size_t(p[i] - r[i].start - 8) / 7 + 1;
      rounds = std::min({rounds, size_t(end[i] - o[i]) / kTwoRoundMax, before});
    }
    if (rounds == 0) break;
    ran = true;
    do {
#pragma GCC unroll 4
      for (int i = 0; i < N; ++i) marker_refill(c[i], p[i]);
#pragma GCC unroll 5
      for (size_t k = 0; k < kTwoPerRefill; ++k) {
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) one(c[i], o[i]);
      }
    } while (--rounds);
  }
  if (!ran) return;
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    r[i].ptr = p[i];
    std::memcpy(&r[i].container, p[i], 8);
    r[i].consumed = unsigned(__builtin_ctzll(c[i]));
    op[i] = o[i];
  }
}

using HuffmanTwo = void (*)(const uint32_t*, BackwardBits::Raw*, uint8_t**, uint8_t* const*);

template <int N>
void huffman_two(const uint32_t* e, BackwardBits::Raw* r, uint8_t** op, uint8_t* const* end) {
  huffman_two_body<N>(e, r, op, end);
}
constexpr HuffmanTwo kHuffmanTwoLoops[4] = {&huffman_two<1>, &huffman_two<2>, &huffman_two<3>, &huffman_two<4>};

#ifdef ORMEK_INFLATE_BMI2
template <int N>
[[gnu::target("bmi2")]] void huffman_two_bmi2(const uint32_t* e, BackwardBits::Raw* r, uint8_t** op,
                                              uint8_t* const* end) {
  huffman_two_body<N>(e, r, op, end);
}
constexpr HuffmanTwo kHuffmanTwoLoopsBmi2[4] = {&huffman_two_bmi2<1>, &huffman_two_bmi2<2>, &huffman_two_bmi2<3>,
                                                &huffman_two_bmi2<4>};
#endif

std::atomic<bool> huffman_two_choice{true};

using Huffman4Fast = size_t (*)(const detail::HufEntry*, BackwardBits::Raw*, uint8_t*, size_t, size_t);

template <size_t... I>
constexpr std::array<Huffman4Fast, sizeof...(I)> huffman_4streams_table(std::index_sequence<I...>) {
  return {&huffman_4streams_fast<unsigned(I + 1)>...};
}
#ifdef ORMEK_INFLATE_BMI2
template <size_t... I>
constexpr std::array<Huffman4Fast, sizeof...(I)> huffman_4streams_table_bmi2(std::index_sequence<I...>) {
  return {&huffman_4streams_fast_bmi2<unsigned(I + 1)>...};
}
#endif

constexpr auto kHuffmanLoops = huffman_4streams_table(std::make_index_sequence<detail::kMaxHufLog>{});
#ifdef ORMEK_INFLATE_BMI2
constexpr auto kHuffmanLoopsBmi2 = huffman_4streams_table_bmi2(std::make_index_sequence<detail::kMaxHufLog>{});

bool cpu_has_bmi2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2");
}

std::atomic<bool>& huffman_bmi2_choice() noexcept {
  static std::atomic<bool> on{cpu_has_bmi2()};
  return on;
}
#endif

const std::array<Huffman4Fast, detail::kMaxHufLog>& huffman_4streams_loops() {
#ifdef ORMEK_INFLATE_BMI2
  if (huffman_bmi2_choice().load(std::memory_order_relaxed)) return kHuffmanLoopsBmi2;
#endif
  return kHuffmanLoops;
}

// Four streams decoded side by side: the table lookups of the streams are independent,
// which keeps the processor busy while each stream waits on its own bit container.
bool decode_huffman_4streams(const HufTable& t, const HufTable2* t2, const uint8_t* const src[4],
                             const size_t n[4], uint8_t* dst, size_t seg, size_t total) {
  BackwardBits b[4];
  for (int i = 0; i < 4; ++i)
    if (!b[i].init(src[i], n[i])) return false;
  uint8_t* op[4] = {dst, dst + seg, dst + 2 * seg, dst + 3 * seg};
  uint8_t* const end[4] = {dst + seg, dst + 2 * seg, dst + 3 * seg, dst + total};
  const unsigned shift = 64 - t.max_bits;
  const detail::HufEntry* e = t.e.data();
  if (t2) {
    // All four streams side by side while each can go on, then the ones that still can:
    // the streams seldom finish together, and one stream alone decodes at a fraction of
    // the speed. Every pass takes at least one round and ends with a stream dropping out.
    const HuffmanTwo* loops = kHuffmanTwoLoops;
#ifdef ORMEK_INFLATE_BMI2
    if (huffman_bmi2_choice().load(std::memory_order_relaxed)) loops = kHuffmanTwoLoopsBmi2;
#endif
    for (;;) {
      int idx[4];
      int m = 0;
      BackwardBits::Raw r[4];
      uint8_t* o[4];
      uint8_t* en[4];
      for (int i = 0; i < 4; ++i) {
        const BackwardBits::Raw ri = b[i].raw();
        if (!two_round_fits(ri, op[i], end[i])) continue;
        idx[m] = i;
        r[m] = ri;
        o[m] = op[i];
        en[m] = end[i];
        ++m;
      }
      if (m == 0) break;
      loops[m - 1](t2->e.data(), r, o, en);
      for (int k = 0; k < m; ++k) {
        b[idx[k]].set_raw(r[k]);
        op[idx[k]] = o[k];
      }
    }
  } else if (t.max_bits >= 1 && t.max_bits <= detail::kMaxHufLog) {
    BackwardBits::Raw r[4] = {b[0].raw(), b[1].raw(), b[2].raw(), b[3].raw()};
    const size_t done = huffman_4streams_loops()[t.max_bits - 1](e, r, dst, seg, total - 3 * seg);
    for (int i = 0; i < 4; ++i) {
      b[i].set_raw(r[i]);
      op[i] += done;
    }
  }
  for (int i = 0; i < 4; ++i) {
    while (end[i] - op[i] >= 4 && b[i].far_from_start()) {
      b[i].reload();
      for (int k = 0; k < 4; ++k) {
        const detail::HufEntry h = e[b[i].peek_shift(shift)];
        b[i].skip(h.nbits);
        *op[i]++ = h.symbol;
      }
    }
    if (!finish_huffman_stream(t, b[i], op[i], end[i])) return false;
  }
  return true;
}

// Below this many literals a block's own two-symbol table costs more to build than it saves.
constexpr size_t kTwoSymbolMinLiterals = 8192;

// The two-symbol table for four-stream literals of `regen` bytes with the current table, or
// none (the one-symbol loop).
const HufTable2* two_symbol_table(FrameState& st, size_t regen) {
  if (!huffman_two_choice.load(std::memory_order_relaxed)) return nullptr;
  if (st.huf2 || st.huf2_tried || regen < kTwoSymbolMinLiterals) return st.huf2;
  st.huf2_tried = true;
  if (!st.huf2_store) st.huf2_store = std::make_unique<HufTable2>();
  if (detail::build_huffman_table2(*st.huf, *st.huf2_store)) st.huf2 = st.huf2_store.get();
  return st.huf2;
}

// Literals section; sets `lit_size` and advances `pos`.
bool decode_literals(FrameState& st, const uint8_t* in, size_t n, size_t& pos, size_t block_max, size_t& lit_size) {
  if (n < 1) return false;
  const unsigned type = in[0] & 3;
  const unsigned sf = (in[0] >> 2) & 3;
  if (type == 0 || type == 1) {
    size_t hs, size;
    if (sf == 0 || sf == 2) {
      hs = 1;
      size = in[0] >> 3;
    } else if (sf == 1) {
      if (n < 2) return false;
      hs = 2;
      size = (in[0] >> 4) + (size_t(in[1]) << 4);
    } else {
      if (n < 3) return false;
      hs = 3;
      size = (in[0] >> 4) + (size_t(in[1]) << 4) + (size_t(in[2]) << 12);
    }
    if (size > block_max) return false;
    if (type == 0) {
      if (n - hs < size) return false;
      std::memcpy(st.literals, in + hs, size);
      pos = hs + size;
    } else {
      if (n - hs < 1) return false;
      std::memset(st.literals, in[hs], size);
      pos = hs + 1;
    }
    lit_size = size;
    return true;
  }
  // Huffman-coded literals.
  size_t hs, regen, comp;
  bool four;
  if (sf <= 1) {
    if (n < 3) return false;
    const uint32_t v = le24(in);
    hs = 3;
    regen = (v >> 4) & 0x3FF;
    comp = (v >> 14) & 0x3FF;
    four = sf == 1;
  } else if (sf == 2) {
    if (n < 4) return false;
    const uint32_t v = vesk_core::load_le32(in);
    hs = 4;
    regen = (v >> 4) & 0x3FFF;
    comp = (v >> 18) & 0x3FFF;
    four = true;
  } else {
    if (n < 5) return false;
    const uint64_t v = vesk_core::load_le32(in) | (uint64_t(in[4]) << 32);
    hs = 5;
    regen = (v >> 4) & 0x3FFFF;
    comp = (v >> 22) & 0x3FFFF;
    four = true;
  }
  if (regen > block_max) return false;
  if (n - hs < comp) return false;
  const uint8_t* p = in + hs;
  size_t left = comp;
  if (type == 2) {
    if (!st.huf_store) st.huf_store = std::make_unique<HufTable>();
    size_t used = 0;
    if (!detail::read_huffman_table(p, left, *st.huf_store, used)) return false;
    st.huf = st.huf_store.get();
    st.huf2 = nullptr;
    st.huf2_tried = false;
    p += used;
    left -= used;
  } else if (!st.huf) {
    return false;  // treeless literals need an earlier table
  }
  if (!four) {
    if (!decode_huffman_stream(*st.huf, p, left, st.literals, regen)) return false;
  } else {
    if (left < 6) return false;
    const size_t s1 = vesk_core::load_le16(p), s2 = vesk_core::load_le16(p + 2), s3 = vesk_core::load_le16(p + 4);
    const size_t streams = left - 6;
    if (s1 + s2 + s3 > streams) return false;
    const size_t s4 = streams - s1 - s2 - s3;
    const size_t seg = (regen + 3) / 4;
    if (3 * seg > regen) return false;
    const uint8_t* q = p + 6;
    const uint8_t* srcs[4] = {q, q + s1, q + s1 + s2, q + s1 + s2 + s3};
    const size_t lens[4] = {s1, s2, s3, s4};
    if (!decode_huffman_4streams(*st.huf, two_symbol_table(st, regen), srcs, lens, st.literals, seg, regen))
      return false;
  }
  pos = hs + comp;
  lit_size = regen;
  return true;
}

// One of the three code tables of a sequences section, by its mode.
bool read_seq_table(SeqKind kind, unsigned mode, const uint8_t* in, size_t n, size_t& pos,
                    const SeqTable*& active, std::unique_ptr<SeqTable>& store) {
  const unsigned max_sym = kind == SeqKind::LiteralLength ? detail::kMaxLLSymbol
                           : kind == SeqKind::MatchLength ? detail::kMaxMLSymbol
                                                          : detail::kMaxOFSymbol;
  const unsigned max_log = kind == SeqKind::LiteralLength ? detail::kMaxLLLog
                           : kind == SeqKind::MatchLength ? detail::kMaxMLLog
                                                          : detail::kMaxOFLog;
  switch (mode) {
    case 0:
      active = &detail::predefined_table(kind);
      return true;
    case 1:
      if (pos >= n || in[pos] > max_sym) return false;
      if (!store) store = std::make_unique<SeqTable>();
      detail::build_rle_seq_table(in[pos], kind, *store);
      ++pos;
      active = store.get();
      return true;
    case 2: {
      detail::NormCounts nc;
      size_t used = 0;
      if (pos >= n || !detail::read_fse_description(in + pos, n - pos, max_sym, max_log, nc, used)) return false;
      if (!store) store = std::make_unique<SeqTable>();
      if (!detail::build_seq_table(nc, kind, *store)) return false;
      pos += used;
      active = store.get();
      return true;
    }
    default:
      return active != nullptr;  // repeat the previous table
  }
}

// Copies 8 bytes at a time; may write up to 7 bytes past dst + n. The source may overlap
// the destination as long as it is at least 8 bytes behind.
[[gnu::always_inline]] inline void wildcopy8(uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t* end = dst + n;
  do {
    std::memcpy(dst, src, 8);
    dst += 8;
    src += 8;
  } while (dst < end);
}

// Copies a match of `ml` bytes from `offset` back; `op` has slack past op + ml (a short
// match may write up to 8 bytes past op + ml).
[[gnu::always_inline]] inline void copy_match(uint8_t* op, size_t offset, size_t ml) {
  const uint8_t* src = op - offset;
  if (offset >= 16) {
    wildcopy16(op, src, ml);
    return;
  }
  if (offset >= 8) {
    wildcopy8(op, src, ml);
    return;
  }
  // Short offsets: the output repeats every `offset` bytes.
  if (ml >= 64) {
    // A long run: copy runs that double in length.
    size_t d = offset;
    uint8_t* end = op + ml;
    while (op < end) {
      size_t k = size_t(end - op) < d ? size_t(end - op) : d;
      std::memmove(op, op - d, k);
      op += k;
      d *= 2;
    }
    return;
  }
  // Spell out the first 8 bytes one at a time, then copy from the nearest multiple of the
  // offset that is at least 8 back.
  for (int k = 0; k < 8; ++k) op[k] = src[k];
  static constexpr uint8_t kWiden[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  if (ml > 8) wildcopy8(op + 8, op + 8 - kWiden[offset], ml - 8);
}

bool decode_compressed_block(FrameState& st, Output& out, const uint8_t* in, size_t n, size_t block_max) {
  size_t pos = 0, lit_size = 0;
  if (!decode_literals(st, in, n, pos, block_max, lit_size)) return false;
  if (pos >= n) return false;  // the sequences section needs at least its count byte
  size_t nb_seq = in[pos++];
  if (nb_seq >= 128) {
    if (nb_seq < 255) {
      if (pos >= n) return false;
      nb_seq = ((nb_seq - 128) << 8) + in[pos++];
    } else {
      if (n - pos < 2) return false;
      nb_seq = vesk_core::load_le16(in + pos) + 0x7F00;
      pos += 2;
    }
  }
  // A block never decodes to more than the frame's block maximum (the smaller of the
  // window and 128 KiB), whatever room the output has left.
  const size_t room = out.cap() - out.len() < block_max ? out.cap() - out.len() : block_max;
  if (!out.ensure(room)) return false;
  uint8_t* const base = out.data();
  uint8_t* op = base + out.len();
  uint8_t* const oend = op + room;
  const uint8_t* lit = st.literals;
  const uint8_t* const lit_end = st.literals + lit_size;

  if (nb_seq == 0) {
    if (pos != n) return false;
    if (lit_size > size_t(oend - op)) return false;
    std::memcpy(op, lit, lit_size);
    out.set_len(out.len() + lit_size);
    return true;
  }
  if (pos >= n) return false;
  const unsigned modes = in[pos++];
  if (modes & 3) return false;
  if (!read_seq_table(SeqKind::LiteralLength, modes >> 6, in, n, pos, st.ll, st.ll_store) ||
      !read_seq_table(SeqKind::Offset, (modes >> 4) & 3, in, n, pos, st.of, st.of_store) ||
      !read_seq_table(SeqKind::MatchLength, (modes >> 2) & 3, in, n, pos, st.ml, st.ml_store))
    return false;

  BackwardBits bits;
  if (!bits.init(in + pos, n - pos)) return false;
  const SeqEntry* llt = st.ll->e.data();
  const SeqEntry* oft = st.of->e.data();
  const SeqEntry* mlt = st.ml->e.data();
  bits.reload();
  unsigned ls = unsigned(bits.read(st.ll->log));
  unsigned os = unsigned(bits.read(st.of->log));
  unsigned ms = unsigned(bits.read(st.ml->log));
  // Locals, not the frame state: stores into the output may alias anything behind a pointer.
  uint64_t rep0 = st.rep[0], rep1 = st.rep[1], rep2 = st.rep[2];
  const uint8_t* const dict_end = st.dict_end;
  const size_t dict_size = st.dict_size;

  auto offset_of = [&](uint64_t ofv, size_t ll) -> uint64_t {
    if (ofv > 3) {
      rep2 = rep1;
      rep1 = rep0;
      rep0 = ofv - 3;
      return rep0;
    }
    const unsigned idx = unsigned(ofv) - 1 + (ll == 0);
    if (idx == 0) return rep0;
    const uint64_t offset = idx == 3 ? rep0 - 1 : idx == 1 ? rep1 : rep2;
    if (idx != 1) rep2 = rep1;
    rep1 = rep0;
    rep0 = offset;
    return offset;
  };
  // Literals, then the match; false when either runs past its buffer or the window.
  // Inlined (with its copies), so that the output and literal positions stay in registers.
  auto execute = [&](size_t ll, size_t ml, uint64_t offset) __attribute__((always_inline)) -> bool {
    if (offset == 0) return false;
    if (ll > size_t(lit_end - lit) || ll + ml > size_t(oend - op)) return false;
    wildcopy16(op, lit, ll);
    op += ll;
    lit += ll;
    const size_t produced = size_t(op - base);
    if (offset > produced) [[unlikely]] {
      const uint64_t back = offset - produced;  // reaches into the dictionary's content
      if (back > dict_size) return false;
      const uint8_t* src = dict_end - back;
      const size_t from_dict = back < ml ? size_t(back) : ml;
      // In 16-byte chunks where the chunks' reads stay inside the dictionary's content
      // (the writes stay in the output's slack, and a match going on overwrites them).
      if (back - from_dict >= 32)
        wildcopy16(op, src, from_dict);
      else
        std::memcpy(op, src, from_dict);
      op += from_dict;
      if (ml > from_dict) {
        // The match goes on from the start of the output, at the same distance.
        copy_match(op, size_t(offset), ml - from_dict);
        op += ml - from_dict;
      }
    } else {
      copy_match(op, size_t(offset), ml);
      op += ml;
    }
    return true;
  };

  size_t i = 0;
  {
    // While three refills stay inside the stream no read can run past its start, so the
    // bits are taken without checks. A refill leaves at least 57 unread bits: enough for
    // the three extra-bit fields but in rare cases, and for the three state updates.
    const BackwardBits::Raw r0 = bits.raw();
    const uint8_t* bp = r0.ptr;
    uint64_t bc = r0.container;
    unsigned bn = r0.consumed;
    const bool roomy = n - pos >= 24;
    const unsigned state_bits = st.ll->log + st.ml->log + st.of->log;
    const uint8_t* const bp_limit = roomy ? r0.start + 24 : r0.start;
    auto refill = [&bp, &bc, &bn] {
      bp -= bn >> 3;
      bn &= 7;
      std::memcpy(&bc, bp, 8);
    };
    auto take = [&bc, &bn](unsigned nb) -> uint64_t {
      const uint64_t v = ((bc << bn) >> 1) >> (63 - nb);
      bn += nb;
      return v;
    };
    if (roomy && bn <= 64) {
      for (size_t left = nb_seq - 1; left != 0 && bp >= bp_limit; --left) {
        const SeqEntry le = llt[ls];
        const SeqEntry oe = oft[os];
        const SeqEntry me = mlt[ms];
        refill();
        // One refill serves the whole sequence when its extra bits and the state updates
        // fit in the 57 bits it leaves; otherwise refill before the states too.
        const unsigned extra = unsigned(oe.extra_bits) + me.extra_bits + le.extra_bits;
        const bool tight = extra + state_bits > 56;
        const uint64_t ofv = oe.base_value + take(oe.extra_bits);
        if (extra > 56) [[unlikely]]
          refill();
        const size_t ml = me.base_value + take(me.extra_bits);
        const size_t ll = le.base_value + take(le.extra_bits);
        const uint64_t offset = offset_of(ofv, ll);
        if (tight) refill();
        ls = le.next_base + unsigned(take(le.nbits));
        ms = me.next_base + unsigned(take(me.nbits));
        os = oe.next_base + unsigned(take(oe.nbits));
        if (!execute(ll, ml, offset)) return false;
        ++i;
      }
    }
    bits.set_raw({r0.start, bp, bc, bn});
  }
  for (; i < nb_seq; ++i) {
    const SeqEntry& le = llt[ls];
    const SeqEntry& oe = oft[os];
    const SeqEntry& me = mlt[ms];
    bits.reload();
    uint64_t ofv = oe.base_value + bits.read(oe.extra_bits);
    if (oe.extra_bits + me.extra_bits + le.extra_bits > 30) bits.reload();
    const size_t ml = me.base_value + bits.read(me.extra_bits);
    const size_t ll = le.base_value + bits.read(le.extra_bits);
    const uint64_t offset = offset_of(ofv, ll);
    if (offset == 0) return false;
    if (i + 1 < nb_seq) {
      bits.reload();
      ls = le.next_base + unsigned(bits.read(le.nbits));
      ms = me.next_base + unsigned(bits.read(me.nbits));
      os = oe.next_base + unsigned(bits.read(oe.nbits));
    }
    if (bits.overflowed()) return false;
    if (!execute(ll, ml, offset)) return false;
  }
  st.rep[0] = rep0;
  st.rep[1] = rep1;
  st.rep[2] = rep2;
  bits.reload();
  if (!bits.finished()) return false;
  const size_t tail = size_t(lit_end - lit);
  if (tail > size_t(oend - op)) return false;
  std::memcpy(op, lit, tail);
  op += tail;
  out.set_len(size_t(op - base));
  return true;
}

// Decodes into `storage`; the frame's output is its first `len` bytes.
bool decode_zstd_frame(vesk_core::ByteSpan src, const detail::DictionaryTables* dict, size_t cap,
                       vesk_core::Bytes& storage, size_t& len) {
  const uint8_t* in = src.data();
  const size_t n = src.size();
  if (n < 5 || vesk_core::load_le32(in) != kFrameMagic) return false;
  const unsigned fhd = in[4];
  const unsigned fcs_flag = fhd >> 6;
  const bool single = (fhd >> 5) & 1;
  const bool checksum = (fhd >> 2) & 1;
  const unsigned did_flag = fhd & 3;
  if (fhd & 0x08) return false;  // reserved bit
  size_t pos = 5;
  uint64_t window = 0;
  if (!single) {
    if (pos >= n) return false;
    const unsigned wd = in[pos++];
    const unsigned wlog = 10 + (wd >> 3);
    const uint64_t wbase = uint64_t{1} << wlog;
    window = wbase + (wbase / 8) * (wd & 7);
  }
  static constexpr size_t kDidSize[4] = {0, 1, 2, 4};
  const size_t did_size = kDidSize[did_flag];
  if (n - pos < did_size) return false;
  uint32_t dict_id = 0;
  for (size_t i = 0; i < did_size; ++i) dict_id |= uint32_t(in[pos + i]) << (8 * i);
  pos += did_size;
  static constexpr size_t kFcsSize[4] = {0, 2, 4, 8};
  size_t fcs_size = kFcsSize[fcs_flag];
  if (fcs_flag == 0 && single) fcs_size = 1;
  bool has_fcs = fcs_size != 0;
  uint64_t fcs = 0;
  if (n - pos < fcs_size) return false;
  for (size_t i = 0; i < fcs_size; ++i) fcs |= uint64_t(in[pos + i]) << (8 * i);
  if (fcs_size == 2) fcs += 256;
  pos += fcs_size;
  if (single) window = fcs;
  if (window > kMaxWindow) return false;
  if (has_fcs && fcs > cap) return false;

  // Scratch state is reused by every frame decoded on this thread.
  thread_local std::unique_ptr<FrameState> scratch;
  if (!scratch) scratch.reset(new FrameState);
  FrameState* st = scratch.get();
  st->reset();
  if (dict_id != 0) {
    if (!dict || dict->id != dict_id) return false;
    st->dict = dict;
    st->dict_end = dict->content.data() + dict->content.size();
    st->dict_size = dict->content.size();
    st->huf = &dict->huf;
    st->huf2 = dict->has_huf2 ? &dict->huf2 : nullptr;
    st->huf2_tried = true;
    st->ll = &dict->ll;
    st->of = &dict->of;
    st->ml = &dict->ml;
    for (int i = 0; i < 3; ++i) st->rep[i] = dict->rep[i];
  }
  const size_t block_max = window < kBlockMax ? size_t(window) : kBlockMax;

  // A stated content size is also the output's limit: more output is an error anyway.
  Output out(has_fcs ? size_t(fcs) : cap, storage);
  if (has_fcs) {
    const size_t plausible = n > SIZE_MAX / kMaxExpansionPerHeaderByte ? SIZE_MAX : n * kMaxExpansionPerHeaderByte;
    out.reserve_exact(size_t(fcs) < plausible ? size_t(fcs) : plausible);
  }
  for (;;) {
    if (n - pos < 3) return false;
    const uint32_t bh = le24(in + pos);
    pos += 3;
    const bool last = bh & 1;
    const unsigned type = (bh >> 1) & 3;
    const size_t size = bh >> 3;
    if (size > block_max) return false;
    switch (type) {
      case kRaw:
        if (n - pos < size || !out.ensure(size)) return false;
        std::memcpy(out.data() + out.len(), in + pos, size);
        out.set_len(out.len() + size);
        pos += size;
        break;
      case kRle:
        if (n - pos < 1 || !out.ensure(size)) return false;
        std::memset(out.data() + out.len(), in[pos], size);
        out.set_len(out.len() + size);
        pos += 1;
        break;
      case kCompressed:
        if (n - pos < size) return false;
        if (!decode_compressed_block(*st, out, in + pos, size, block_max)) return false;
        pos += size;
        break;
      default:
        return false;
    }
    if (last) break;
  }
  if (has_fcs && out.len() != fcs) return false;
  if (checksum) {
    if (n - pos < 4) return false;
    const uint32_t want = vesk_core::load_le32(in + pos);
    if (uint32_t(detail::xxh64(out.data(), out.len(), 0)) != want) return false;
  }
  len = out.len();
  return true;
}

// Skips the skippable frames in front of the first zstd frame, as libzstd does; a
// payload of skippable frames alone decodes to nothing, a cut one is malformed.
bool decode_frame(vesk_core::ByteSpan src, const detail::DictionaryTables* dict, size_t cap,
                  vesk_core::Bytes& storage, size_t& len) {
  size_t pos = 0;
  const size_t n = src.size();
  while (n - pos >= 4 && (vesk_core::load_le32(src.data() + pos) & kSkippableMagicMask) == kSkippableMagic) {
    if (n - pos < 8) return false;
    const uint32_t size = vesk_core::load_le32(src.data() + pos + 4);
    if (n - pos - 8 < size) return false;
    pos += 8 + size_t(size);
  }
  if (pos > 0 && pos == n) {
    len = 0;
    return true;
  }
  return decode_zstd_frame(src.subspan(pos), dict, cap, storage, len);
}

std::optional<vesk_core::Bytes> decode_frame(vesk_core::ByteSpan src, const detail::DictionaryTables* dict,
                                             size_t cap) {
  vesk_core::Bytes out;
  size_t len = 0;
  if (!decode_frame(src, dict, cap, out, len)) return std::nullopt;
  out.resize(len);
  return out;
}

// A decoded frame stays in this buffer until the thread's next reused decode.
thread_local vesk_core::Bytes reused_output;


}  // namespace

std::optional<Dictionary> Dictionary::parse(vesk_core::ByteSpan bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  if (n < 8 || vesk_core::load_le32(p) != kDictionaryMagic) return std::nullopt;
  auto t = std::make_shared<detail::DictionaryTables>();
  t->id = vesk_core::load_le32(p + 4);
  size_t pos = 8, used = 0;
  if (!detail::read_huffman_table(p + pos, n - pos, t->huf, used)) return std::nullopt;
  t->has_huf2 = detail::build_huffman_table2(t->huf, t->huf2);
  pos += used;
  detail::NormCounts nc;
  if (!detail::read_fse_description(p + pos, n - pos, detail::kMaxOFSymbol, detail::kMaxOFLog, nc, used) ||
      !detail::build_seq_table(nc, SeqKind::Offset, t->of))
    return std::nullopt;
  pos += used;
  if (!detail::read_fse_description(p + pos, n - pos, detail::kMaxMLSymbol, detail::kMaxMLLog, nc, used) ||
      !detail::build_seq_table(nc, SeqKind::MatchLength, t->ml))
    return std::nullopt;
  pos += used;
  if (!detail::read_fse_description(p + pos, n - pos, detail::kMaxLLSymbol, detail::kMaxLLLog, nc, used) ||
      !detail::build_seq_table(nc, SeqKind::LiteralLength, t->ll))
    return std::nullopt;
  pos += used;
  if (n - pos < 12) return std::nullopt;
  for (int i = 0; i < 3; ++i) t->rep[i] = vesk_core::load_le32(p + pos + 4 * size_t(i));
  pos += 12;
  t->content = bytes.subspan(pos);
  for (uint32_t r : t->rep)
    if (r == 0 || r > t->content.size()) return std::nullopt;
  Dictionary d;
  d.t_ = std::move(t);
  return d;
}

uint32_t Dictionary::id() const noexcept { return t_->id; }

const Dictionary& builtin_dictionary() noexcept {
  static const Dictionary d = *Dictionary::parse(ormek_record::builtin_dictionary());
  return d;
}

std::optional<vesk_core::Bytes> inflate(vesk_core::ByteSpan payload, const Dictionary* dictionary,
                                        size_t max_output) {
  return decode_frame(payload, dictionary ? &dictionary->tables() : nullptr, max_output);
}

std::optional<vesk_core::Bytes> inflate(vesk_core::ByteSpan payload, std::optional<vesk_core::ByteSpan> dictionary,
                                        size_t max_output) {
  if (!dictionary) return decode_frame(payload, nullptr, max_output);
  auto d = Dictionary::parse(*dictionary);
  if (!d) return std::nullopt;
  return decode_frame(payload, &d->tables(), max_output);
}

namespace detail {

std::optional<vesk_core::ByteSpan> inflate_reused(vesk_core::ByteSpan payload, const Dictionary* dictionary,
                                                  size_t max_output) {
  size_t len = 0;
  if (!decode_frame(payload, dictionary ? &dictionary->tables() : nullptr, max_output, reused_output, len))
    return std::nullopt;
  return vesk_core::ByteSpan(reused_output.data(), len);
}

void trim_reused() noexcept {
  if (reused_output.size() > kReusedKeep) vesk_core::Bytes().swap(reused_output);
}

#ifdef ORMEK_INFLATE_BMI2
bool huffman_bmi2() noexcept { return huffman_bmi2_choice().load(std::memory_order_relaxed); }
bool set_huffman_bmi2(bool on) noexcept {
  if (on && !cpu_has_bmi2()) return false;
  huffman_bmi2_choice().store(on, std::memory_order_relaxed);
  return true;
}
#else
bool huffman_bmi2() noexcept { return false; }
bool set_huffman_bmi2(bool on) noexcept { return !on; }
#endif


bool huffman_two_symbols() noexcept { return huffman_two_choice.load(std::memory_order_relaxed); }
void set_huffman_two_symbols(bool on) noexcept { huffman_two_choice.store(on, std::memory_order_relaxed); }

}  // namespace detail

}  // namespace ormek_record::pure
