#include "ormek_api/dezuro.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"

namespace ormek_api::dezuro {

namespace {

namespace fs = std::filesystem;
namespace dz = vesk_dezuro::dezuro;

// Fixed label before the node id in the shard key's input (17 bytes).
constexpr std::string_view kShardKeyLabel = "ormek-dezuro-key/";
static_assert(kShardKeyLabel.size() == 17);

constexpr std::string_view kPoisonedText = "manifest lock poisoned";

// A whole file of at most `cap` bytes; nothing when it cannot be read or is larger.
std::optional<Bytes> read_capped(const fs::path& path, uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > cap) return std::nullopt;
  Bytes out(size_t(st.st_size) + 1);  // one more, to see a file that grew past the cap
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
    if (got > cap) return std::nullopt;
    if (got == out.size()) out.resize(std::min<uint64_t>(cap + 1, out.size() * 2 + 1));
  }
  out.resize(got);
  return out;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !is_utf8(vesk_core::as_bytes(*v))) return std::nullopt;
  return v;
}

// A name as it may go into a warning line: control bytes and non-ASCII shown as \xNN.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Moves a manifest that is there but does not read out of the way of the next save, to
// the first free of "manifest.json.bad", "manifest.json.bad-2", ...; the new name, or none.
std::optional<fs::path> keep_aside(const fs::path& path) {
  for (int n = 1; n <= 1000; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".bad") : ".bad-" + std::to_string(n);
    if (path_exists(aside)) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    (void)vesk_core::fsync_dir(path.parent_path());  // lost in a crash, the next open moves it again
    return aside;
  }
  return std::nullopt;
}

std::string entries_full_text() { return "store is full (" + std::to_string(kMaxEntries) + " entries)"; }
std::string bytes_full_text() { return "store is full (" + std::to_string(kMaxStoreBytes >> 20) + " MiB)"; }

}  // namespace

std::optional<Ver> parse_ver(std::string_view text) {
  auto p = parse_ver_parts(text);
  if (!p) return std::nullopt;
  return Ver{p->major, p->minor, p->patch};
}

bool read_only() {
  auto v = vesk_core::env_get("ORMEK_DEZURO_READONLY");
  return v && (*v == "1" || *v == "true");
}

shapes::LsEntry ls_entry(const VersionEntry& e) {
  return {e.name, e.ver.display(), hex32(e.content), hex32(e.producer), e.ts};
}

DezuroStore::DezuroStore(fs::path dir, std::string node_id)
    : dir_(std::move(dir)),
      node_id_(std::move(node_id)),
      identity_(NodeIdentity::from_seed(std::string_view(node_id_))),
      limiter_(std::make_shared<RateLimiter>()) {}

std::shared_ptr<DezuroStore> DezuroStore::open_from_env() {
  fs::path base = "./data";
  if (auto v = env_utf8("ORMEK_DEZURO_USER_BASE")) base = *v;
  else if (auto d = env_utf8("ORMEK_DB_PATH")) base = *d;
  std::string id(kDefaultNodeId);
  if (auto v = env_utf8("ORMEK_NODE_ID")) id = *v;
  return open(base, std::move(id));
}

