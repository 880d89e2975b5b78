// Opening a database: directory, stale temporaries, the oversized-WAL check, WAL replay
// (the log is cut back to its last intact record so later appends stay replayable),
// and the sequence counter from the listed tables.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "engine.hpp"
#include "vesk_core/env.hpp"
#include "vesk_db/ingest.hpp"
#include "wal.hpp"
#include "vesk_core/atomic_file.hpp"

namespace vesk_db {

DbResult<Database> Database::open_with_progress(const std::filesystem::path& dir, const Progress& on_progress) {
  if (auto made = vesk_core::create_private_dir(dir); !made.ok())
    return Err("create dir: " + os_error_text(made.error().errno_value));
  // One engine per directory, across processes and within one: a second engine would
  // replay and append to the same WAL and sweep the first one's table files.
  io::Fd dir_lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_lock.valid()) return Err("lock " + dir.string() + ": " + os_error_text(errno));
  if (::flock(dir_lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Err("lock " + dir.string() + ": store is open elsewhere");
    return Err("lock " + dir.string() + ": " + os_error_text(errno));
  }
  ingest::sweep_stale_tmp(dir);
  const auto wal_path = dir / "vesk.wal";

  // Oversized WAL: set aside rather than replay (0 switches the check off).
  uint64_t cap = vesk_core::env_unsigned("VESK_DB_WAL_QUARANTINE_BYTES").value_or(4294967296ull);
  struct stat st {};
  if (cap != 0 && ::stat(wal_path.c_str(), &st) == 0 && uint64_t(st.st_size) > cap) {
    const uint64_t size = uint64_t(st.st_size);
    auto target = dir / ("vesk.wal.quarantined-" + std::to_string(size));
    db_log("[vesk-db] WAL is " + std::to_string(size) + " bytes (cap " + std::to_string(cap) + ") — quarantining to " +
           io::quoted(target) + "; resuming from last checkpoint");
    (void)::rename(wal_path.c_str(), target.c_str());
  }

  auto shared = std::make_shared<DbShared>();
  shared->dir_lock = std::move(dir_lock);
  shared->dir = dir;
  DbInner& in = shared->inner;
  shared->set_memtables(std::make_shared<MemTable>(), nullptr);  // no other thread sees it yet

  uint64_t clean_len = 0;
  bool had_wal = false;
  {
    int rfd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0 && errno != ENOENT) return Err("open wal: " + os_error_text(errno));
    if (rfd >= 0) {
      io::Fd guard(rfd);
      had_wal = true;
      uint64_t size = ::fstat(rfd, &st) == 0 ? uint64_t(st.st_size) : 0;
      auto mem = in.mem;
      auto r = wal::replay(
          rfd, size, [&](ByteSpan k, ByteSpan v) { mem->add(++in.mem_seq, k, v); },
          [&](uint64_t done, uint64_t total) {
            if (on_progress) on_progress(done, total);
          });
      if (!r.ok()) return Err(std::move(r).error());
      clean_len = r->clean_len;
    } else if (on_progress) {
      on_progress(0, 0);
    }
  }

  int wfd = ::open(wal_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (wfd < 0) return Err("create wal: " + os_error_text(errno));
  in.wal = io::Fd(wfd);
  uint64_t size = ::fstat(wfd, &st) == 0 ? uint64_t(st.st_size) : 0;
  if (had_wal && size > clean_len) {
    // A damaged or cut tail: drop it so that records appended from now on are replayed.
    if (::ftruncate(wfd, off_t(clean_len)) != 0) return Err("wal truncate: " + os_error_text(errno));
    (void)::fdatasync(wfd);
    size = clean_len;
  }
  if (::lseek(wfd, 0, SEEK_END) < 0) return Err("wal seek end: " + os_error_text(errno));
  in.wal_len = size;
  in.wal_bytes = size;

  shared->published_seq.store(in.mem_seq);
  auto tables = list_ssts_leveled(dir);
  if (tables.ok() && !tables->empty()) {
    uint64_t mx = 0;
    for (const auto& t : *tables) mx = std::max(mx, t.seq);
    in.seq = mx == UINT64_MAX ? mx : mx + 1;
  }
  return Database(dir, std::move(shared));
}

void Database::set_max_wal_bytes(uint64_t limit) {
  std::unique_lock lk(s_->mu);
  s_->inner.max_wal_bytes = limit;
}

void Database::set_defer_compaction(bool defer) {
  std::unique_lock lk(s_->mu);
  s_->inner.defer_compaction = defer;
}

uint64_t Database::seq() const {
  std::shared_lock lk(s_->mu);
  return s_->inner.seq;
}
uint64_t Database::wal_bytes() const {
  std::shared_lock lk(s_->mu);
  return s_->inner.wal_bytes;
}
size_t Database::memtable_keys() const {
  std::shared_ptr<MemTable> mem, imm;
  s_->memtables(&mem, &imm);
  const uint64_t snap = s_->published_seq.load(std::memory_order_acquire);
  size_t n = 0;
  for (auto& m : {imm, mem}) {
    if (!m) continue;
    MemTable::Iterator it(m, snap);
    for (it.seek_to_first(); it.valid(); it.next()) ++n;
  }
  return n;
}

void Database::wait_for_background() const {
  auto& c = *s_->bg;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.threads == 0; });
}

}  // namespace vesk_db
