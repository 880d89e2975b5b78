// Backfill answers: their byte layouts, the reader of other nodes' answers, the request
// reader, and the chain-log readers the serving path uses.
//
// Answers (magic = 7 ASCII + NUL, or a one-byte tag):
//   ORMEKB1\0                         busy, exactly 8 bytes
//   ORMEKM1\0 msgpack{blocks:[..]}    block list (named form)
//   ORMEKZ1\0 zstd(level 3) of the M1 body
//   ORMEKR1\0 / ORMEKR2\0 (u32 len, record)*   stored records; R2 = cut by the byte budget
//   'H' legacy page | 'Z' zstd(1) legacy page | 'V' zstd(1) v1 page
//   'S' u64 count + count x (height u64, hash 32, parent 32)
//   'P' "ORSN" u16 ver=1, u64 base=0, u64 anchor height, 32 anchor hash, u64 count (63 B)
//   'F' root 32, u64 0, u64 0 (49 B)
// No answer exceeds 64 MiB, and no reader produces more than 64 MiB from a peer's bytes.
// All functions are thread-safe; the readers open their own file handles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_header/header.hpp"
#include "ormek_header/handshake_forms.hpp"
#include "ormek_header/small_records.hpp"
#include "ormek_chain_log/block.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/shared_bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_relays::serve_read {

using ormek_chain_log::block::Block;
using ormek_header::OrmekBlockHeaderV0;
using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Hash32;
namespace fs = std::filesystem;

// A backfill request: one type for the asking side (its writer) and the serving side.
using BackfillReq = ormek_header::aux::BackfillReq;

inline constexpr size_t kMagicSize = 8;
inline constexpr uint8_t kBusy[8] = {'O', 'R', 'M', 'E', 'K', 'B', '1', 0};
inline constexpr uint8_t kMsgpack[8] = {'O', 'R', 'M', 'E', 'K', 'M', '1', 0};
inline constexpr uint8_t kZstd[8] = {'O', 'R', 'M', 'E', 'K', 'Z', '1', 0};
inline constexpr uint8_t kRaw[8] = {'O', 'R', 'M', 'E', 'K', 'R', '1', 0};
inline constexpr uint8_t kRawCut[8] = {'O', 'R', 'M', 'E', 'K', 'R', '2', 0};
inline constexpr size_t kMaxAnswer = size_t{64} << 20;
inline constexpr size_t kSkeletonRecordSize = 72;
inline constexpr size_t kSnapshotPageSize = 63;
inline constexpr size_t kTrailerPageSize = 49;
inline constexpr char kBusyError[] = "peer busy (throttled) \xE2\x80\x94 retry later, same size";

Bytes busy_reply();
// Whether an answer is the busy reply (exactly its eight bytes).
inline bool is_busy_reply(ByteSpan answer) {
  return answer.size() == sizeof kBusy && std::equal(answer.begin(), answer.end(), kBusy);
}
// ORMEKM1 with the blocks; stops before the block that would take the answer past 64 MiB.
Bytes encode_backfill_resp(const std::vector<Block>& blocks);
Bytes encode_backfill_resp_opts(const std::vector<Block>& blocks, bool zstd);
// ORMEKR1 (cut false) or ORMEKR2; records that would take it past 64 MiB are left out
// and the answer is then marked cut.
Bytes encode_raw_records_resp_cut(const std::vector<Bytes>& records, bool cut);
// 'V' (5), 'S' (2), 'Z' (1, 'H' if compression fails), 'H' (anything else).
Bytes encode_headers(const std::vector<OrmekBlockHeaderV0>& headers, uint8_t codec);
// The 72-byte skeleton record of a header.
void append_skeleton(Bytes& out, const OrmekBlockHeaderV0& h);
// The skeleton records of `headers` in order, the same bytes as append_skeleton of each;
// the header ids are hashed side by side on every core.
void append_skeletons(Bytes& out, std::span<const OrmekBlockHeaderV0> headers);
// 'P' page for a tip (anchor hash zeros when the node holds no recent block).
Bytes snapshot_page(uint64_t tip, const Hash32& anchor_hash);
// 'F' page for an archive root.
Bytes trailer_page(const Hash32& root);

