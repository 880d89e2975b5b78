// The store path, the build's network id, the markers and the open sequence.
#include "ormek_top_sync/store_lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "ormek_block_store/legacy.hpp"
#include "ormek_header/header.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/log.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::store_lifecycle {

namespace fs = std::filesystem;
using ormek_block_store::BlockStore;
using ormek_block_store::OpenProgress;

namespace {

std::optional<std::string> utf8_env(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const auto c = uint8_t(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= s.size() && vesk_core::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void write_marker(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(text.data(), std::streamsize(text.size()));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::remove(p, ec);
}

void remove_store_files(const std::string& db) {
  remove_quietly(db);
  for (auto s : kSideSuffixes) remove_quietly(db + std::string(s));
}

bool exists_any(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A store that holds nothing worth keeping: absent, or an empty directory.
bool holds_nothing(const std::string& db) {
  std::error_code ec;
  const auto st = fs::symlink_status(db, ec);
  if (ec || !fs::exists(st)) return true;
  return fs::is_directory(st) && fs::is_empty(db, ec) && !ec;
}

std::string canonical_or_same(const std::string& db) {
  std::error_code ec;
  auto c = fs::canonical(db, ec);
  return ec ? db : c.string();
}

std::string file_name_or_default(const fs::path& p) {
  auto n = p.filename().string();
  return n.empty() ? std::string("ormek-top-blocks.db") : lossy(n);
}

uint64_t unix_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? uint64_t(s.count()) : 0;
}

bool process_alive(long pid) {
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

// The pid in `name` when it is `prefix` + decimal digits + `suffix`.
std::optional<long> pid_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

fs::path temp_dir() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

}  // namespace

std::string ormek_top_db_path() {
  if (auto db = utf8_env("ORMEK_TOP_DB"); db && !vesk_core::trim_unicode_whitespace(*db).empty()) return *db;
  std::optional<std::string> base;
  for (const char* name : {"LOCALAPPDATA", "HOME", "USERPROFILE"}) {
    if ((base = utf8_env(name))) break;
  }
  if (!base) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    base = lossy(ec ? std::string("/tmp") : tmp.string());
  }
  std::string b = *base;
  while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.pop_back();
  return b + "/ormek-top-blocks.db";
}

std::string build_network_id() {
  const auto& id = ormek_header::kNetworkG3;
  const std::string text = lossy(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  return std::string(vesk_core::trim_unicode_whitespace(text));
}

std::string marker_text(std::string_view raw) {
  // Markers are a few bytes; anything past 4 KiB is not one of ours.
  return std::string(vesk_core::trim_unicode_whitespace(lossy(raw.substr(0, 4096))));
}

std::optional<std::string> read_marker(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text(4096, '\0');
  f.read(text.data(), std::streamsize(text.size()));
  if (f.bad()) return std::nullopt;
  text.resize(size_t(f.gcount()));
  return marker_text(text);
}

std::string aside_label(const std::optional<std::string>& held) {
  if (!held) return "pre-netid";
  const std::string& h = *held;
  // The id becomes part of a file name: it must stay one plain name in the store's directory.
  const bool plain = h.size() >= 6 && h.size() <= 64 && h.starts_with("ormek-") && h.find("..") == std::string::npos &&
                     std::all_of(h.begin(), h.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '_' || c == '-';
                     });
  return plain ? h : std::string("foreign");
}

void mark_store_foreign(const std::string& db) { write_marker(db + std::string(kNetIdSuffix), kForeignMarker); }

bool is_foreign_chain_break(std::string_view text) { return text.find("wrong network id") != std::string_view::npos; }

std::string foreign_chain_report(uint64_t height, std::string_view text) {
  return fmt::format("h={}: {} — this store holds blocks from another chain; restart ormek-top and it clears itself",
                     height, text);
}

// ---- lock

std::optional<StoreLock> StoreLock::take(const std::string& db, std::string* why) {
  const std::string path = db + std::string(kLockSuffix);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why) *why = fmt::format("lock {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (why)
      *why = e == EWOULDBLOCK ? fmt::format("lock {}: held by another process", path)
                              : fmt::format("lock {}: {}", path, std::strerror(e));
    return std::nullopt;
  }
  return StoreLock(fd);
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- reset and heal

vesk_core::Result<std::string, std::string> move_store_aside(const std::string& db, std::string_view label) {
  const fs::path b = canonical_or_same(db);
  const std::string name = file_name_or_default(b);
  fs::path aside = b.parent_path() / (name + "." + std::string(label));
  if (exists_any(aside.string())) aside = b.parent_path() / fmt::format("{}.{}-{}", name, label, unix_secs());
  std::error_code ec;
  const auto kind = fs::symlink_status(b, ec);
  const bool was_dir = fs::is_directory(kind);
  // A store is a directory (a file in its older form). A FIFO, a device or a socket at the
  // store's path is something else the settings named by mistake: it is not ours to rename.
  if (!ec && fs::exists(kind) && !was_dir && !fs::is_regular_file(kind))
    return vesk_core::Err(fmt::format("{} is not a block store (neither a directory nor a file)", b.string()));
  if (g_refuse_aside_for_tests && g_refuse_aside_for_tests()) return vesk_core::Err(std::string("refused for the test"));
  fs::rename(b, aside, ec);
  if (ec) return vesk_core::Err(ec.message());
  for (auto s : kSideSuffixes) {
    std::error_code side;
    fs::rename(b.string() + std::string(s), aside.string() + std::string(s), side);
  }
  // The skeleton describes the old store's chain: it goes with it, so the fresh store never
  // meets it. A pull's unfinished staging copy is worth nothing.
  std::error_code skel;
  fs::rename(b.string() + std::string(kSkeletonSuffix), aside.string() + std::string(kSkeletonSuffix), skel);
  remove_quietly(b.string() + std::string(kSkeletonSuffix) + ".staging");
  if (was_dir) fs::create_directories(b, ec);
  return aside.string();
}

bool reset_store_on_network_change(const std::string& db) {
  const std::string want = build_network_id();
  const auto held = read_marker(db + std::string(kNetIdSuffix));
  std::string reason;
  if (!held) {
    reason = fmt::format("store predates the network-id marker; cannot prove it is '{}'", want);
  } else {
    if (*held == want) return true;
    reason = fmt::format("network changed: store holds '{}', this build is '{}'", *held, want);
  }
  const bool existed = exists_any(db);
  if (existed) {
    auto moved = move_store_aside(db, aside_label(held));
    if (!moved.ok()) {
      std::fprintf(stderr,
                   "  ⛓ RESET: %s — could not move the old store aside (%s); it is KEPT in place and this start "
                   "uses the fallback store.\n",
                   reason.c_str(), moved.error().c_str());
      ormek_top_base::boot_trace(
          fmt::format("network-id reset: {} — old store could not be moved aside ({}); kept, not opened", reason,
                      moved.error()));
      return false;
    }
    std::fprintf(stderr,
                 "  ⛓ RESET: %s — the old chain's store is KEPT as %s (delete it when you no longer need it); "
                 "syncing this chain from genesis.\n",
                 reason.c_str(), moved->c_str());
    std::error_code ec;
    fs::remove(db + std::string(kHealSuffix), ec);
  }
  write_marker(db + std::string(kNetIdSuffix), want);
  ormek_top_base::boot_trace(
      fmt::format("network-id reset: {} (store existed: {}) — now on '{}'", reason, existed ? "true" : "false", want));
  return true;
}

bool heal_wedged_store_once(const std::string& db) {
  if (read_marker(db + std::string(kHealSuffix)) == std::string(kHealMarker)) return true;
  if (holds_nothing(db)) {
    // Nothing to keep: no store, or an empty directory.
    remove_quietly(db);
    write_marker(db + std::string(kHealSuffix), kHealMarker);
    ormek_top_base::boot_trace(fmt::format(
        "v7.1.75 one-time heal: cleared possibly-wedged store {} (re-armed frontier-stall heal) — re-syncing from "
        "genesis",
        db));
    return true;
  }
  auto moved = move_store_aside(db, "pre-heal");
  if (!moved.ok()) {
    ormek_top_base::boot_trace(fmt::format(
        "v7.1.75 one-time heal: could not move possibly-wedged store {} aside ({}); kept, not opened", db,
        moved.error()));
    return false;
  }
  // The aside move recreated an empty directory; the open creates the store afresh.
  remove_quietly(db);
  write_marker(db + std::string(kHealSuffix), kHealMarker);
  ormek_top_base::boot_trace(
      fmt::format("v7.1.75 one-time heal: possibly-wedged store {} KEPT as {} (re-armed frontier-stall heal) — "
                  "re-syncing from genesis",
                  db, *moved));
  return true;
}

// ---- sizes and paths

uint64_t light_boot_store_limit_bytes() {
  auto v = utf8_env("ORMEK_TOP_BOOT_STORE_LIMIT_MB");
  if (!v) return kDefaultBootStoreLimit;
  auto n = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(*v));
  if (!n) return kDefaultBootStoreLimit;
  if (*n == 0 || *n >= (uint64_t{1} << 44)) return UINT64_MAX;
  return *n * 1048576;
}

std::optional<uint64_t> oversized_store_for_light_boot(const std::string& db, bool want_sync) {
  if (want_sync) return std::nullopt;
  if (utf8_env("ORMEK_TOP_FORCE_STORE")) return std::nullopt;
  const uint64_t limit = light_boot_store_limit_bytes();
  if (limit == UINT64_MAX) return std::nullopt;
  auto size = dir_size_capped(db, limit);
  if (!size.ok()) {
    ormek_top_base::boot_trace(fmt::format("store size preflight failed for {}: {}", db, size.error()));
    return std::nullopt;
  }
  if (*size > limit) return *size;
  return std::nullopt;
}

uint64_t open_timeout_secs(const std::string& db) {
  if (auto v = utf8_env("ORMEK_TOP_OPEN_TIMEOUT_SECS"))
    if (auto n = vesk_core::parse_unsigned(*v)) return *n;
  auto size = dir_size_capped(db, kWatchdogOffAbove);
  if (size.ok() && *size > kWatchdogOffAbove) {
    ormek_top_base::boot_trace(fmt::format(
        "store is >{} bytes — open watchdog DISABLED (never abandon a big archive)", kWatchdogOffAbove));
    return ormek_block_store::kNoTimeout;
  }
  return kDefaultOpenTimeoutSecs;
}

std::string fallback_store_path(const std::string& db, std::string_view tag) {
  const fs::path base = canonical_or_same(db);
  fs::path dir = base.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / (file_name_or_default(base) + "." + std::string(tag))).string();
}