std::shared_ptr<DezuroStore> DezuroStore::open(const fs::path& base, std::string node_id) {
  auto store = std::make_shared<DezuroStore>(base / kStoreDirName, std::move(node_id));
  (void)vesk_core::create_private_dir(store->dir_ / "blobs");  // a failure shows in later writes
  const fs::path manifest_path = store->dir_ / "manifest.json";
  auto text = read_capped(manifest_path, kManifestFileCap);
  auto decoded = text && is_utf8(*text) ? vesk_dezuro::sov::manifest_from_json(*text)
                                        : vesk_core::Result<Manifest, std::string>(vesk_core::Err(std::string()));
  if (!decoded.ok()) {
    // Damaged, cut or unreadable: the next save would replace it with this run's names
    // only, so it is moved aside first, whole, for the operator to restore from.
    if (path_exists(manifest_path)) {
      if (auto aside = keep_aside(manifest_path))
        std::fprintf(stderr,
                     "\u26a0 dezuro: %s does not read as a manifest \u2014 kept aside as %s; no names are held\n",
                     manifest_path.c_str(), aside->c_str());
      else
        std::fprintf(stderr, "\u26a0 dezuro: %s does not read as a manifest and could not be moved aside: %s\n",
                     manifest_path.c_str(), std::strerror(errno));
    }
    std::unique_lock lock(store->manifest_mu_);
    store->refresh_views();
    return store;
  }
  Manifest kept;
  for (auto& [key, entry] : decoded->entries) {
    if (key != entry.name || name_ok(key) || !store->identity_.verifies(entry)) {
      std::fprintf(stderr, "\u26a0 dezuro: manifest entry %s does not verify under this node's identity \u2014 left out\n",
                   printable(key).c_str());
      continue;
    }
    kept.entries.emplace(key, std::move(entry));
  }
  store->manifest_ = std::move(kept);
  std::unique_lock lock(store->manifest_mu_);
  store->refresh_views();
  return store;
}

Bytes DezuroStore::shard_key() const {
  Bytes input(kShardKeyLabel.begin(), kShardKeyLabel.end());
  input.insert(input.end(), node_id_.begin(), node_id_.end());
  const Hash32 k = vesk_blake3::hash(input);
  return Bytes(k.begin(), k.end());
}

fs::path DezuroStore::blob_path(const Hash32& content) const { return dir_ / "blobs" / hex32(content); }

DezuroStore::~DezuroStore() {
  vesk_core::MutexLock lock(bytes_mu_);
  if (bytes_.watch >= 0) ::close(bytes_.watch);
}

uint64_t DezuroStore::store_bytes() const {
  vesk_core::MutexLock lock(bytes_mu_);
  if (bytes_.watch >= 0) {
    struct stat st {};
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    // Any event at all (a change, a queue overflow, the watch dropped) means listing again;
    // an empty queue is the only answer that keeps the sum.
    if (::stat((dir_ / "blobs").c_str(), &st) == 0 && uint64_t(st.st_dev) == bytes_.dev &&
        uint64_t(st.st_ino) == bytes_.ino && ::read(bytes_.watch, event, sizeof event) < 0 && errno == EAGAIN)
      return bytes_.total;
  }
  return list_store_bytes();
}

