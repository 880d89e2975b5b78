/*
 * Measures disk space and opens the block store away from the interface thread. latest_sample
 * starts one detached sampler at its first call and returns the last stored sample; the sampler
 * measures without the lock and takes it to store the result and to wait. stop_sampler raises the
 * stop flag and waits a limited time for the loop to end. Separately, spawn_store_open runs
 * open_store_job on a thread of its own, and the store reaches the receiver through a promise that
 * breaks when opening failed.
 */
#include "ormek_top_views/disk_sample.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ormek_top_base/base.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_top::sync_ui {

namespace {

// Accepts digits with an optional leading "+"; an empty text, another character or an overflow
// gives nothing. The limit is tested before the multiplication, so v * 10 + d cannot wrap.
std::optional<uint64_t> parse_plain(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The field counts blocks of 1024 bytes, so "2048" becomes 2097152. A product that does not fit 64
// bits is dropped.
std::optional<uint64_t> kib(std::string_view field) {
  auto v = parse_plain(field);
  if (!v || *v > UINT64_MAX / 1024) return std::nullopt;
  return *v * 1024;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// `mu` guards `sample` and `stop`; `cv` cuts short the wait between two measurements.
struct Sampler {
  std::mutex mu;
  DiskSample sample;
  std::condition_variable cv;
  bool stop = false;
  std::shared_future<void> done;  // valid once the thread runs; ready when it has ended
};

// Never destroyed: the sampler may still be measuring when the process exits.
Sampler& sampler() {
  static Sampler* s = new Sampler;
  return *s;
}
std::once_flag g_sampler_started;

void sampler_loop(std::shared_ptr<std::promise<void>> done) {
  vesk_core::set_current_thread_name("disk-sampler");
  auto& s = sampler();
  const auto size = [](const std::filesystem::path& p) {
    return ormek_top_sync::store_lifecycle::dir_size_capped(p, UINT64_MAX);
  };
  for (;;) {
    // Measured before the lock is taken: walking the store and running df can be slow, and
    // latest_sample needs the same lock.
    const DiskSample next = sample_once(ormek_top_sync::store_lifecycle::ormek_top_db_path(), size);
    std::unique_lock lk(s.mu);
    s.sample = next;
    // The predicate is tested before sleeping, so a stop raised during the measurement ends the
    // loop at once. On a plain timeout it is false and the next round begins.
    if (s.cv.wait_for(lk, kSampleEvery, [&] { return s.stop; })) break;
  }
  done->set_value();
}

}  // namespace

// Skips the heading and reads the first data line, where field 2 is the total and field 4 the
// available space. "disk 1000 400 600 40% /" gives 614400 free and 1024000 total. A line with two
// or three fields still gives the total.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> parse_df(std::string_view output) {
  const auto nl = output.find('\n');
  if (nl == std::string_view::npos) return {};
  std::string_view line = output.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view fields[4];
  size_t n = 0;
  size_t i = 0;
  while (i < line.size() && n < 4) {
    while (i < line.size() && is_ws(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_ws(line[i])) ++i;
    if (i > start) fields[n++] = line.substr(start, i - start);
  }
  std::optional<uint64_t> free, total;
  if (n >= 4) free = kib(fields[3]);
  if (n >= 2) total = kib(fields[1]);
  return {free, total};
}

// df needs a path that exists, and the store's directory may not be there yet. The loop climbs:
// /a/b/c with just /a present gives /a. symlink_status does not follow links, so a link with a
// missing target counts as existing. A relative path with no existing part ends with nothing.
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p;
    if (!p.has_relative_path() && p.has_root_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::pair<std::optional<uint64_t>, std::optional<uint64_t>> df_free_total(const std::filesystem::path& path) {
  auto at = nearest_existing(path);
  if (!at) return {};
  vesk_platform::ProcessOptions opt;
  // The time and output limits keep a df that hangs, for example on a dead network mount, from
  // holding up the sampler for good.
  opt.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDfTimeout);
  opt.max_output = kDfMaxOutput;
  // "--" keeps a path that starts with "-" a path.
  auto r = vesk_platform::run_process({"df", "-Pk", "--", at->string()}, opt);
  if (!r.ok() || r.value().timed_out) return {};
  return parse_df(r.value().out);
}

DiskSample sample_once(const std::filesystem::path& store_path,
                       const std::function<vesk_core::Result<uint64_t, std::string>(const std::filesystem::path&)>& size) {
  DiskSample out;
  // An error or a size of 0 leaves store_bytes empty, so the reader sees "unknown" and not a store
  // of 0 bytes.
  if (auto s = size(store_path); s.ok() && s.value() != 0) out.store_bytes = s.value();
  auto [free, total] = df_free_total(store_path);
  out.free_bytes = free;
  out.total_bytes = total;
  return out;
}

DiskSample latest_sample() {
  auto& s = sampler();
  // However many threads call this, one sampler is started. The first result may well be empty, as
  // nothing waits for the first measurement.
  std::call_once(g_sampler_started, [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future().share();
    try {
      std::thread(sampler_loop, done).detach();
      // Stored after the thread exists, so the valid() test in stop_sampler tells whether there is
      // a loop to wait for.
      s.done = std::move(fut);
    } catch (const std::system_error&) {
      // No sampler: the slot stays empty.
    }
  });
  std::lock_guard lk(s.mu);
  return s.sample;
}

// The flag is set under the mutex, so the sampler cannot miss it between testing the predicate and
// falling asleep. If a measurement outlasts the timeout, the thread simply runs on; the Sampler is
// never destroyed, so it still has its state.
void stop_sampler(std::chrono::milliseconds timeout) {
  auto& s = sampler();
  {
    std::lock_guard lk(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
  if (s.done.valid()) (void)s.done.wait_for(timeout);
}

void open_store_job(std::promise<ormek_top_sync::block_sync::OpenedStore> out, const std::string& path, bool want_sync,
                    const std::shared_ptr<ormek_block_store::OpenProgress>& progress,
                    const std::shared_ptr<StoreDbSlot>& store_db, const StoreOpener& open) {
  auto r = open(path, want_sync, progress);
  if (!r.ok()) {
    const std::string& e = r.error();
    ormek_top_base::boot_trace("store open FAILED on all fallbacks: " + e);
    std::fprintf(stderr, "ormek-top: %s\n", e.c_str());
    return;  // `out` breaks: no store will come
  }
  auto opened = std::move(r).value();
  // Filled before the promise is kept, so whoever receives the store finds the handle already in
  // the slot.
  if (store_db) (void)store_db->set_once(opened.store.db_handle());
  out.set_value(std::move(opened));
}

// The caller must join or detach the returned thread. The lambda is mutable because the promise
// can only be moved out of its capture, not copied.
std::thread spawn_store_open(std::promise<ormek_top_sync::block_sync::OpenedStore> out, std::string path, bool want_sync,
                             std::shared_ptr<ormek_block_store::OpenProgress> progress,
                             std::shared_ptr<StoreDbSlot> store_db) {
  return std::thread([out = std::move(out), path = std::move(path), want_sync, progress = std::move(progress),
                      store_db = std::move(store_db)]() mutable {
    vesk_core::set_current_thread_name("ormek-store-open");
    open_store_job(std::move(out), path, want_sync, progress, store_db,
                   [](const std::string& p, bool w, const std::shared_ptr<ormek_block_store::OpenProgress>& pr) {
                     // The store opened (primary, fallback, volatile or light) with its
                     // path and lock: the sync keeps that store's own skeleton.
                     auto r = ormek_top_sync::store_lifecycle::open_store_with_fallbacks(p, w, pr);
                     using Out = vesk_core::Result<ormek_top_sync::block_sync::OpenedStore, std::string>;
                     if (!r.ok()) return Out(vesk_core::Err(std::move(r).error()));
                     auto o = std::move(r).value();
                     return Out(ormek_top_sync::block_sync::OpenedStore{std::move(o.store), o.notice.value_or(""),
                                                                         std::move(o.path), std::move(o.lock)});
                   });
  });
}

}  // namespace ormek_top::sync_ui
