// The node's artifact store: named, versioned, content-addressed byte strings of up to 64 KiB,
// each kept twice under the store directory (base / "dezuro-user"): as a plain blob
// ("blobs/<hex>") and as an enciphered shard set with one parity shard
// ("shards/<hex>/block.json", "shards/<hex>/shards.json"), hex being the content hash. Names,
// versions and authors live in a last-writer-wins manifest held in memory and saved whole to
// "manifest.json" after every write.
//
// Files are replaced atomically (temporary, fsync, rename): a write of new content writes
// block.json, then shards.json, then the blob, so a blob on disk means a whole set. Content
// counts as stored (deduplicated) only when its blob hashes to its hash and both shard files
// exist; otherwise a write redoes all three, which repairs a set a crash left torn.
//
// Locks: the manifest's read-write lock, held only for checks, lookups and the merge; one
// writer mutex over every write's checks, files and merge (so the name and byte caps hold
// however many writes race); one save mutex, under which a manifest copy older than the
// last saved one is skipped, so "manifest.json" always ends up with the newest merge. The
// rate limiter's mutex is never held with either. Blocking file I/O on the caller's thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/dezuro_rate.hpp"
#include "ormek_api/dezuro_text.hpp"
#include "ormek_api/shapes/artifact.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"

namespace ormek_api::dezuro {

using vesk_core::Bytes;
using vesk_core::ByteSpan;
using vesk_core::Hash32;
using vesk_dezuro::dezuro::FileBlock;
using vesk_dezuro::dezuro::Shard;
using vesk_dezuro::sov::Manifest;
using vesk_dezuro::sov::NodeIdentity;
using vesk_dezuro::sov::Ver;
using vesk_dezuro::sov::VersionEntry;

inline constexpr std::string_view kDefaultNodeId = "ormek-node";
inline constexpr std::string_view kStoreDirName = "dezuro-user";
inline constexpr std::string_view kSigKind = "blake3-mac";
inline constexpr std::string_view kGossip = "not wired";
inline constexpr uint64_t kMaxContentBytes = 65'536;
inline constexpr uint64_t kMaxEntries = 4'096;
inline constexpr uint64_t kMaxStoreBytes = 268'435'456;  // 256 MiB of blobs
inline constexpr uint32_t kShardSize = 4'096;
// Readers refuse files larger than these.
inline constexpr uint64_t kBlockFileCap = 4'096;
inline constexpr uint64_t kShardsFileCap = 1u << 20;
inline constexpr uint64_t kManifestFileCap = 64u << 20;

inline constexpr std::string_view kReadOnlyText = "dezuro writes are disabled on this node (ORMEK_DEZURO_READONLY=1)";

// "1.2.3" and its lenient forms (see parse_ver_parts) as a version.
std::optional<Ver> parse_ver(std::string_view text);

// ORMEK_DEZURO_READONLY is exactly "1" or "true"; read afresh on every call.
bool read_only();

// What cat answers: the head entry, the bytes and where they came from ("blob", "shards").
struct CatResult {
  VersionEntry entry;
  Bytes content;
  std::string read_via;
  bool verified = false;  // the content hashes to the entry's content hash
};

// A loaded shard set.
struct ShardSetOnDisk {
  FileBlock block;
  std::vector<Shard> shards;
};

class DezuroStore {
 public:
  // Base: ORMEK_DEZURO_USER_BASE, else ORMEK_DB_PATH (set and valid UTF-8, empty counts),
  // else "./data"; node id: ORMEK_NODE_ID, else "ormek-node". Never fails.
  static std::shared_ptr<DezuroStore> open_from_env();
  // Opens base / "dezuro-user": creates "blobs", reads "manifest.json" (missing: empty;
  // damaged or unreadable: moved aside whole to "manifest.json.bad" (".bad-2", ... when
  // taken) with a warning line on standard error, then empty, so that the next save does
  // not destroy it). An entry whose name breaks the rules or that this node's identity did
  // not author is left out with a warning line on standard error. Never fails.
  static std::shared_ptr<DezuroStore> open(const std::filesystem::path& base, std::string node_id);

  // --- writes
  // The write: the read-only switch, the name, the size, the caps, the files, the entry,
  // the merge and the save; the first failing step's text. `ver` absent: 1.0.0 for a new
  // name, else the head's patch + 1.
  vesk_core::Result<shapes::PutOutcome, std::string> put(std::string_view name, ByteSpan content,
                                                         std::optional<Ver> ver = std::nullopt);
  // Writes `m` as "manifest.json" (pretty, via "manifest.json.tmp") unless a copy of a later
  // merge (`generation`) was already saved. The failure's text.
  std::optional<std::string> save_manifest(const Manifest& m, uint64_t generation);
  // The write gate: accepts or refuses one write attempt under `key` (20 a minute each).
  bool allow_write(std::string_view key) { return limiter_->allow(key); }

