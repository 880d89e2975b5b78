// Entropy tables of the zstd format: FSE decoding tables (sequence codes, Huffman
// weights) and the Huffman literal decoding table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ormek_record::pure::detail {

inline constexpr unsigned kMaxLLSymbol = 35, kMaxMLSymbol = 52, kMaxOFSymbol = 31;
inline constexpr unsigned kMaxLLLog = 9, kMaxMLLog = 9, kMaxOFLog = 8;
inline constexpr unsigned kMaxHufLog = 12;
inline constexpr unsigned kMaxWeightLog = 6;
inline constexpr size_t kMaxFseTableSize = size_t{1} << 9;

// Normalised counts read from an FSE table description; -1 is a "less than one" count.
struct NormCounts {
  std::array<int16_t, 256> count{};
  unsigned max_symbol = 0;  // highest symbol with an entry
  unsigned log = 0;
};

// Reads an FSE table description; `used` gets the bytes it took.
bool read_fse_description(const uint8_t* p, size_t n, unsigned max_symbol, unsigned max_log, NormCounts& out,
                          size_t& used) noexcept;

struct FseEntry {
  uint16_t next_base;
  uint8_t nbits;
  uint8_t symbol;
};

// Spreads normalised counts into a decoding table of 2^log entries.
bool build_fse_table(const NormCounts& nc, FseEntry* table) noexcept;

// A sequence-code table: each state carries the decoded code's base value and extra bits.
struct SeqEntry {
  uint32_t base_value;
  uint16_t next_base;
  uint8_t nbits;
  uint8_t extra_bits;
};
struct SeqTable {
  unsigned log = 0;
  std::array<SeqEntry, kMaxFseTableSize> e;
};

enum class SeqKind { LiteralLength, MatchLength, Offset };

// Builds from normalised counts, or a one-state table for a single (RLE) symbol.
bool build_seq_table(const NormCounts& nc, SeqKind kind, SeqTable& out) noexcept;
void build_rle_seq_table(uint8_t symbol, SeqKind kind, SeqTable& out) noexcept;
const SeqTable& predefined_table(SeqKind kind) noexcept;

// Bits of the code first: read as one little-endian uint16_t, the low byte is the shift
// and the high byte the symbol.
struct HufEntry {
  uint8_t nbits;
  uint8_t symbol;
};
static_assert(sizeof(HufEntry) == 2);
struct HufTable {
  unsigned max_bits = 0;
  std::array<HufEntry, size_t{1} << kMaxHufLog> e;
};

// Up to two symbols per lookup of kHuf2Log bits: the first code, and the second where it
// fits in the bits left. An entry is one uint32_t: bits 0-7 the first symbol, 8-15 the
// second (0 when there is none), 16-23 the bits taken, 24-31 how many symbols it gives (1,
// 2). The symbols sit low so that a lookup stores them straight from the loaded value.
inline constexpr unsigned kHuf2Log = 11;
struct HufTable2 {
  std::array<uint32_t, size_t{1} << kHuf2Log> e;
};

// Builds the two-symbol table of `t`; false (nothing built) when its codes are longer
// than kHuf2Log bits.
bool build_huffman_table2(const HufTable& t, HufTable2& out) noexcept;

// Reads a Huffman tree description (the weights) and builds the table; `used` gets the
// bytes it took.
bool read_huffman_table(const uint8_t* p, size_t n, HufTable& out, size_t& used) noexcept;

}  // namespace ormek_record::pure::detail
