// chain.log: every applied block, in order, as length-prefixed records, with two index
// hints beside it. Layouts (all integers little-endian):
//   chain.log   frame*            frame = length u32 (4) + record (length)
//   chain.off   "ORMOFF" 00 01    then the offset u64 of every record, in order
//   chain.idx   "ORMIDX" 00 01    then (height u64, offset u64) for records 0, 512, 1024, ...
//   record      B5 ver(1|2) height u64 zstd-payload   |   JSON text starting with '{'
// The index files are hints: every reader checks the entry it uses against the log
// (the frame at that offset is whole and probes to the expected height) before trusting
// it, and falls back to scanning.
//
// Threads: a ChainLog has one owner (the node's main loop) that appends, cuts and syncs;
// the const reads open their own file handles and may run on any thread while the owner
// appends. The in-memory offsets are guarded by a mutex held only for copies and repairs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ormek_chain_log/block.hpp"
#include "ormek_chain_log/replay_ahead.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/shared_bytes.hpp"

namespace ormek_chain_log::chain_log {

using block::Block;
using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Hash32;
using IoError = vesk_core::IoError;  // errno_value: EINVAL invalid data, EBUSY resource busy
namespace fs = std::filesystem;

inline constexpr char kLogName[] = "chain.log";
inline constexpr char kOffName[] = "chain.off";
inline constexpr char kIdxName[] = "chain.idx";
inline constexpr uint8_t kOffMagic[8] = {'O', 'R', 'M', 'O', 'F', 'F', 0x00, 0x01};
inline constexpr uint8_t kIdxMagic[8] = {'O', 'R', 'M', 'I', 'D', 'X', 0x00, 0x01};
inline constexpr size_t kFileHeaderSize = 8;
inline constexpr size_t kFrameLenSize = 4;
inline constexpr size_t kIdxEntrySize = 16;
inline constexpr uint64_t kIdxEvery = 512;        // one chain.idx entry per this many records
inline constexpr size_t kProbeBytes = 256;        // probes read at most this much of a record
inline constexpr uint64_t kMaxTornTail = uint64_t{64} << 20;
inline constexpr uint64_t kSeekSlack = 2048;      // seek_hint accepts a start this far below
inline constexpr uint8_t kMaxRecordVersion = 2;
inline constexpr size_t kMaxDecodedBody = size_t{64} << 20;
// Consensus limits of one block: its record's body (the MessagePack or JSON text, after
// decompression) holds at most kMaxBlockBody bytes and its transition's mutations plus
// its events number at most kMaxBlockElements. The mint never builds past either; every
// reader refuses a record past them and stops decompressing at the byte limit.
inline constexpr size_t kMaxBlockBody = size_t{16} << 20;
inline constexpr size_t kMaxBlockElements = 262144;
// The memory decoding one record may take at most: its body (the MessagePack or JSON
// text) and the values decoded from it (every vector at its reserved size, the buffered
// arena as it grows). A block within the limits stays under it: 16 MiB of body, 262,144
// elements of the larger in-memory kind (a mutation, 336 bytes: 84 MiB) and room for what
// the elements hold beyond their own size.
inline constexpr size_t kMaxRecordCost = size_t{128} << 20;
// The memory all the records of one peer message (a backfill answer, a gossip message)
// may take together while they decode: one record at the most it may cost.
inline constexpr size_t kAnswerDecodeBudget = kMaxRecordCost;
// The decompressed bytes the records of one peer message may take together (what
// inflating them costs), within the memory above.
inline constexpr size_t kAnswerInflateBudget = size_t{64} << 20;

// The memory left to the records of one peer message: each record's decompressed body
// and, as they are reserved, its decoded values are taken from `left`; the bodies (and
// what a refused body inflated) from `inflate_left` too. A record that would pass either
// is refused before its body is inflated past what is left, or before a vector is sized
// past it, and `spent` is set: the message is refused whole.
struct DecodeBudget {
  size_t left = kAnswerDecodeBudget;
  bool spent = false;
  size_t inflate_left = kAnswerInflateBudget;
};

// ---------------------------------------------------------------- records
// The record of `block` in the form the environment selects, read on every call:
// ORMEK_CHAINLOG_JSON=1 -> JSON text; else ORMEK_CHAINLOG_V1=1 -> version 1; else version 2.
// Errors: serialisation (EINVAL) or compression (the codec's text).
vesk_core::Result<Bytes, IoError> encode_record(const Block& block);
// encode_record in two halves, for a caller that compresses elsewhere: the version-2
// body (none when the environment selects another form), then its record.
std::optional<vesk_core::UninitBytes> record_v2_body(const Block& block);
vesk_core::Result<Bytes, IoError> record_v2_from_body(ByteSpan body, uint64_t height);
// Any accepted form within the block limits, or none. With a budget, the record's body
// is decompressed only as far as the budget has bytes left and those bytes are taken
// from it, then its values as block_from_body takes them. Without one the record is held
// to kMaxRecordCost alone. Never prints except the rate-limited version warning.
std::optional<Block> decode_record(ByteSpan bytes, DecodeBudget* budget = nullptr);
// The first step of decode_record alone: the record's body (MessagePack or JSON text),
// within the byte limit and the budget, or none.
std::optional<Bytes> record_body(ByteSpan bytes, DecodeBudget* budget = nullptr);
// The header of a MessagePack body read without the rest (the named and positional forms
// both start with it), or none when the body does not start with a header.
std::optional<ormek_header::OrmekBlockHeaderV0> body_header(ByteSpan body);
// The header of a record read from the front of its body alone, so that a header the
// gate refuses costs no inflation of the rest: a framed record's payload is inflated
// only as far as the header reaches (at most kHeaderFront bytes of body). `Whole` when
// only the whole body can tell (a JSON text, a body that does not start with its header,
// a header longer than that front); `Refused` when the front shows the record cannot
// decode.
struct RecordHeader {
  enum class Kind : uint8_t { Header, Refused, Whole };
  Kind kind = Kind::Whole;
  std::optional<ormek_header::OrmekBlockHeaderV0> header;  // for Header
};
inline constexpr size_t kHeaderFront = size_t{1} << 20;
RecordHeader record_header(ByteSpan bytes);
// The rest of decode_record on a body record_body gave: the block, or none when it does
// not decode or passes the element limit. Its values take their in-memory size from the
// budget (at most kMaxRecordCost less the body's size, budget or none) before each vector
// is sized; one that would pass it ends the decoding and, with a budget, sets `spent`.
// `source`, when given, is asked for every byte the values take beyond what it granted
// before (in chunks; a refusal ends the decoding the same way); the caller gives back
// the chunks' unused part, `*drawn` less what the values took from the budget.
std::optional<Block> block_from_body(ByteSpan body, DecodeBudget* budget = nullptr,
                                     const std::function<bool(size_t)>& source = {}, size_t* drawn = nullptr);
// True when the block is within the element limit.
bool within_block_limits(const Block& block) noexcept;
// Prints the newer-format warning at most once per 60 s per process.
void warn_if_newer_format(uint8_t version);

// ---------------------------------------------------------------- raw record cache
// Exact record bytes by block hash, so the log stores what arrived rather than a fresh
// encoding. At most 16,384 entries and 256 MiB; past either it is emptied whole.
void remember_raw(const Hash32& hash, Bytes bytes);
std::optional<Bytes> take_raw(const Hash32& hash);
inline constexpr size_t kRawCacheEntries = 16384;
inline constexpr size_t kRawCacheBytes = size_t{256} << 20;

// ---------------------------------------------------------------- file helpers
// An open read-only file descriptor; closed on destruction.
class ReadFile {
 public:
  ReadFile() = default;
  explicit ReadFile(const fs::path& path);
  ReadFile(ReadFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadFile& operator=(ReadFile&& o) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();
  bool ok() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  std::optional<uint64_t> size() const;
  // Reads exactly out.size() bytes at `offset`; false on error or end of file.
  bool pread_exact(uint64_t offset, vesk_core::MutByteSpan out) const;

 private:
  int fd_ = -1;
};

// Height of the record at `offset` by probing its first bytes; none unless the whole
// frame lies within `log_len` and its length is not 0.
std::optional<uint64_t> height_at(const ReadFile& log, uint64_t offset, uint64_t log_len);
// Offset of record n from chain.off.
std::optional<uint64_t> off_seek(const ReadFile& off_file, uint64_t n);
// Start offset for reading toward `height` from record offsets (record 0's height, then
// the candidates height - h0 and height); none when no candidate is close below.
std::optional<uint64_t> seek_hint(const ReadFile& log, uint64_t log_len, uint64_t count,
                                  const std::function<std::optional<uint64_t>(uint64_t)>& offset_of,
                                  uint64_t height);
std::optional<uint64_t> seek_hint(const ReadFile& log, uint64_t log_len, uint64_t count, const ReadFile& off_file,
                                  uint64_t height);

// What replay reports about an undecodable record (nothing is appended behind damage).
struct Damage {
  uint64_t record = 0;        // record number of the first undecodable record
  uint64_t offset = 0;        // its offset in chain.log
  std::optional<uint64_t> last_good_height;
  uint64_t records_after = 0; // whole frames after it
  std::string text() const;
};

// Result of an offline recompression.
struct RecompressStats {
  uint64_t records = 0;
  uint64_t source_bytes = 0;
  uint64_t dest_bytes = 0;
};

class ChainLog {
 public:
  ChainLog(const ChainLog&) = delete;
  ChainLog& operator=(const ChainLog&) = delete;
  ChainLog(ChainLog&&) noexcept;
  ChainLog& operator=(ChainLog&&) = delete;
  ~ChainLog();

