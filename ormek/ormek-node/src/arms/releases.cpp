// Release handling: executable, pinned keys, decode, verify, newer, already applied,
// back-off, download, check, swap — each step only after the previous passed.
#include "ormek_node/arms/releases.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "fmt/format.h"
#include "ormek_updater/announcement.hpp"
#include "ormek_updater/apply.hpp"
#include "ormek_updater/verify.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/backoff.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_node::arms {

namespace {

namespace fs = std::filesystem;

// The pinned keys: comma-separated hex, pieces trimmed, empty pieces skipped, a piece
// that is not hex reported and skipped. A value that is not UTF-8 counts as unset.
std::vector<vesk_core::Bytes> pinned_keys(const std::optional<std::string>& raw, std::FILE* err) {
  std::vector<vesk_core::Bytes> keys;
  if (!raw || !vesk_core::is_valid_utf8(*raw)) return keys;
  std::string_view rest = *raw;
  while (true) {
    // On the last piece `comma` is npos: `substr(0, npos)` still yields the whole remainder, so it
    // is handled before the loop breaks. For "ab, ,cd" the pieces are "ab", "" (skipped) and "cd".
    const size_t comma = rest.find(',');
    const std::string_view piece = vesk_core::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) {
      auto key = vesk_core::hex_decode(piece);
      if (key.ok())
        keys.push_back(std::move(key).value());
      else
        fmt::print(err, "\u26a0 ORMEK_TRUSTED_RELEASE_KEYS: skipping invalid hex '{}': {}\n", piece,
                   key.error().to_string());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

// Whether the file at `path` already is the announced executable. Unreadable counts as no.
bool has_digest(const fs::path& path, const vesk_core::Hash32& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  vesk_blake3::Hasher h;
  // Hashing in 65536-byte chunks keeps memory use fixed, however large the executable is.
  std::vector<uint8_t> buf(1 << 16);
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as end of file does, so it is recorded separately; otherwise
    // the digest of a partly read file would be compared.
    if (n < 0) ok = false;
    if (n <= 0) break;
    h.update(vesk_core::ByteSpan(buf.data(), size_t(n)));
  }
  ::close(fd);
  return ok && vesk_core::ct_equal(h.finalize(), digest);
}

// Resolves the executable's path once and keeps it for the life of the process. On Linux the link
// follows the running file, so after a swap it could name the moved or deleted old file instead of
// the place to update. An error is not cached, so the next call tries again.
vesk_core::Result<fs::path, std::string> proc_self_exe() {
  static std::mutex mu;
  static std::optional<fs::path> first;
  std::lock_guard lock(mu);
  if (first) return *first;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return vesk_core::Err(ec.message());
  first = p;
  return p;
}

}  // namespace

// `trusted_keys` is a callable, so the environment is read for each announcement rather than once
// here. `failures` and `applied` are not filled in here; ReleaseWorker supplies them when they are
// empty.
ReleasePorts process_release_ports(std::FILE* err) {
  ReleasePorts p;
  p.current_exe = proc_self_exe;
  p.trusted_keys = [] { return vesk_core::env_get("ORMEK_TRUSTED_RELEASE_KEYS"); };
  p.fetcher = std::make_shared<ormek_updater::transport::CurlFetcher>(std::nullopt, kReleaseFetchSecs);
  p.err = err;
  return p;
}

void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, std::FILE* err) {
  on_release_announcement(payload, from, process_release_ports(err));
}

