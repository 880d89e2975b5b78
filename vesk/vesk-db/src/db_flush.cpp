// Memtable flush. The memtable is swapped for an empty one (the old one stays readable
// as `imm` while it is written out), so writers are never blocked while the table is
// written. Afterwards the WAL keeps only the records appended since the swap: they are
// copied to "vesk.wal.rewrite" (mostly outside the lock), which replaces the log.
#include <sys/stat.h>

#include <thread>

#include "engine.hpp"
#include "vesk_core/thread_name.hpp"
#include "wal.hpp"

namespace vesk_db {

namespace {

// Copies [from, to) of src to the end of dst. Returns 0 or an errno value.
int copy_range(int src, int dst, uint64_t from, uint64_t to) {
  Bytes buf(1 << 20);
  while (from < to) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), to - from));
    int e = io::pread_exact(src, buf.data(), n, from);
    if (e != 0) return e < 0 ? EIO : e;
    e = io::write_all(dst, buf.data(), n);
    if (e != 0) return e;
    from += n;
  }
  return 0;
}

// Replaces vesk.wal by the rewrite file (rename, reopen). Caller holds mu exclusively.
DbResult<void> install_rewrite(DbShared& s, const std::filesystem::path& rw, uint64_t size) {
  DbInner& in = s.inner;
  const auto wal_path = s.dir / "vesk.wal";
  in.wal.reset();
  if (::rename(rw.c_str(), wal_path.c_str()) == 0) {
    int fd = ::open(wal_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      in.wal_broken = "wal rewrite reopen: " + os_error_text(errno);
      return Err(in.wal_broken);
    }
    (void)::lseek(fd, 0, SEEK_END);
    in.wal = io::Fd(fd);
    in.wal_len = size;
    in.wal_bytes = size;
    in.wal_broken.clear();
    in.wal_holds_flushed = false;
    ++in.wal_gen;
    io::fsync_dir(s.dir);
    return {};
  }
  std::string rename_err = os_error_text(errno);
  ::unlink(rw.c_str());
  int fd = ::open(wal_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    in.wal_broken = "wal rewrite rename failed (" + rename_err + ") and reopen failed (" + os_error_text(errno) + ")";
    return Err(in.wal_broken);
  }
  (void)::lseek(fd, 0, SEEK_END);
  in.wal = io::Fd(fd);
  return {};
}

}  // namespace