uint64_t DezuroStore::list_store_bytes() const {
  if (bytes_.watch >= 0) ::close(bytes_.watch);
  bytes_ = BytesMemo{};
  const int dfd = ::open((dir_ / "blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  struct stat dst {};
  int watch = -1;
  const std::string self = "/proc/self/fd/" + std::to_string(dfd);
  if (::fstat(dfd, &dst) == 0) {
    // The watch goes on the directory opened (through its descriptor), not on whatever the
    // path names by then; it is in place before the listing, so no change slips between.
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF;
    if (watch >= 0 && ::inotify_add_watch(watch, self.c_str(), kChanges) < 0) {
      ::close(watch);
      watch = -1;
    }
  }
  uint64_t total = 0;
  bool watched = watch >= 0;  // every entry watched itself, before its size was read
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    // Each entry is watched as an inode too: a write through another hard link, or into a
    // directory's own entries, reaches no watch on "blobs" itself.
    if (watched)
      watched = ::inotify_add_watch(watch, (self + '/' + e->d_name).c_str(),
                                    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DONT_FOLLOW) >= 0;
    struct stat st {};
    // The entry's own size (a link is not followed), relative to the open directory: no
    // path walk per entry.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += uint64_t(st.st_size);
  }
  ::closedir(d);
  if (watched) bytes_ = BytesMemo{watch, uint64_t(dst.st_dev), uint64_t(dst.st_ino), total};
  else if (watch >= 0) ::close(watch);
  return total;
}

uint64_t DezuroStore::shard_count(const Hash32& content) const {
  const fs::path set = dir_ / "shards" / hex32(content);
  CountMemo now;
  size_t at = 0;
  for (const char* f : {"block.json", "shards.json"}) {
    struct stat st {};
    if (::stat((set / f).c_str(), &st) != 0) return 0;
    now.files[at++] = uint64_t(st.st_dev);
    now.files[at++] = uint64_t(st.st_ino);
    now.files[at++] = uint64_t(st.st_size);
    now.files[at++] = uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
  }
  {
    vesk_core::MutexLock lock(memo_mu_);
    auto it = counts_.find(content);
    if (it != counts_.end() && it->second.files == now.files) return it->second.count;
  }
  const auto loaded = load_shards(content);
  now.count = loaded ? loaded->shards.size() : 0;
  vesk_core::MutexLock lock(memo_mu_);
  counts_[content] = now;
  return now.count;
}

std::optional<ShardSetOnDisk> DezuroStore::load_shards(const Hash32& content) const {
  const fs::path set = dir_ / "shards" / hex32(content);
  auto block_text = read_capped(set / "block.json", kBlockFileCap);
  if (!block_text) return std::nullopt;
  auto block = dz::file_block_from_json(*block_text);
  if (!block.ok() || block->content_root != content) return std::nullopt;
  auto shards_text = read_capped(set / "shards.json", kShardsFileCap);
  if (!shards_text) return std::nullopt;
  auto shards = dz::shards_from_json(*shards_text);
  if (!shards.ok()) return std::nullopt;
  return ShardSetOnDisk{std::move(*block), std::move(*shards)};
}

bool DezuroStore::stored_whole(const Hash32& content) const {
  const fs::path set = dir_ / "shards" / hex32(content);
  if (!path_exists(set / "block.json") || !path_exists(set / "shards.json")) return false;
  auto blob = read_capped(blob_path(content), kMaxContentBytes);
  return blob && vesk_blake3::hash(*blob) == content;
}

vesk_core::Result<shapes::PutOutcome, std::string> DezuroStore::put(std::string_view name, ByteSpan content,
                                                                     std::optional<Ver> ver) {
  using vesk_core::Err;
  if (read_only()) return Err(std::string(kReadOnlyText));
  if (auto bad = name_ok(name)) return Err(std::move(*bad));
  if (content.empty()) return Err(std::string("content is empty"));
  if (content.size() > kMaxContentBytes)
    return Err("content is " + std::to_string(content.size()) + " bytes, limit is " + std::to_string(kMaxContentBytes));

  const dz::ShardSet set = dz::shard_file(content, kShardSize, shard_key(), identity_.id);
  const Hash32& hash = set.block.content_root;
  pause("sharded");

  Manifest copy;
  uint64_t generation = 0;
  VersionEntry entry;
  bool deduplicated = false;
  {
    vesk_core::MutexLock writing(write_mu_);
    deduplicated = stored_whole(hash);
    // Content already held but not whole (a torn or damaged blob, a lost shard file) is
    // repaired: like stored content it takes no room for a new name, and its blob counts
    // only for the bytes it adds to the one on disk.
    uint64_t held_bytes = 0;
    bool held = false;
    if (!deduplicated) {
      struct stat st {};
      if (::lstat(blob_path(hash).c_str(), &st) == 0) {
        held = true;
        held_bytes = uint64_t(st.st_size);
      }
      held = held || path_exists(dir_ / "shards" / hex32(hash) / "block.json") ||
             path_exists(dir_ / "shards" / hex32(hash) / "shards.json");
    }
    std::optional<Ver> head;
    {
      std::shared_lock lock(manifest_mu_);
      if (poisoned_.load()) return Err(std::string(kPoisonedText));
      const auto it = manifest_.entries.find(std::string(name));
      if (it != manifest_.entries.end()) head = it->second.ver;
      if (!deduplicated) {
        if (!held && manifest_.entries.size() > kMaxEntries - 1 && !head) return Err(entries_full_text());
        const uint64_t adds = content.size() > held_bytes ? content.size() - held_bytes : 0;
        const uint64_t bytes = store_bytes();
        const uint64_t total = bytes > UINT64_MAX - adds ? UINT64_MAX : bytes + adds;
        if (total > kMaxStoreBytes) return Err(bytes_full_text());
      }
    }
    if (!ver && head && head->patch == UINT32_MAX)
      return Err("version v" + std::to_string(head->major) + "." + std::to_string(head->minor) +
                 ".4294967295 has no next patch \u2014 send a version");

    if (!deduplicated) {
      const fs::path set_dir = dir_ / "shards" / hex32(hash);
      const bool fresh_dir = !path_exists(set_dir);
      if (auto r = vesk_core::create_private_dir(set_dir); !r.ok()) return Err(r.error().message);
      if (fresh_dir) (void)vesk_core::fsync_dir(dir_ / "shards");  // the new directory's name
      if (auto r = vesk_core::write_file_atomic(set_dir / "block.json", dz::file_block_to_json(set.block)); !r.ok())
        return Err(r.error().message);
      pause("block.json");
      if (auto r = vesk_core::write_file_atomic(set_dir / "shards.json", dz::shards_to_json(set.shards)); !r.ok())
        return Err(r.error().message);
      pause("shards.json");
      // The blob last, through a temporary beside the set: "blobs" holds only whole blobs.
      vesk_core::AtomicWrite how;
      how.tmp = set_dir / "blob.tmp";
      if (auto r = vesk_core::write_file_atomic(blob_path(hash), content, how); !r.ok())
        return Err(r.error().message);
      pause("blob");
    }

    const Ver v = ver ? *ver : head ? Ver{head->major, head->minor, head->patch + 1} : Ver{1, 0, 0};
    entry = identity_.author(name, v, hash, unix_secs());
    {
      std::unique_lock lock(manifest_mu_);
      if (poisoned_.load()) return Err(std::string(kPoisonedText));
      try {
        manifest_.put(entry);
        generation = ++generation_;
        copy = manifest_;
        refresh_views();
      } catch (...) {
        poisoned_.store(true);
        return Err(std::string(kPoisonedText));
      }
    }
    pause("merged");
  }

  if (auto failed = save_manifest(copy, generation)) return Err(std::move(*failed));
  pause("saved");

  shapes::PutOutcome out;
  out.name = entry.name;
  out.version = entry.ver.display();
  out.content_hash = hex32(entry.content);
  out.shard_merkle_root = hex32(set.block.shard_merkle_root);
  out.shards = set.shards.size();
  out.bytes = content.size();
  out.deduplicated = deduplicated;
  out.producer = hex32(entry.producer);
  out.sig = hex32(entry.sig);
  out.sig_kind = std::string(kSigKind);
  out.fingerprint = hex32(entry.fingerprint());
  out.manifest_root = hex32(copy.root());
  out.manifest_entries = copy.entries.size();
  return out;
}

std::optional<std::string> DezuroStore::save_manifest(const Manifest& m, uint64_t generation) {
  const Bytes text = vesk_dezuro::sov::manifest_to_json(m, /*pretty=*/true);
  vesk_core::MutexLock lock(save_mu_);
  if (generation < saved_generation_) return std::nullopt;  // a later merge is on disk already
  if (auto r = vesk_core::write_file_atomic(dir_ / "manifest.json", text); !r.ok()) return r.error().message;
  saved_generation_ = generation;
  return std::nullopt;
}

void DezuroStore::refresh_views() {
  // Every name, in name order, its head looked up, then newest first (stable on names).
  std::vector<std::string> names;
  names.reserve(manifest_.entries.size());
  for (const auto& [name, head] : manifest_.entries) names.push_back(name);
  auto out = std::make_shared<std::vector<VersionEntry>>(manifest_.entries_for(names));
  std::stable_sort(out->begin(), out->end(), [](const VersionEntry& a, const VersionEntry& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.name < b.name;
  });
  auto rows = std::make_shared<std::vector<shapes::LsEntry>>();
  rows->reserve(out->size());
  for (const VersionEntry& e : *out) rows->push_back(ls_entry(e));
  listing_ = std::move(out);
  ls_entries_ = std::move(rows);
  root_hex_ = hex32(manifest_.root());
}

std::shared_ptr<const std::vector<VersionEntry>> DezuroStore::listing() const {
  static const auto kNone = std::make_shared<const std::vector<VersionEntry>>();
  std::shared_lock lock(manifest_mu_);
  if (poisoned_.load() || !listing_) return kNone;
  return listing_;
}

std::shared_ptr<const std::vector<shapes::LsEntry>> DezuroStore::ls_entries() const {
  static const auto kNone = std::make_shared<const std::vector<shapes::LsEntry>>();
  std::shared_lock lock(manifest_mu_);
  if (poisoned_.load() || !ls_entries_) return kNone;
  return ls_entries_;
}

std::vector<VersionEntry> DezuroStore::ls() const { return *listing(); }

std::string DezuroStore::root() const {
  std::shared_lock lock(manifest_mu_);
  if (poisoned_.load()) return {};
  return root_hex_;
}

vesk_core::Result<VersionEntry, std::string> DezuroStore::stat(std::string_view name) const {
  using vesk_core::Err;
  if (auto bad = name_ok(name)) return Err(std::move(*bad));
  std::shared_lock lock(manifest_mu_);
  if (poisoned_.load()) return Err(std::string(kPoisonedText));
  const std::string key(name);
  auto found = manifest_.entries_for(std::span<const std::string>(&key, 1));
  if (found.empty()) return Err("no such artifact: '" + key + "'");
  return std::move(found.front());
}

vesk_core::Result<CatResult, std::string> DezuroStore::cat(std::string_view name) const {
  using vesk_core::Err;
  auto entry = stat(name);  // the name rules first, inside
  if (!entry.ok()) return Err(std::move(entry).error());
  auto blob = read_capped(blob_path(entry->content), kMaxContentBytes);
  if (blob && vesk_blake3::hash(*blob) == entry->content)
    return CatResult{std::move(*entry), std::move(*blob), "blob", true};
  // No blob, or a damaged one: the shards rebuild it; a damaged blob is served only when
  // they cannot (the route then reports it unverified).
  auto set = load_shards(entry->content);
  if (!set) {
    if (blob) return CatResult{std::move(*entry), std::move(*blob), "blob", false};
    return Err("'" + std::string(name) + "' names content this node does not hold");
  }
  auto rebuilt = dz::reassemble(set->block, set->shards, shard_key());
  if (!rebuilt.ok()) {
    if (blob) return CatResult{std::move(*entry), std::move(*blob), "blob", false};
    return Err("reassemble failed: " + std::string(dz::error_text(rebuilt.error())));
  }
  // reassemble proved the rebuilt bytes against the block's content root, which is this hash.
  return CatResult{std::move(*entry), std::move(*rebuilt), "shards", true};
}

vesk_core::Result<shapes::RecoverOutcome, std::string> DezuroStore::recover(std::string_view name) const {
  using vesk_core::Err;
  auto entry = stat(name);
  if (!entry.ok()) return Err(std::move(entry).error());
  auto set = load_shards(entry->content);
  if (!set) return Err("'" + std::string(name) + "' has no shard set on this node");
  if (set->block.k < 2)
    return Err("'" + std::string(name) + "' is " + std::to_string(set->block.len) +
               " bytes \u2014 it fits in a single data shard, so there is nothing for parity to recover. Write "
               "something larger than " +
               std::to_string(kShardSize) + " bytes to see K-of-N recovery.");
  std::vector<Shard> short_set;
  short_set.reserve(set->shards.size());
  for (const Shard& s : set->shards)
    if (s.index != 0 || s.is_parity) short_set.push_back(s);
  auto rebuilt = dz::reassemble(set->block, short_set, shard_key());
  if (!rebuilt.ok()) return Err("recovery FAILED: " + std::string(dz::error_text(rebuilt.error())));
  shapes::RecoverOutcome out;
  out.name = std::string(name);
  out.content_hash = hex32(entry->content);
  out.shards_total = set->shards.size();
  out.shards_used = short_set.size();
  out.bytes_recovered = rebuilt->size();
  out.k = set->block.k;
  out.n = set->block.n;
  out.withheld_index = 0;
  out.rehash_matches = vesk_blake3::hash(*rebuilt) == entry->content;
  return out;
}

}  // namespace ormek_api::dezuro