void on_release_announcement(vesk_core::ByteSpan payload, const std::string& from, const ReleasePorts& ports) {
  using namespace ormek_updater;
  std::FILE* err = ports.err;
  auto exe = ports.current_exe();
  if (!exe.ok()) {
    fmt::print(err, "\u26a0 RELEASE from {}: cannot resolve current_exe \u2014 {}\n", from, exe.error());
    return;
  }
  const auto keys = pinned_keys(ports.trusted_keys(), err);
  if (keys.empty()) {
    fmt::print(err,
               "\U0001f512 RELEASE from {}: auto-update is OFF (no pinned release keys); set TRUSTED_RELEASE_KEYS_HEX "
               "or ORMEK_TRUSTED_RELEASE_KEYS to enable. Ignoring.\n",
               from);
    return;
  }
  auto ann = announcement::decode(payload);
  if (!ann.ok()) {
    fmt::print(err, "\u26a0 RELEASE from {}: not a parseable announcement \u2014 {}\n", from, ann.error().to_string());
    return;
  }
  // This has to come before the announcement's version, URL, size and digest are used, because
  // those steer everything below.
  auto ok = verify::verify_announcement_pinned(*ann, keys);
  if (!ok.ok()) {
    fmt::print(err, "\U0001f534 RELEASE from {} FAILED VERIFY: {}\n", from, ok.error().to_string());
    return;
  }
  // Newer than what runs, and than what was swapped in since it started.
  std::string floor = kNodeVersion;
  // An empty `applied` means nothing has been swapped in yet. If 1.4.0 is running and 1.5.0 was
  // swapped in, the floor is 1.5.0: a repeated 1.5.0 is skipped and 1.6.0 goes on.
  if (ports.applied && !ports.applied->empty() && transport::is_strictly_newer(*ports.applied, floor))
    floor = *ports.applied;
  if (!transport::is_strictly_newer(ann->version, floor)) {
    fmt::print(err, "\u2713 RELEASE from {}: v{} not newer than v{} (skipped)\n", from, ann->version, floor);
    return;
  }
  // This looks at the file on disk, not the running image, so it also catches a swap that
  // `applied` knows nothing about.
  if (has_digest(*exe, ann->binary_blake3)) {
    fmt::print(err, "\u2713 RELEASE from {}: v{} already applied (skipped)\n", from, ann->version);
    return;
  }
  // Back-off is kept per URL and digest together, so a failing source does not block the same
  // binary offered elsewhere, nor a different binary at the same URL.
  const std::string key = ann->binary_url + '\n' + vesk_core::hex_encode(ann->binary_blake3);
  if (ports.failures)
    if (const auto* e = ports.failures->blocked(key, ports.now())) {
      // Rounds up, so 0.3 s left is shown as 1 s rather than 0.
      const auto left = std::chrono::ceil<std::chrono::seconds>(e->retry_at - ports.now()).count();
      fmt::print(err, "\u23f3 RELEASE from {}: v{} from {} failed {} time(s) ({}); next try in {} s (skipped)\n", from,
                 ann->version, ann->binary_url, e->failures, e->reason, left);
      return;
    }
  auto file = apply::create_download(*exe);
  if (!file.ok()) {
    fmt::print(err, "\U0001f534 RELEASE from {} apply error: {}\n", from, file.error().to_string());
    return;
  }
  // Closes the download's descriptor on every return below, whether the fetch fails, the apply
  // fails or the swap succeeds.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*file};
  const fs::path fresh = apply::sibling_with_suffix(*exe, ".new");
  // One byte past the announced size is enough to tell an oversized body.
  auto got = ports.fetcher->fetch_to(ann->binary_url, ann->binary_size_bytes + 1, *file);
  if (!got.ok()) {
    ::unlink(fresh.c_str());
    if (ports.failures) ports.failures->failed(key, got.error(), ports.now());
    fmt::print(err, "\U0001f534 RELEASE from {} fetch failed ({}): {}\n", from, ann->binary_url, got.error());
    return;
  }
  auto applied = apply::apply_file_to_target(*ann, *file, *exe);
  if (!applied.ok()) {
    const auto kind = applied.error().kind;
    // Only a wrong size or hash counts against the source here. Other apply errors leave the
    // back-off alone, so the next announcement may try the same URL at once.
    const bool mismatch = kind == UpdaterError::Kind::SizeMismatch || kind == UpdaterError::Kind::HashMismatch;
    if (mismatch) {
      if (ports.failures) ports.failures->failed(key, applied.error().to_string(), ports.now());
      fmt::print(err, "\U0001f534 RELEASE from {} hash mismatch ({}): {}\n", from, ann->binary_url,
                 applied.error().to_string());
    } else {
      fmt::print(err, "\U0001f534 RELEASE from {} apply error: {}\n", from, applied.error().to_string());
    }
    return;
  }
  if (ports.failures) ports.failures->succeeded(key);
  // Set only after the swap succeeded; it raises the floor for later announcements while this
  // process still runs the old version.
  if (ports.applied) *ports.applied = ann->version;
  fmt::print(err, "\U0001f680 RELEASE from {} APPLIED \u2014 {} v{} bytes={} \u2192 {} (previous backed up: {})\n",
             from, ok->product, ok->version, ok->binary_size_bytes, applied->target.string(), applied->backed_up);
  fmt::print(err, "   activation_height={}, min_consensus_version={}\n", ok->activation_height,
             ok->min_consensus_version);
  fmt::print(err, "   \u26a0 binary swapped on disk; respawn deferred to P1 (activation_height enforcement)\n");
}