std::string light_store_path() {
  return (temp_dir() / fmt::format("ormek-top-light-{}.db", ::getpid())).string();
}

vesk_core::Result<uint64_t, std::string> dir_size_capped(const fs::path& path, uint64_t cap) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return uint64_t{0};
  if (::stat(path.c_str(), &st) != 0) return vesk_core::Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return uint64_t(st.st_size);
  uint64_t total = 0;
  std::vector<fs::path> stack{path};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return vesk_core::Err(fmt::format("{}: {}", dir.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat e {};
      if (::lstat(it->path().c_str(), &e) != 0)
        return vesk_core::Err(fmt::format("{}: {}", it->path().string(), std::strerror(errno)));
      if (S_ISDIR(e.st_mode)) {
        stack.push_back(it->path());
        continue;
      }
      const uint64_t len = e.st_size > 0 ? uint64_t(e.st_size) : 0;
      total = total > UINT64_MAX - len ? UINT64_MAX : total + len;
      if (total > cap) return total;
    }
    if (ec) return vesk_core::Err(fmt::format("{}: {}", dir.string(), ec.message()));
  }
  return total;
}

std::string human_bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = double(n) / 1024.0;
  size_t u = 0;
  while (x >= 1024.0 && u + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", x, kUnits[u]);
}

size_t remove_stale_temp_stores(const std::string& db) {
  size_t removed = 0;
  auto sweep = [&](const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::vector<fs::path> stale;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      auto pid = pid_in(name, prefix, suffix);
      if (!pid || process_alive(*pid)) continue;
      stale.push_back(it->path());
    }
    for (const auto& p : stale) {
      // A holder in another pid namespace still shows by its lock.
      auto lock = StoreLock::take(p.string());
      if (!lock) continue;
      remove_store_files(p.string());
      // The driver keeps a store's skeleton beside it (and a pull's staging copy).
      remove_quietly(p.string() + std::string(kSkeletonSuffix));
      remove_quietly(p.string() + std::string(kSkeletonSuffix) + ".staging");
      std::error_code rm;
      fs::remove(p.string() + std::string(kLockSuffix), rm);
      ormek_top_base::boot_trace(fmt::format("removed the temporary store {} of an ended process", p.string()));
      ++removed;
    }
  };
  sweep(temp_dir(), "ormek-top-light-", ".db");
  const fs::path base = canonical_or_same(db);
  fs::path dir = base.parent_path();
  if (dir.empty()) dir = ".";
  sweep(dir, file_name_or_default(base) + ".volatile-", "");
  return removed;
}