// The blocks of another node's answer, or the error text (busy, decoder, "zstd: ...").
// Every form decodes out of one budget (ormek_chain_log::chain_log::kAnswerDecodeBudget)
// charged what decoding costs in memory: a records answer its bodies and its values, a
// blocks answer (ORMEKM1, ORMEKZ1, the compact list) its inflated body and its values,
// each vector before it is sized. An answer past it is refused whole (kBudgetError); so
// is a blocks answer holding a block past the block limits (kBlockLimitError). `source`,
// when given, is asked for a blocks answer's memory as the allowance grows (the sender's
// share, 4 MiB at a time; what it granted is the caller's to give back); a refusal fails
// the answer the same way.
inline constexpr char kBudgetError[] = "answer passes its decode budget";
inline constexpr char kBlockLimitError[] = "answer holds a block past the block limits";
// Whether a decoding refusal is one no honest peer's answer causes (either above): it counts
// among the sender's bad messages, on the range road and the by-hash road alike.
inline bool is_bad_answer(std::string_view error) { return error == kBudgetError || error == kBlockLimitError; }
vesk_core::Result<std::vector<Block>, std::string> decode_backfill_resp(ByteSpan bytes,
                                                                        const std::function<bool(size_t)>& source = {});

// A BackfillReq from request bytes: a JSON object (members once each, unknown ones
// skipped) or an array of at most nine values in member order; none for anything else.
std::optional<BackfillReq> parse_backfill_req(ByteSpan bytes);

// Byte offset in chain.log to start a forward scan for `height`: chain.off via
// seek_hint, else the best chain.idx entry that still matches the log, else 0.
uint64_t seek_start(const fs::path& dir, uint64_t height);
// The header of one stored record, or none when the record does not decode. A MessagePack
// body in the writer's layout (the header first) gives its header without the rest of the
// block being built: header pages then cost the inflate and the header, not the whole
// block. Any other body (JSON, another layout) is decoded whole, as a block.
std::optional<OrmekBlockHeaderV0> record_header(ByteSpan record);
// The headers of heights from..to in log order (record_header of each record).
std::vector<OrmekBlockHeaderV0> read_headers_range(const fs::path& dir, uint64_t from, uint64_t to);
// read_headers_range's headers handed to `f` one at a time, in log order, as the scan
// meets them (one pass over any length of log, nothing collected).
void for_each_header(const fs::path& dir, uint64_t from, uint64_t to,
                     const std::function<void(const OrmekBlockHeaderV0&)>& f);
// Whole decoded blocks of heights from..to (the full-block jobs' scan).
std::vector<Block> read_blocks_range(const fs::path& dir, uint64_t from, uint64_t to);
struct RecordsRange {
  std::vector<Bytes> records;
  bool cut = false;
};
RecordsRange read_records_range_budget(const fs::path& dir, uint64_t from, uint64_t to, bool budget_on, uint64_t budget);

// An ORMEKR1 / ORMEKR2 answer built in place: frames go straight after the 8-byte magic.
// A record is refused (and the answer marked cut) when it would take the frames past the
// byte budget (never the first record) or the answer past 64 MiB. Not thread-safe.
class RawAnswer {
 public:
  RawAnswer(bool budget_on, uint64_t budget);
  // Appends `record` as one frame; false (nothing added) once the answer is cut.
  bool add(ByteSpan record);
  // Adds the stored records of heights from..to from chain.log. When chain.off shows where
  // the range starts and ends, the frames are read with one pread straight into the
  // answer; otherwise (or on anything unexpected) record by record as they are scanned.
  void add_log_range(const fs::path& dir, uint64_t from, uint64_t to);
  size_t records() const noexcept { return records_; }
  bool cut() const noexcept { return cut_; }
  // The answer bytes (magic written); the RawAnswer is left empty.
  vesk_core::SharedBytes finish();

 private:
  // Whether a frame of `record_len` bytes may follow; marks the answer cut when not.
  bool fits(uint64_t record_len);
  bool add_contiguous(const fs::path& dir, uint64_t from, uint64_t to, uint64_t& resume);
  bool settle_by_entries(const std::vector<uint8_t>& entries, uint64_t first, size_t base, uint64_t from, uint64_t to);

  // Grown without zero fill: every byte added is written by a copy or a read right after.
  vesk_core::UninitBytes out_;
  bool budget_on_;
  uint64_t budget_;
  uint64_t payload_ = 0;  // frame bytes so far
  size_t records_ = 0;
  bool cut_ = false;
};

}  // namespace ormek_relays::serve_read
