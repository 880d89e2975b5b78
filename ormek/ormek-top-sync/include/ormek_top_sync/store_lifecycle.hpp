// Where the dashboard's block store lives, which chain this build belongs to, and what is
// done to the store before the sync writes into it: its markers, the one-time heal, the
// light boot of an oversized store, the lock that keeps one process per store, and the
// open with its two fallback stores. Nothing here deletes a store that may hold data:
// stores of another chain and wedged stores are moved aside and kept.
// Settings are read on every call. Thread-safe while nobody calls setenv concurrently;
// the reset, the heal and the open run before any handle of the store is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_block_store/store.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top_sync::store_lifecycle {

// The store path: ORMEK_TOP_DB when it is valid UTF-8 and not blank (used unchanged, blanks
// and all); else the first of LOCALAPPDATA, HOME, USERPROFILE that is set and valid UTF-8
// (even when empty), else the system temporary directory, with every trailing '\' and '/'
// removed and "/ormek-top-blocks.db" appended.
std::string ormek_top_db_path();

// The network id of this build, "ormek-g3": the header's 8 network-id bytes, decoded
// leniently and trimmed.
std::string build_network_id();

// ---- markers beside the store D (plain text, no line end, read trimmed)
inline constexpr std::string_view kNetIdSuffix = ".netid";
inline constexpr std::string_view kHealSuffix = ".healver";
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kForeignMarker = "foreign-chain-detected";
inline constexpr std::string_view kHealMarker = "frontier-stall-heal-v7.2.5";
// The sync's skeleton beside the store (and its pull's staging copy, + ".staging").
inline constexpr std::string_view kSkeletonSuffix = "-skeleton";
// Side files moved or removed with the store, in this order.
inline constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm", ".wal", ".shm"};

// The trimmed text of a marker file, or none when it cannot be read.
std::optional<std::string> read_marker(const std::string& path);
// A marker's text from its raw bytes: the first 4,096, non-UTF-8 sequences replaced,
// white space trimmed.
std::string marker_text(std::string_view raw);
// The label of a store moved aside for the network id `held` (none: no marker):
// "pre-netid"; the id itself when it begins with "ormek-" and is a plain file-name piece
// (at most 64 of A-Z a-z 0-9 . _ -, never one that climbs out of the directory); else
// "foreign".
std::string aside_label(const std::optional<std::string>& held);

// Writes "foreign-chain-detected" to D + ".netid"; a failure is ignored. The next start
// then moves the store aside.
void mark_store_foreign(const std::string& db);
// Whether a verification break's text says the peers serve another chain.
bool is_foreign_chain_break(std::string_view text);
// "h={height}: {text} — this store holds blocks from another chain; restart ormek-top and
// it clears itself".
std::string foreign_chain_report(uint64_t height, std::string_view text);

// ---- one process per store
// D + ".lock" held with an exclusive flock (opened close-on-exec, so a child never keeps
// it). Released when the last copy of the handle goes.
class StoreLock {
 public:
  // The lock, or none with `why` set when another holder has it ("held by another
  // process") or the file cannot be opened.
  static std::optional<StoreLock> take(const std::string& db, std::string* why = nullptr);
  StoreLock(StoreLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StoreLock& operator=(StoreLock&& o) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- the steps of the open sequence
// Moves D (and its side files and skeleton) to its file name, a dot and `label`, or, when
// that name is taken, followed by a hyphen and the Unix seconds; a skeleton's staging copy
// is removed. The aside path, or the rename's error; a D that is neither a directory nor a
// regular file (a FIFO, a device) is never moved: an error.
vesk_core::Result<std::string, std::string> move_store_aside(const std::string& db, std::string_view label);
// Tests only: when set and returning true, the aside rename fails with "refused for the test".
inline bool (*g_refuse_aside_for_tests)() = nullptr;

// Keeps the store when D + ".netid" holds this build's id; otherwise moves the store aside
// (label "pre-netid", the other "ormek-" id, or "foreign"), removes ".healver" and writes
// the id. False when the store could not be moved aside: it is left as it was, the marker
// is not written, and this start must not use it.
bool reset_store_on_network_change(const std::string& db);

// The one-time heal: unless D + ".healver" holds "frontier-stall-heal-v7.2.5", a store
// holding anything is moved aside as "pre-heal" and the marker is written. False when the
// move failed (the store is left, the marker unwritten, this start must not use it).
bool heal_wedged_store_once(const std::string& db);

// The store's size when it is too large to open at start (none when `want_sync`,
// ORMEK_TOP_FORCE_STORE is set, there is no limit, or it fits).
std::optional<uint64_t> oversized_store_for_light_boot(const std::string& db, bool want_sync);
// ORMEK_TOP_BOOT_STORE_LIMIT_MB in bytes (default 64 GiB); UINT64_MAX means no limit.
uint64_t light_boot_store_limit_bytes();
inline constexpr uint64_t kDefaultBootStoreLimit = 68719476736ull;

// The watchdog time-out of the opens: ORMEK_TOP_OPEN_TIMEOUT_SECS when it parses, else
// kNoTimeout for a store above 256 MiB, else 180 s.
uint64_t open_timeout_secs(const std::string& db);
inline constexpr uint64_t kWatchdogOffAbove = 268435456;
inline constexpr uint64_t kDefaultOpenTimeoutSecs = 180;

// The canonical store's directory joined with its file name, a dot and `tag`.
std::string fallback_store_path(const std::string& db, std::string_view tag);
// The light store of this process: the temporary directory + "ormek-top-light-{pid}.db".
std::string light_store_path();

// Bytes below `path` (links never followed, their own lengths counted), counting stopped
// as soon as the total exceeds `cap`. 0 for a path that does not exist.
vesk_core::Result<uint64_t, std::string> dir_size_capped(const std::filesystem::path& path, uint64_t cap);
// "1023 B", "1.0 KiB", ... "1024.0 TiB".
std::string human_bytes(uint64_t n);

// Removes the light stores (temporary directory) and volatile stores (beside D), with
// their skeletons, of processes that have ended and whose lock nobody holds; the number
// removed.
size_t remove_stale_temp_stores(const std::string& db);

// ---- the open
struct OpenedBlockStore {
  ormek_block_store::BlockStore store;
  std::optional<std::string> notice;  // one line for the user
  std::string path;                   // the store opened: primary, fallback, volatile or light
  std::shared_ptr<StoreLock> lock;    // held while the store is open
};

// The whole sequence: stale temporary stores removed; D's lock taken; reset and heal; the
// light boot, or the primary under the watchdog, then the fallback store, then the
// volatile one (each under its own lock); the legacy import. A held lock or a store that
// could not be moved aside sends the open to the fallback stores. `progress` is marked
// finished on every outcome. The error names every failed attempt.
vesk_core::Result<OpenedBlockStore, std::string> open_store_with_fallbacks(
    const std::string& db, bool want_sync, std::shared_ptr<ormek_block_store::OpenProgress> progress,
    const ormek_block_store::WatchdogTiming& timing = {});

}  // namespace ormek_top_sync::store_lifecycle