DbResult<void> rewrite_wal_from_memtables(DbShared& s) {
  DbInner& in = s.inner;
  const auto rw = s.dir / "vesk.wal.rewrite";
  int fd = ::open(rw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string err;
  uint64_t size = 0;
  if (fd < 0) {
    err = "wal rewrite create: " + os_error_text(errno);
  } else {
    io::Fd guard(fd);
    Bytes buf;
    for (const auto& m : {in.imm, in.mem}) {
      if (!m) continue;
      MemTable::Iterator it(m, in.mem_seq);
      for (it.seek_to_first(); it.valid() && err.empty(); it.next()) {
        wal::append_record(buf, it.key(), it.value());
        if (buf.size() >= (1 << 20)) {
          if (int e = io::write_all(fd, buf.data(), buf.size())) err = "wal write body: " + os_error_text(e);
          size += buf.size();
          buf.clear();
        }
      }
    }
    if (err.empty() && !buf.empty()) {
      if (int e = io::write_all(fd, buf.data(), buf.size())) err = "wal write body: " + os_error_text(e);
      size += buf.size();
    }
    if (err.empty() && ::fsync(fd) != 0) err = "wal rewrite fsync: " + os_error_text(errno);
  }
  if (!err.empty()) {
    ::unlink(rw.c_str());
    if (!env_quiet()) db_log("[vesk-db] wal rewrite skipped: " + err);
    return Err(err);
  }
  return install_rewrite(s, rw, size);
}


DbResult<void> Database::flush() {
  DbShared& s = *s_;
  std::unique_lock flush_lk(s.flush_mu);
  std::shared_ptr<MemTable> imm;
  uint64_t number, snap, wal_at_swap, wal_gen;
  {
    std::unique_lock lk(s.mu);
    DbInner& in = s.inner;
    if (in.mem->empty()) {
      // Nothing to write; a WAL that became unusable is brought back here.
      if (!in.wal.valid()) return rewrite_wal_from_memtables(s);
      return {};
    }
    number = in.seq;
    // Never reuse a number a compaction output or an ingested table already carries.
    auto taken = [&](uint64_t n) {
      if (in.last_table_number && *in.last_table_number == n) return true;
      struct stat st {};
      return ::stat((s.dir / sst_file_name(0, n)).c_str(), &st) == 0;
    };
    while (taken(number) && number != UINT64_MAX) number = ++in.seq;
    imm = in.mem;
    snap = in.mem_seq;
    s.set_memtables(std::make_shared<MemTable>(), imm);
    wal_at_swap = in.wal_len;
    wal_gen = in.wal_gen;
  }
  auto restore = [&]() {
    // Put the unwritten entries back under the newer ones; every version keeps its number.
    std::unique_lock lk(s.mu);
    DbInner& in = s.inner;
    auto merged = std::make_shared<MemTable>();
    MemTable::Iterator a(imm, snap);
    for (a.seek_to_first(); a.valid(); a.next()) merged->add(++in.mem_seq, a.key(), a.value());
    MemTable::Iterator b(in.mem, UINT64_MAX);
    for (b.seek_to_first(); b.valid(); b.next()) merged->add(++in.mem_seq, b.key(), b.value());
    s.set_memtables(merged, nullptr);
    s.published_seq.store(in.mem_seq, std::memory_order_release);
  };

  run_test_hook(HookPoint::kFlushWritingTable);
  const auto path = s.dir / sst_file_name(0, number);
  uint64_t count = 0;
  {
    MemTable::Iterator it(imm, snap);
    for (it.seek_to_first(); it.valid(); it.next()) ++count;
  }
  auto w = FileSstWriter::create(path, count);
  if (!w.ok()) {
    restore();
    return Err("flush create sst: " + w.error());
  }
  {
    MemTable::Iterator it(imm, snap);
    for (it.seek_to_first(); it.valid(); it.next()) {
      auto r = w->add(it.key(), it.value());
      if (!r.ok()) {
        w->abort();
        restore();
        return Err("flush sst write: " + r.error());
      }
    }
  }
  auto fin = w->finish();
  if (!fin.ok()) {
    restore();
    return Err("flush sst finish: " + fin.error());
  }
  if (::rename(fin->first.c_str(), fin->second.c_str()) != 0) {
    int e = errno;
    restore();
    return Err("sst rename: " + os_error_text(e));
  }
  {
    std::unique_lock lk(s.mu);
    ++s.inner.level0_installs;
  }
  io::fsync_dir(s.dir);
  invalidate_sst_paths();

  // Keep only the records appended since the swap. The bulk is copied and synced
  // outside the lock; the lock is held for the last few records and the rename.
  const auto rw = s.dir / "vesk.wal.rewrite";
  int wal_fd_copy = -1;
  uint64_t copied_to = wal_at_swap;
  {
    std::shared_lock lk(s.mu);
    if (s.inner.wal.valid() && s.inner.wal_gen == wal_gen) {
      wal_fd_copy = ::fcntl(s.inner.wal.get(), F_DUPFD_CLOEXEC, 0);
      copied_to = s.inner.wal_len;
    }
  }
  io::Fd src(wal_fd_copy);
  io::Fd rwfd;
  std::string rw_err;
  if (src.valid() && copied_to > wal_at_swap) {
    int fd = ::open(rw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      rw_err = "wal rewrite create: " + os_error_text(errno);
    } else {
      rwfd = io::Fd(fd);
      if (int e = copy_range(src.get(), fd, wal_at_swap, copied_to)) rw_err = "wal write body: " + os_error_text(e);
      else if (::fdatasync(fd) != 0) rw_err = "wal rewrite fsync: " + os_error_text(errno);
    }
  }

  DbResult<void> wal_result;
  {
    std::unique_lock lk(s.mu);
    DbInner& in = s.inner;
    s.set_memtables(in.mem, nullptr);
    // The table is in place: until the log is cut below it holds records the table has.
    in.wal_holds_flushed = true;
    if (!in.wal.valid() || in.wal_gen != wal_gen) {
      // The log was replaced or lost since the swap: write it afresh from the memtable.
      wal_result = rewrite_wal_from_memtables(s);
    } else if (in.wal_len == wal_at_swap) {
      // No write since the swap: the log can be emptied.
      if (::ftruncate(in.wal.get(), 0) != 0) {
        wal_result = Err("wal truncate: " + os_error_text(errno));
      } else {
        (void)::lseek(in.wal.get(), 0, SEEK_SET);
        in.wal_len = 0;
        in.wal_bytes = 0;
        in.wal_holds_flushed = false;
      }
    } else {
      if (!rwfd.valid() && rw_err.empty()) {
        int fd = ::open(rw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) rw_err = "wal rewrite create: " + os_error_text(errno);
        else rwfd = io::Fd(fd), copied_to = wal_at_swap;
      }
      if (rw_err.empty()) {
        if (int e = copy_range(in.wal.get(), rwfd.get(), copied_to, in.wal_len)) {
          rw_err = "wal write body: " + os_error_text(e);
        } else if (::fsync(rwfd.get()) != 0) {
          rw_err = "wal rewrite fsync: " + os_error_text(errno);
        }
      }
      if (!rw_err.empty()) {
        ::unlink(rw.c_str());
        if (!env_quiet()) db_log("[vesk-db] wal rewrite skipped: " + rw_err);
      } else {
        rwfd.reset();
        wal_result = install_rewrite(s, rw, in.wal_len - wal_at_swap);
      }
    }
  }
  // The written memtable is dropped here, outside the lock, not when this function ends:
  // the compaction started below may run on this thread, and the memtable is the largest
  // thing the engine holds.
  imm.reset();
  flush_lk.unlock();
  VESK_TRY_VOID(wal_result);

  // Compaction trigger.
  bool defer;
  {
    std::shared_lock lk(s.mu);
    defer = s.inner.defer_compaction;
  }
  const size_t limit = defer ? 32 : 4;
  auto paths = VESK_TRY(list_ssts(s.dir));
  if (paths.size() > limit) {
    {
      std::shared_lock lk(s.mu);
      defer = s.inner.defer_compaction;
    }
    if (defer && paths.size() > 2 * limit) {
      VESK_TRY_VOID(compact());
    } else if (!spawn_background_compact()) {
      VESK_TRY_VOID(compact());
    }
  }
  return {};
}

bool Database::spawn_background(std::atomic<bool>& busy, const char* thread_name, void (*job)(Database&)) {
  bool expected = false;
  if (!busy.compare_exchange_strong(expected, true)) return true;
  Database copy = *this;
  s_->bg_begin();
  try {
    std::thread([copy, &busy, thread_name, job]() mutable {
      vesk_core::set_current_thread_name(thread_name);
      try {
        job(copy);
      } catch (...) {
      }
      busy.store(false);
      auto bg = copy.s_->bg;
      copy = Database(copy.dir_, nullptr);  // may close the engine here
      DbShared::bg_end(*bg);
    }).detach();
  } catch (...) {
    DbShared::bg_end(*s_->bg);
    busy.store(false);
    return false;
  }
  return true;
}

bool Database::flush_background() {
  return spawn_background(s_->flushing, "vesk-db-flush", [](Database& db) { (void)db.flush(); });
}

}  // namespace vesk_db