// Returns null for an unknown key and also once `retry_at` is reached. An expired entry stays in
// the map, so another failure continues its count instead of starting from one. The pointer refers
// into `map_` and must not be used after its entry is erased.
const FailedDownloads::Entry* FailedDownloads::blocked(const std::string& key, ReleaseClock::time_point now) const {
  auto it = map_.find(key);
  if (it == map_.end() || now >= it->second.retry_at) return nullptr;
  return &it->second;
}

void FailedDownloads::failed(const std::string& key, std::string reason, ReleaseClock::time_point now) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    // Only a new key can evict. The entry closest to its retry time goes, since it loses the least
    // waiting, though its failure count is forgotten too.
    if (map_.size() >= kMaxEntries) {
      auto soonest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
        return a.second.retry_at < b.second.retry_at;
      });
      map_.erase(soonest);
    }
    it = map_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // The reason goes inside one line: its first line, without trailing blanks.
  reason.resize(std::min(reason.find('\n'), reason.size()));
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
  // The first failure gives 1 and uses `delay(0)`, the second gives 2 and uses `delay(1)`. The
  // count stops at 32, so the step passed to the back-off never exceeds 31.
  e.failures = std::min<uint32_t>(e.failures + 1, 32);
  constexpr vesk_core::Backoff kRetry{kFirstDelay, kMaxDelay};
  e.retry_at = now + std::chrono::duration_cast<std::chrono::seconds>(kRetry.delay(e.failures - 1));
  e.reason = std::move(reason);
}

// The missing ports are filled in before the thread starts, because `run` uses them without the
// lock. The thread captures its own shared pointer, so the state can outlive this object.
ReleaseWorker::ReleaseWorker(ReleasePorts ports) : s_(std::make_shared<Shared>()) {
  s_->ports = std::move(ports);
  if (!s_->ports.failures) s_->ports.failures = std::make_shared<FailedDownloads>();
  if (!s_->ports.applied) s_->ports.applied = std::make_shared<std::string>();
  thread_ = std::thread([s = s_] { run(s); });
}

// Drops the waiting job and does not wait for a running one, which may be in the middle of a
// download.
ReleaseWorker::~ReleaseWorker() {
  bool busy = false;
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->waiting.reset();
    // Read under the same lock that sets `stop`. If no job is running now, none can start later,
    // so the join is short.
    busy = s_->running;
  }
  s_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (busy)
    thread_.detach();  // it holds its own share of the state and ends after the job
  else
    thread_.join();
}

bool ReleaseWorker::post(vesk_core::Bytes payload, std::string from) {
  // The version only orders waiting jobs; the worker decodes and judges the message again.
  std::string version;
  // Decoding happens before the lock is taken, so it holds up neither the worker nor other
  // callers. An undecodable payload keeps an empty version and is still queued when nothing is
  // waiting.
  if (auto a = ormek_updater::announcement::decode(payload); a.ok()) version = a->version;
  std::lock_guard lock(s_->mu);
  ++s_->counts.posted;
  if (s_->waiting && !ormek_updater::transport::is_strictly_newer(version, s_->waiting->version)) {
    ++s_->counts.dropped;
    return false;
  }
  if (s_->waiting) ++s_->counts.superseded;
  s_->waiting = Job{std::move(payload), std::move(from), std::move(version)};
  // The worker and `wait_idle` share this condition variable, so waking just one thread could miss
  // the worker.
  s_->cv.notify_all();
  return true;
}

// Also returns once `stop` is set, even if a job is still running.
void ReleaseWorker::wait_idle() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->stop || (!s_->waiting && !s_->running); });
}

// Copied under the lock, so the numbers agree with each other: while the worker lives, `posted`
// equals dropped, superseded and handled together, plus any job waiting or running.
ReleaseWorker::Counts ReleaseWorker::counts() const {
  std::lock_guard lock(s_->mu);
  return s_->counts;
}

void ReleaseWorker::run(const std::shared_ptr<Shared>& s) {
  vesk_core::set_current_thread_name("ormek-release");
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || s->waiting.has_value(); });
    if (s->stop) return;
    Job job = std::move(*s->waiting);
    // Moving out of the optional leaves it engaged; without the reset the same slot would be taken
    // again as a job.
    s->waiting.reset();
    // Set before the lock is released, so `wait_idle` cannot see a moment with neither a waiting
    // nor a running job.
    s->running = true;
    // The job runs unlocked, so `post` and `counts` do not block during a download.
    lock.unlock();
    on_release_announcement(job.payload, job.from, s->ports);
    lock.lock();
    s->running = false;
    ++s->counts.handled;
    s->cv.notify_all();
  }
}

}  // namespace ormek_node::arms