  // Opens or creates the log in `dir`: checks chain.off against the log (65 samples),
  // scans what it does not vouch for, cuts a torn tail (kept as chain.log.torn-N),
  // finishes or undoes a half-done recompression swap, and takes an exclusive lock so
  // a second writer fails with a clear error (EBUSY). Errors fail the open.
  static vesk_core::Result<ChainLog, IoError> open(const fs::path& dir);

  // Appends one encoded record and flushes it to the operating system (not to stable
  // storage; sync() does that). On a write failure the log is cut back to its last good
  // record; if even that fails, every later append is refused until the log is reopened.
  vesk_core::Result<void, IoError> append_bytes(ByteSpan record);
  // Forces every appended record (and the index files) to stable storage.
  vesk_core::Result<void, IoError> sync();
  // Tests: called on the owner's thread inside sync ("sync") and cut_to_height ("cut")
  // while their file I/O is under way, to show that readers are not held meanwhile; and
  // in recompress_offline ("recompress-read") between measuring the log and reading it.
  static void set_io_hook(std::function<void(const char*)> hook);
  // Drops the records whose probed height is above `height` (kept as chain.log.cut-N, N
  // the byte offset they stood at), trimming the offsets and both index files.
  vesk_core::Result<void, IoError> cut_to_height(uint64_t height);

