// Stored block rows: the value kept under a block's hash text. Only the current layout
// (format byte 2) is written; the fifth-root layout (byte 1) and the legacy layout (no
// format byte, a 22-field header) are still read and upgraded in memory.
//
// Layout (integers little-endian): format byte, the 24 header fields in their order
// (byte strings and lists behind a u64 count, optional roots behind a 0/1 byte,
// sig_scheme as a u32 index), hash_hex as a u64-length UTF-8 text, stored_at u64.
#pragma once

#include <optional>
#include <string>

#include "ormek_header/header.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_block_store {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

struct StoredBlock {
  ormek_header::OrmekBlockHeaderV0 header;
  std::string hash_hex;  // the writer's lower-case hex of header.hash()
  uint64_t stored_at = 0;  // Unix seconds of a single write; 0 for batch and bulk writes
  bool operator==(const StoredBlock&) const = default;
};

inline constexpr uint8_t kRowFormatCurrent = 2;
inline constexpr uint8_t kRowFormatFifthRoot = 1;
// A current row with nothing variable in it: no merge parents, empty byte strings, no
// optional roots, no extensions, empty hash_hex.
inline constexpr size_t kRowFixedSize = 462;

// Exact length of the current row of `b`.
size_t stored_block_size(const StoredBlock& b) noexcept;
// The current row; allocates once at the exact size. Cannot fail for a record in memory.
vesk_core::Result<Bytes, std::string> encode_stored_block(const StoredBlock& b);
// The same row from its parts, without a copy of the header.
vesk_core::Result<Bytes, std::string> encode_stored_block(const ormek_header::OrmekBlockHeaderV0& header,
                                                          std::string_view hash_hex, uint64_t stored_at);
// Any of the three layouts; nullopt for an empty or malformed row. Never throws or
// allocates more than the row can back (lists reserve at most 32,768 elements ahead).
std::optional<StoredBlock> decode_stored_block(ByteSpan row);
// The same into existing objects, reusing their buffers; false for an empty or malformed
// row (the outputs are then unspecified). Every field is written, as by a fresh decode.
bool decode_stored_row(ByteSpan row, ormek_header::OrmekBlockHeaderV0& header, std::string& hash_hex,
                       uint64_t& stored_at);

// 64 lower-case hex characters of header.hash().
std::string block_hash_text(const ormek_header::OrmekBlockHeaderV0& header);
// Lower-case hex of 32 bytes.
std::string hash_text_of(const vesk_core::Hash32& h);

}  // namespace ormek_block_store
