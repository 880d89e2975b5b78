// Write-ahead log "vesk.wal": a plain sequence of records, no header, no end marker.
//   record = u32 crc | u32 klen | u32 vlen | key | value   (crc: CRC-32 of the rest)
// vlen 0 is a tombstone. A batch of several pairs is one envelope record whose klen is
// the reserved value kBatchMarker and whose "value" is the batch's own records, so the
// envelope's CRC covers the whole batch and replay applies it all or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_db/error.hpp"

namespace vesk_db::wal {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

inline constexpr size_t kHeader = 12;
inline constexpr uint32_t kBatchMarker = 0xFFFFFFFFu;  // no key can be this long
inline constexpr size_t kChunk = 8 * 1024 * 1024;

uint32_t crc32(ByteSpan b);
// Appends one record to out.
void append_record(Bytes& out, ByteSpan key, ByteSpan value);
// Appends the records of all pairs, wrapped in one envelope when there is more than one.
void append_batch(Bytes& out, const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs);

struct ReplayResult {
  uint64_t clean_len = 0;   // bytes of whole, intact records from the start
  uint64_t file_size = 0;
};
// Replays fd from offset 0: apply(key, value) for each intact record in order, stopping
// silently at the first damaged or cut record. progress(replayed, size) as open reports it.
// Errors: "read wal: ..." when a read fails.
DbResult<ReplayResult> replay(int fd, uint64_t file_size, const std::function<void(ByteSpan, ByteSpan)>& apply,
                              const std::function<void(uint64_t, uint64_t)>& progress);

}  // namespace vesk_db::wal
