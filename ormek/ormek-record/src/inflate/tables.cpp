#include "tables.hpp"

#include "bits.hpp"

namespace ormek_record::pure::detail {

bool read_fse_description(const uint8_t* p, size_t n, unsigned max_symbol, unsigned max_log, NormCounts& out,
                          size_t& used) noexcept {
  if (n == 0) return false;
  ForwardBits fb(p, n);
  const unsigned log = fb.read(4) + 5;
  if (log > max_log) return false;
  int remaining = (1 << log) + 1;
  int threshold = 1 << log;
  unsigned nbits = log + 1;
  unsigned sym = 0;
  out.count.fill(0);
  while (remaining > 1) {
    if (sym > max_symbol) return false;
    const int bits = int(fb.peek(nbits));
    const int max = (2 * threshold - 1) - remaining;
    int value;
    if ((bits & (threshold - 1)) < max) {
      value = bits & (threshold - 1);
      fb.skip(nbits - 1);
    } else {
      value = bits & (2 * threshold - 1);
      if (value >= threshold) value -= max;
      fb.skip(nbits);
    }
    const int count = value - 1;
    remaining -= count < 0 ? -count : count;
    out.count[sym++] = int16_t(count);
    if (count == 0) {
      for (;;) {
        const unsigned rep = fb.read(2);
        for (unsigned k = 0; k < rep; ++k) {
          if (sym > max_symbol) return false;
          out.count[sym++] = 0;
        }
        if (rep != 3) break;
        if (fb.overflowed()) return false;
      }
    }
    while (remaining < threshold) {
      --nbits;
      threshold >>= 1;
    }
    if (fb.overflowed()) return false;
  }
  if (remaining != 1 || fb.overflowed() || sym == 0) return false;
  out.max_symbol = sym - 1;
  out.log = log;
  used = fb.bytes_used();
  return used <= n;
}

bool build_fse_table(const NormCounts& nc, FseEntry* table) noexcept {
  const unsigned size = 1u << nc.log;
  unsigned high = size - 1;
  uint16_t next[256];
  for (unsigned s = 0; s <= nc.max_symbol; ++s) {
    if (nc.count[s] == -1) {
      table[high--].symbol = uint8_t(s);
      next[s] = 1;
    } else {
      next[s] = uint16_t(nc.count[s]);
    }
  }
  const unsigned mask = size - 1;
  const unsigned step = (size >> 1) + (size >> 3) + 3;
  unsigned pos = 0;
  for (unsigned s = 0; s <= nc.max_symbol; ++s) {
    for (int i = 0; i < nc.count[s]; ++i) {
      table[pos].symbol = uint8_t(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  if (pos != 0) return false;
  for (unsigned u = 0; u < size; ++u) {
    const unsigned s = table[u].symbol;
    const unsigned x = next[s]++;
    if (x == 0) return false;
    const unsigned nb = nc.log - highbit32(x);
    table[u].nbits = uint8_t(nb);
    table[u].next_base = uint16_t((x << nb) - size);
  }
  return true;
}

namespace {

constexpr uint32_t kLLBase[36] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,   12,   13,    14,    15,    16,   18,
                                  20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t kLLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,
                                 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kMLBase[53] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,   17,   18,   19,   20,
                                  21, 22, 23, 24, 25, 26, 27, 28, 29, 30,  31,  32,  33,  34,   35,   37,   39,   41,
                                  43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMLBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0, 0,
                                 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

constexpr int16_t kLLDefault[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1,  1,  2,  2,
                                    2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr int16_t kMLDefault[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr int16_t kOFDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

void code_value(SeqKind kind, unsigned code, uint32_t& base, uint8_t& bits) noexcept {
  switch (kind) {
    case SeqKind::LiteralLength: base = kLLBase[code]; bits = kLLBits[code]; break;
    case SeqKind::MatchLength: base = kMLBase[code]; bits = kMLBits[code]; break;
    case SeqKind::Offset: base = uint32_t{1} << code; bits = uint8_t(code); break;
  }
}

unsigned max_symbol_of(SeqKind kind) noexcept {
  switch (kind) {
    case SeqKind::LiteralLength: return kMaxLLSymbol;
    case SeqKind::MatchLength: return kMaxMLSymbol;
    case SeqKind::Offset: return kMaxOFSymbol;
  }
  return 0;
}

SeqTable make_predefined(const int16_t* counts, unsigned n, unsigned log, SeqKind kind) {
  NormCounts nc;
  for (unsigned i = 0; i < n; ++i) nc.count[i] = counts[i];
  nc.max_symbol = n - 1;
  nc.log = log;
  SeqTable t;
  build_seq_table(nc, kind, t);
  return t;
}

}  // namespace

bool build_seq_table(const NormCounts& nc, SeqKind kind, SeqTable& out) noexcept {
  if (nc.max_symbol > max_symbol_of(kind)) return false;
  FseEntry tmp[kMaxFseTableSize];
  if (!build_fse_table(nc, tmp)) return false;
  out.log = nc.log;
  const unsigned size = 1u << nc.log;
  for (unsigned u = 0; u < size; ++u) {
    SeqEntry& e = out.e[u];
    code_value(kind, tmp[u].symbol, e.base_value, e.extra_bits);
    e.next_base = tmp[u].next_base;
    e.nbits = tmp[u].nbits;
  }
  return true;
}

void build_rle_seq_table(uint8_t symbol, SeqKind kind, SeqTable& out) noexcept {
  out.log = 0;
  SeqEntry& e = out.e[0];
  code_value(kind, symbol, e.base_value, e.extra_bits);
  e.next_base = 0;
  e.nbits = 0;
}

const SeqTable& predefined_table(SeqKind kind) noexcept {
  static const SeqTable ll = make_predefined(kLLDefault, 36, 6, SeqKind::LiteralLength);
  static const SeqTable ml = make_predefined(kMLDefault, 53, 6, SeqKind::MatchLength);
  static const SeqTable of = make_predefined(kOFDefault, 29, 5, SeqKind::Offset);
  switch (kind) {
    case SeqKind::LiteralLength: return ll;
    case SeqKind::MatchLength: return ml;
    case SeqKind::Offset: return of;
  }
  return ll;
}

namespace {

// Weights compressed with FSE: two interleaved states over one backward stream; decoding
// ends when a state update runs past the start of the stream.
bool decode_fse_weights(const uint8_t* p, size_t n, uint8_t* weights, size_t& count) noexcept {
  NormCounts nc;
  size_t used = 0;
  if (!read_fse_description(p, n, 255, kMaxWeightLog, nc, used)) return false;
  FseEntry table[1u << kMaxWeightLog];
  if (!build_fse_table(nc, table)) return false;
  BackwardBits bits;
  if (!bits.init(p + used, n - used)) return false;
  unsigned s1 = unsigned(bits.read(nc.log));
  unsigned s2 = unsigned(bits.read(nc.log));
  count = 0;
  // At most 255 weights may be stored (the last symbol's weight is implied); one loop
  // round writes up to three, into a buffer with room for them.
  for (;;) {
    if (count > 255) return false;
    weights[count++] = table[s1].symbol;
    bits.reload();
    s1 = table[s1].next_base + unsigned(bits.read(table[s1].nbits));
    if (bits.overflowed()) {
      weights[count++] = table[s2].symbol;
      break;
    }
    weights[count++] = table[s2].symbol;
    bits.reload();
    s2 = table[s2].next_base + unsigned(bits.read(table[s2].nbits));
    if (bits.overflowed()) {
      weights[count++] = table[s1].symbol;
      break;
    }
  }
  return count <= 255;
}

}  // namespace

bool read_huffman_table(const uint8_t* p, size_t n, HufTable& out, size_t& used) noexcept {
  if (n == 0) return false;
  uint8_t weights[260];
  size_t count = 0;
  const unsigned header = p[0];
  if (header < 128) {
    if (header == 0 || n < 1 + size_t(header)) return false;
    if (!decode_fse_weights(p + 1, header, weights, count)) return false;
    used = 1 + header;
  } else {
    count = header - 127;
    const size_t bytes = (count + 1) / 2;
    if (n < 1 + bytes) return false;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t b = p[1 + i / 2];
      weights[i] = (i & 1) ? (b & 15) : (b >> 4);
    }
    used = 1 + bytes;
  }
  // The last symbol's weight is implied: it completes the sum to a power of two.
  uint32_t total = 0;
  uint32_t rank[kMaxHufLog + 2] = {};
  for (size_t i = 0; i < count; ++i) {
    if (weights[i] > kMaxHufLog) return false;
    ++rank[weights[i]];
    if (weights[i]) total += uint32_t{1} << (weights[i] - 1);
  }
  if (total == 0) return false;
  const unsigned max_bits = highbit32(total) + 1;
  if (max_bits > kMaxHufLog) return false;
  const uint32_t left = (uint32_t{1} << max_bits) - total;
  if (left & (left - 1)) return false;
  const unsigned last = highbit32(left) + 1;
  weights[count++] = uint8_t(last);
  ++rank[last];
  if (rank[1] < 2 || (rank[1] & 1)) return false;
  out.max_bits = max_bits;
  // Codes ascend with weight, then symbol: fill the table weight by weight.
  uint32_t start[kMaxHufLog + 2];
  uint32_t pos = 0;
  for (unsigned w = 1; w <= max_bits; ++w) {
    start[w] = pos;
    pos += rank[w] << (w - 1);
  }
  for (size_t s = 0; s < count; ++s) {
    const unsigned w = weights[s];
    if (!w) continue;
    const uint32_t len = uint32_t{1} << (w - 1);
    const HufEntry e{uint8_t(max_bits + 1 - w), uint8_t(s)};
    HufEntry* dst = out.e.data() + start[w];
    for (uint32_t k = 0; k < len; ++k) dst[k] = e;
    start[w] += len;
  }
  return true;
}

bool build_huffman_table2(const HufTable& t, HufTable2& out) noexcept {
  const unsigned mb = t.max_bits;
  if (mb == 0 || mb > kHuf2Log) return false;
  constexpr uint32_t kMask = (uint32_t{1} << kHuf2Log) - 1;
  const unsigned down = kHuf2Log - mb;  // an index's top mb bits index the single table
  for (uint32_t x = 0; x <= kMask; ++x) {
    const HufEntry a = t.e[x >> down];
    // The bits behind the first code, zeros below them: a second code read from there is
    // real only if it ends within the index.
    const HufEntry b = t.e[((x << a.nbits) & kMask) >> down];
    const unsigned both = unsigned(a.nbits) + b.nbits;
    out.e[x] = both <= kHuf2Log ? a.symbol | uint32_t(b.symbol) << 8 | both << 16 | uint32_t{2} << 24
                                : a.symbol | uint32_t(a.nbits) << 16 | uint32_t{1} << 24;
  }
  return true;
}

}  // namespace ormek_record::pure::detail