  // --- reads
  std::vector<VersionEntry> ls() const;    // newest first, then by name; empty when poisoned
  // The same listing, shared: it is rebuilt once per merge, not per read.
  std::shared_ptr<const std::vector<VersionEntry>> listing() const;
  // The listing's answer rows (ls_entry of each), rebuilt with it.
  std::shared_ptr<const std::vector<shapes::LsEntry>> ls_entries() const;
  std::string root() const;                // hex of the manifest root; empty when poisoned
  vesk_core::Result<VersionEntry, std::string> stat(std::string_view name) const;
  vesk_core::Result<CatResult, std::string> cat(std::string_view name) const;
  vesk_core::Result<shapes::RecoverOutcome, std::string> recover(std::string_view name) const;
  // The set stored for `content`, when both files read and decode and block.json names it.
  std::optional<ShardSetOnDisk> load_shards(const Hash32& content) const;
  // load_shards(content)'s shard count, 0 when it gives nothing; remembered while neither
  // file changes (device, inode, size and modification time).
  uint64_t shard_count(const Hash32& content) const;
  std::filesystem::path blob_path(const Hash32& content) const;
  // Sum of the sizes the listing of "blobs" reports (one level); 0 when it cannot be listed.
  // The sum is remembered while inotify watches on the listed directory and on each of its
  // entries report no change and the path still names that directory; a listing whose
  // watches could not all be placed is never remembered.
  uint64_t store_bytes() const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& node_id() const { return node_id_; }
  const NodeIdentity& identity() const { return identity_; }
  const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }

  // --- tests only
  // Called with the name of each stage a write passes ("sharded", "block.json",
  // "shards.json", "blob", "merged", "saved"), so a test can stop or kill the writer there.
  void set_pause_hook_for_test(std::function<void(std::string_view)> hook) { pause_ = std::move(hook); }
  // Marks the manifest lock as poisoned, as a writer failing while holding it would.
  void poison_for_test() { poisoned_.store(true); }

  DezuroStore(std::filesystem::path dir, std::string node_id);
  ~DezuroStore();
  DezuroStore(const DezuroStore&) = delete;
  DezuroStore& operator=(const DezuroStore&) = delete;

 private:
  void pause(std::string_view point) const {
    if (pause_) pause_(point);
  }
  Bytes shard_key() const;
  bool stored_whole(const Hash32& content) const;
  // After the manifest changed (manifest_mu_ held for writing): its root and listing.
  void refresh_views();

  const std::filesystem::path dir_;
  const std::string node_id_;
  const NodeIdentity identity_;
  std::shared_ptr<RateLimiter> limiter_;

  mutable std::shared_mutex manifest_mu_;
  Manifest manifest_;            // guarded by manifest_mu_
  uint64_t generation_ = 0;      // merges so far; guarded by manifest_mu_
  std::string root_hex_;         // of manifest_; guarded by manifest_mu_
  std::shared_ptr<const std::vector<VersionEntry>> listing_;  // of manifest_; guarded by manifest_mu_
  std::shared_ptr<const std::vector<shapes::LsEntry>> ls_entries_;  // of listing_; guarded by manifest_mu_
  std::atomic<bool> poisoned_{false};

  vesk_core::Mutex write_mu_;    // one write's checks, files and merge at a time
  vesk_core::Mutex save_mu_;
  uint64_t saved_generation_ GUARDED_BY(save_mu_) = 0;

  struct CountMemo {
    std::array<uint64_t, 8> files{};  // device, inode, size, mtime (ns) of both files
    uint64_t count = 0;
  };
  mutable vesk_core::Mutex memo_mu_;
  mutable std::map<Hash32, CountMemo> counts_ GUARDED_BY(memo_mu_);

  // store_bytes()'s remembered sum: valid while `watch` (an inotify descriptor watching the
  // directory `dev`/`ino`) has nothing to read.
  struct BytesMemo {
    int watch = -1;
    uint64_t dev = 0, ino = 0;
    uint64_t total = 0;
  };
  uint64_t list_store_bytes() const REQUIRES(bytes_mu_);
  mutable vesk_core::Mutex bytes_mu_;
  mutable BytesMemo bytes_ GUARDED_BY(bytes_mu_);

  std::function<void(std::string_view)> pause_;
};

// The LsEntry of a version entry.
shapes::LsEntry ls_entry(const VersionEntry& e);

}  // namespace ormek_api::dezuro