// ---- the open

namespace {

struct Attempt {
  std::optional<BlockStore> store;
  std::shared_ptr<StoreLock> lock;
  std::string error;
};

// The store at `path` under its own lock, opened with the watchdog.
Attempt open_locked(const std::string& path, uint64_t timeout, std::shared_ptr<OpenProgress> progress,
                    const ormek_block_store::WatchdogTiming& timing) {
  Attempt a;
  std::string why;
  auto lock = StoreLock::take(path, &why);
  if (!lock) {
    a.error = why;
    return a;
  }
  auto opened = progress ? BlockStore::open_with_timeout_and_progress(path, timeout, std::move(progress), timing)
                         : BlockStore::open_with_timeout(path, timeout, timing);
  if (!opened.ok()) {
    a.error = opened.error();
    return a;
  }
  a.store.emplace(std::move(*opened));
  a.lock = std::make_shared<StoreLock>(std::move(*lock));
  return a;
}

}  // namespace

vesk_core::Result<OpenedBlockStore, std::string> open_store_with_fallbacks(
    const std::string& db, bool want_sync, std::shared_ptr<OpenProgress> progress,
    const ormek_block_store::WatchdogTiming& timing) {
  struct Finish {
    std::shared_ptr<OpenProgress> p;
    ~Finish() {
      if (p) p->mark_finished();
    }
  } finish{progress};

  remove_stale_temp_stores(db);
  // The store's own open would create the directory it lives in; its lock (and the
  // fallback stores beside it) must not fail first for want of it.
  if (const fs::path parent = fs::path(db).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  std::string held_why;
  auto primary_lock = StoreLock::take(db, &held_why);
  std::optional<std::string> skip_reason;  // why the primary is not opened
  if (!primary_lock) {
    skip_reason = fmt::format("store in use by another ormek-top ({})", held_why);
  } else if (!reset_store_on_network_change(db) || !heal_wedged_store_once(db)) {
    skip_reason = std::string("the old store could not be moved aside");
  }
  uint64_t oversized = 0;  // the primary's size when it is skipped for the light store
  if (!skip_reason) oversized = oversized_store_for_light_boot(db, want_sync).value_or(0);
  ormek_top_base::boot_trace(
      fmt::format("opening block store path={} mode=background want_sync={}", db, want_sync ? "true" : "false"));

  std::optional<OpenedBlockStore> out;
  if (oversized > 0) {
    const std::string light = light_store_path();
    ormek_top_base::boot_trace(
        fmt::format("primary block store is {} bytes; skipping open and using volatile {}", oversized, light));
    std::string why;
    auto lock = StoreLock::take(light, &why);
    auto opened = lock ? BlockStore::open(light) : vesk_db::DbResult<BlockStore>(vesk_core::Err(why));
    if (!opened.ok())
      return vesk_core::Err(
          fmt::format("volatile block store unavailable after skipping oversized primary: {}", opened.error()));
    out.emplace(OpenedBlockStore{
        std::move(*opened),
        fmt::format("⚠ local store is {} on disk; dashboard started on a fresh light store. Use --sync or "
                    "ORMEK_TOP_FORCE_STORE=1 to reopen it.",
                    human_bytes(oversized)),
        light, std::make_shared<StoreLock>(std::move(*lock))});
  } else {
    const uint64_t timeout = open_timeout_secs(db);
    std::string p;
    if (!skip_reason) {
      auto opened = BlockStore::open_with_timeout_and_progress(db, timeout, progress, timing);
      if (opened.ok()) {
        out.emplace(OpenedBlockStore{std::move(*opened), std::nullopt, db,
                                     std::make_shared<StoreLock>(std::move(*primary_lock))});
      } else {
        p = opened.error();
      }
    } else {
      p = *skip_reason;
    }
    if (!out) {
      primary_lock.reset();
      ormek_top_base::boot_trace(fmt::format("primary store open failed/hung: {}", p));
      const std::string f = fallback_store_path(db, "fallback");
      ormek_top_base::boot_trace(fmt::format("fallback store path={}", f));
      Attempt fa = open_locked(f, timeout, nullptr, timing);
      if (fa.store) {
        out.emplace(OpenedBlockStore{std::move(*fa.store),
                                     fmt::format("⚠ primary block store unavailable ({}); using temp store", p), f,
                                     fa.lock});
      } else {
        const std::string v = fallback_store_path(db, fmt::format("volatile-{}", ::getpid()));
        Attempt va = open_locked(v, timeout, nullptr, timing);
        if (!va.store)
          return vesk_core::Err(
              fmt::format("block store unavailable: primary={}; temp={}; volatile={}", p, fa.error, va.error));
        out.emplace(OpenedBlockStore{std::move(*va.store),
                                     fmt::format("⚠ block store fallback is volatile ({}; temp: {})", p, fa.error), v,
                                     va.lock});
      }
    }
  }

  BlockStore& store = out->store;
  ormek_top_base::boot_trace(fmt::format("block store opened best={} synced={} verified={}", store.best_height,
                                         store.synced, store.verified));
  const fs::path legacy = ormek_block_store::dezuro_dir();
  std::error_code ec;
  if (fs::is_directory(legacy, ec)) {
    auto n = ormek_block_store::sync_dezuro_to_veskdb(store, legacy);
    if (!n.ok())
      ormek_top_base::log_line(fmt::format("[dezuro] {}", n.error()));
    else if (*n > 0 && !out->notice)
      out->notice = fmt::format("⬇ Synced {} blocks → vesk-db (height {})", *n, store.best_height);
  }
  return std::move(*out);
}

}  // namespace ormek_top_sync::store_lifecycle