  uint64_t record_count() const;
  std::vector<uint64_t> offsets() const;
  uint64_t log_len() const;
  uint64_t offsets_from_off() const noexcept { return offsets_from_off_; }
  uint64_t offsets_scanned() const noexcept { return offsets_scanned_; }
  const fs::path& log_path() const noexcept { return log_path_; }
  bool idx_enabled() const noexcept { return idx_fd_ >= 0; }
  bool off_enabled() const noexcept { return off_fd_ >= 0; }

  // Start offset from chain.idx for `height`: 0 below every entry; none when the file is
  // missing or malformed or the chosen entry does not match the log.
  static std::optional<uint64_t> idx_seek_offset(const fs::path& dir, uint64_t height, const fs::path& log_path);
  // Start offset for reading toward `height` (in-memory offsets, else chain.idx, else 0).
  uint64_t seek_start(uint64_t height) const;
  // Header height of the last record, decoded.
  std::optional<uint64_t> tip_real_height() const;
  static vesk_core::Result<void, IoError> cut_torn_tail(const fs::path& log_path, uint64_t good_end,
                                                        uint64_t file_len);

  // Reads. None / fewer blocks on any failure; a wrong chain.off entry is repaired.
  std::optional<Block> get(uint64_t n) const;
  std::optional<Bytes> get_raw(uint64_t n) const;
  std::optional<Block> get_by_height(uint64_t height) const;
  std::vector<Block> get_range_by_height(uint64_t from, uint64_t to) const;

  // Full replay from offset 0. Ends quietly at a torn tail; an undecodable record ends it
  // with an EINVAL error naming the damage (the blocks before it were passed). `prepare`,
  // when given, sees each block on the thread that decoded it (a decoding worker or the
  // caller) before `action` does, so work on a block ahead of its turn is spread out; its
  // note is handed over with the block (replay_ahead.hpp).
  static vesk_core::Result<uint64_t, IoError> replay(const fs::path& dir, const std::function<void(Block&&)>& action,
                                                     const block::ReplayAhead& prepare = {});
  // Blocks at or above `from`, skipping lower ones by probe; rebuilds chain.idx when its
  // best entry no longer matches. Same damage rule, as text.
  static vesk_core::Result<uint64_t, std::string> replay_from(const fs::path& dir, uint64_t from,
                                                              const std::function<void(Block&&)>& callback,
                                                              const block::ReplayAhead& prepare = {});

  // Rewrites the whole log in the current record form (see recompress.cpp).
  static vesk_core::Result<RecompressStats, IoError> recompress_offline(const fs::path& dir, bool live);

 private:
  ChainLog() = default;
  // Calls the hook of set_io_hook, if any.
  static void io_pause(const char* step);
  // Walks the log to rebuild the offsets and chain.off; called when an entry is wrong.
  void repair_offsets() const;
  std::optional<uint64_t> checked_offset(uint64_t n) const;

  fs::path dir_;
  fs::path log_path_;
  int log_fd_ = -1;      // append handle, also holds the lock
  int idx_fd_ = -1;
  int off_fd_ = -1;
  bool refuse_appends_ = false;
  mutable std::mutex mu_;  // guards offsets_ and log_len_
  mutable std::vector<uint64_t> offsets_;
  uint64_t log_len_ = 0;
  uint64_t offsets_from_off_ = 0;
  uint64_t offsets_scanned_ = 0;
};

// Writes chain.off for `offsets` through chain.off.tmp + rename.
vesk_core::Result<void, IoError> rewrite_off_file(const fs::path& dir, const std::vector<uint64_t>& offsets);

}  // namespace ormek_chain_log::chain_log
