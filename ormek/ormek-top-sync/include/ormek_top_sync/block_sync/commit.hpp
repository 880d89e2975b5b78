// The commit buffer between the sync driver and the block store, and the tip cache file.
//
// CommitBuffer collects headers that arrive out of order from many peers and, on each
// flush, commits only the run that continues the store's contiguous frontier in one
// durable batch; headers above a gap wait for it to fill. What waits is bounded against
// peers: more than 786,432 headers, or more than 256 MiB of header payload, and all of
// it is dropped (those heights are fetched again). A CommitBuffer has one user at a time
// and no lock.
//
// The tip cache `last-tip` keeps the last network tip the tip oracle confirmed, as bare
// decimal digits. It never fails outwards; any thread may call its functions, the last
// write or delete wins and the reader tolerates any content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_block_store/store.hpp"
#include "ormek_header/header.hpp"

namespace ormek_top_sync::block_sync::commit {

inline constexpr uint64_t kDefaultBatch = 16384;
inline constexpr uint64_t kMinBatch = 256;
inline constexpr uint64_t kMaxBatch = 1048576;
// What may wait above a gap after a flush.
inline constexpr size_t kMaxWaitingHeaders = 786432;
inline constexpr uint64_t kMaxWaitingPayload = uint64_t{256} << 20;

// The truth rule of the commit switches: unset or not UTF-8 gives `fallback`; "0" and
// "false" in any letter case are false; every other value, the empty one too, is true.
bool commit_truth(std::optional<std::string_view> value, bool fallback) noexcept;
// ORMEK_COMMIT_BATCH's rule: unsigned decimal with an optional '+', clamped to
// 256..1,048,576; unset or unparsable gives 16,384.
uint64_t commit_batch(std::optional<std::string_view> value) noexcept;

struct CommitConfig {
  uint64_t batch = kDefaultBatch;
  bool fsync = true;
  bool bulk = true;
  bool trusted = false;
  bool trusted_prefix = false;
  // What may wait above a gap after a flush (not settings; tests lower them).
  size_t max_waiting_headers = kMaxWaitingHeaders;
  uint64_t max_waiting_payload = kMaxWaitingPayload;
  // ORMEK_COMMIT_BATCH, _FSYNC, _BULK, _TRUSTED, _TRUSTED_PREFIX, read now.
  static CommitConfig from_env();
};

// The engine's bulk-load switches: the store's database (`of`), or a recorder in tests.
struct EngineSwitches {
  std::function<void(bool)> defer_compaction;
  std::function<void(uint64_t)> max_wal_bytes;
  static EngineSwitches of(const ormek_block_store::BlockStore& store);
};
// The log limit once bulk load ends near the tip.
inline constexpr uint64_t kTipWalBytes = uint64_t{64} << 20;

// The variable-length bytes a header holds (what its size in memory grows with): merge
// parents, nonce, VDF proof, state-transition proof, artifact signature and key, producer
// signature, extensions (8 bytes of overhead each).
size_t header_payload_bytes(const ormek_header::OrmekBlockHeaderV0& h) noexcept;

class CommitBuffer {
 public:
  explicit CommitBuffer(const CommitConfig& config);
  static CommitBuffer from_env() { return CommitBuffer(CommitConfig::from_env()); }

  // Appends copies; flushes once `batch` or more headers are pending, or the pending
  // payload passes max_waiting_payload, and returns what that flush committed; else 0.
  uint64_t push_slice(ormek_block_store::BlockStore& store, std::span<const ormek_header::OrmekBlockHeaderV0> headers);
  // The same for headers the caller gives up: they are moved in, not copied.
  uint64_t push_slice(ormek_block_store::BlockStore& store, std::vector<ormek_header::OrmekBlockHeaderV0>&& headers);
  // The same with each header's id made already for its check (`ids[i]` is
  // `headers[i].hash()`): the store keys the rows by them instead of hashing the headers
  // again. Ids that are not one a header are dropped and the headers hashed here.
  uint64_t push_slice(ormek_block_store::BlockStore& store, std::vector<ormek_header::OrmekBlockHeaderV0>&& headers,
                      std::vector<vesk_core::Hash32>&& ids);
  // With `bulk`: defers compaction and raises the log limit to 256 MiB; else nothing.
  void arm(ormek_block_store::BlockStore& store) const;
  void arm(const EngineSwitches& engine) const;
  // Commits the run that continues the frontier; the count committed, 0 on none or failure.
  uint64_t flush(ormek_block_store::BlockStore& store);
  // flush, then with `bulk` compact_to_tip (a failure is logged), then a log sync (ignored).
  void finish(ormek_block_store::BlockStore& store);

  const CommitConfig& config() const noexcept { return config_; }
  uint64_t committed() const noexcept { return committed_; }
  size_t pending_len() const noexcept { return pending_.size(); }
  uint64_t pending_payload() const noexcept { return pending_payload_; }
  const std::vector<ormek_header::OrmekBlockHeaderV0>& pending() const noexcept { return pending_; }
  // The lowest height waiting; none while nothing waits. A flush commits something once the
  // store's synced height reaches it.
  std::optional<uint64_t> lowest_pending() const noexcept {
    return pending_.empty() ? std::nullopt : std::optional<uint64_t>(pending_low_);
  }

  // The "[commit]" lines; ormek_top_base::log_line unless replaced.
  std::function<void(std::string)> log;

 private:
  CommitConfig config_;
  uint64_t push_done(ormek_block_store::BlockStore& store);

  std::vector<ormek_header::OrmekBlockHeaderV0> pending_;
  // One id a pending header, in the same order: `pending_ids_[i]` is `pending_[i].hash()`.
  std::vector<vesk_core::Hash32> pending_ids_;
  uint64_t pending_payload_ = 0;
  uint64_t pending_low_ = UINT64_MAX;  // the lowest pending height while any is pending
  uint64_t committed_ = 0;
};

// The sync driver's bulk-ingest mode, stepped after each commit: far from the tip (more
// than 4 chunks below it) it turns on, arming the engine as `CommitBuffer::arm` does; within
// 4 chunks it ends with `CommitBuffer::finish` (last flush, compaction, log sync) and the
// engine back at compaction as it goes and a 64 MiB log. Starts off; one user at a time.
class BulkMode {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Move { none, entered, left };

  // Whether the frontier `synced` is within 4 chunks of `network_tip` (saturating).
  static bool near_tip(uint64_t synced, uint64_t chunk, uint64_t network_tip) noexcept;
  // Whether the next step ends bulk mode (the one step that flushes and compacts).
  bool leave_due(uint64_t synced, uint64_t chunk, uint64_t network_tip) const noexcept {
    return on_ && near_tip(synced, chunk, network_tip);
  }
  Move step(CommitBuffer& buffer, ormek_block_store::BlockStore& store, uint64_t network_tip, uint64_t chunk,
            const EngineSwitches& engine);
  // The commit rate (headers per second) since the last sample, once 0.5 s or more have
  // passed (0 when the count went down); none before then. The first call only starts the clock.
  std::optional<double> sample(uint64_t committed, Clock::time_point now);
  bool on() const noexcept { return on_; }

 private:
  bool on_ = false;
  uint64_t sampled_committed_ = 0;
  std::optional<Clock::time_point> sampled_at_;
};

// ---- tip cache

// `last-tip` in ORMEK_TOP_HOME when set; else in $HOME/.ormek-top when HOME is set; else
// in the system temporary directory (a value that is not UTF-8 counts as unset).
std::filesystem::path tip_cache_path();
// The read rule: surrounding white space ignored, an optional leading '+'; 0, empty or
// anything that is not an unsigned 64-bit decimal gives none.
std::optional<uint64_t> parse_persisted_tip(std::string_view text) noexcept;
// Writes the height (creating the directories); failures are ignored.
void persist_tip(uint64_t height) noexcept;
std::optional<uint64_t> read_persisted_tip() noexcept;
// Deletes the file; failures (a missing file too) are ignored.
void clear_persisted_tip() noexcept;

}  // namespace ormek_top_sync::block_sync::commit
