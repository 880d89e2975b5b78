// Writes: the WAL record is appended before the memtable changes; a failed append is
// cut back off the log so no partial record sits in front of later ones.
#include "engine.hpp"
#include "wal.hpp"

#include <algorithm>

#include "keycmp.hpp"
#include "memtable.hpp"

namespace vesk_db {

namespace {

DbResult<void> check_sizes(ByteSpan key, ByteSpan value) {
  if (key.size() >= wal::kBatchMarker) return Err(std::string("key too long: ") + std::to_string(key.size()) + " bytes");
  if (value.size() > 0xFFFFFFFFull) return Err(std::string("value too long: ") + std::to_string(value.size()) + " bytes");
  return {};
}

// Appends buf to the WAL; on failure cuts the file back to its previous end. Caller
// holds mu exclusively.
DbResult<void> append_wal(DbShared& s, const Bytes& buf, const char* what) {
  DbInner& in = s.inner;
  if (!in.wal.valid()) {
    // Try to return to a logged state before refusing the write.
    if (!rewrite_wal_from_memtables(s).ok() || !in.wal.valid()) return Err("wal unavailable: " + in.wal_broken);
  }
  int e = io::write_all(in.wal.get(), buf.data(), buf.size());
  if (e != 0) {
    if (::ftruncate(in.wal.get(), off_t(in.wal_len)) != 0 || ::lseek(in.wal.get(), 0, SEEK_END) < 0) {
      in.wal_broken = "cannot cut a failed append: " + os_error_text(errno);
      in.wal.reset();
    }
    return Err(std::string(what) + os_error_text(e));
  }
  in.wal_len += buf.size();
  in.wal_bytes += buf.size();
  return {};
}

}  // namespace

DbResult<void> Database::put(ByteSpan key, ByteSpan value) {
  VESK_TRY_VOID(check_sizes(key, value));
  thread_local Bytes rec;
  rec.clear();
  wal::append_record(rec, key, value);
  if (rec.capacity() > (1 << 20)) rec.shrink_to_fit();
  bool over = false;
  {
    std::unique_lock lk(s_->mu);
    DbInner& in = s_->inner;
    ++in.seq;
    VESK_TRY_VOID(append_wal(*s_, rec, "wal write body: "));
    in.mem->add(++in.mem_seq, key, value);
    s_->published_seq.store(in.mem_seq, std::memory_order_release);
    over = in.max_wal_bytes != 0 && in.max_wal_bytes < in.wal_bytes;
  }
  if (over) auto_flush_if_needed();
  return {};
}

DbResult<void> Database::del(ByteSpan key) { return put(key, {}); }

DbResult<void> Database::batch_put(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) {
  if (pairs.empty()) return {};
  for (const auto& [k, v] : pairs) VESK_TRY_VOID(check_sizes(k, v));
  // The log buffer is kept between batches, so a large batch does not fault in fresh pages
  // each time; one past 64 MiB is given back.
  thread_local Bytes buf;
  buf.clear();
  struct Trim {
    Bytes& b;
    ~Trim() {
      if (b.capacity() > (size_t(64) << 20)) Bytes().swap(b);
    }
  } trim{buf};
  wal::append_batch(buf, pairs);
  if (buf.size() - wal::kHeader > 0xFFFFFFFFull) return Err(std::string("wal write batch: batch too large"));
  // A large batch goes into the memtable in the memtable's own order (key ascending, a
  // later pair of a key first, as its higher seq puts it), each insert starting from the
  // last: the same versions with the same seqs as adding them in list order.
  constexpr size_t kRunFrom = 32;
  thread_local std::vector<uint32_t> order;
  order.clear();
  if (pairs.size() >= kRunFrom && pairs.size() <= UINT32_MAX) {
    order.resize(pairs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = compare_keys(pairs[a].first, pairs[b].first);
      return c < 0 || (c == 0 && a > b);
    });
  }
  bool over = false;
  {
    std::unique_lock lk(s_->mu);
    DbInner& in = s_->inner;
    VESK_TRY_VOID(append_wal(*s_, buf, "wal write batch: "));
    if (!order.empty()) {
      const uint64_t first = in.mem_seq + 1;
      thread_local std::vector<MemTable::Version> run;
      run.clear();
      run.reserve(order.size());
      for (uint32_t i : order) run.push_back({first + i, pairs[i].first, pairs[i].second});
      in.mem->add_run(run);
      in.seq += pairs.size();
      in.mem_seq += pairs.size();
    } else {
      for (const auto& [k, v] : pairs) {
        ++in.seq;
        in.mem->add(++in.mem_seq, k, v);
      }
    }
    s_->published_seq.store(in.mem_seq, std::memory_order_release);
    over = in.max_wal_bytes != 0 && in.max_wal_bytes < in.wal_bytes;
  }
  if (over) auto_flush_if_needed();
  return {};
}

DbResult<void> Database::put_many(std::vector<std::pair<Bytes, Bytes>> pairs) {
  std::vector<std::pair<ByteSpan, ByteSpan>> spans;
  spans.reserve(pairs.size());
  for (const auto& [k, v] : pairs) spans.emplace_back(k, v);
  return batch_put(spans);
}

DbResult<void> Database::sync_wal() const {
  {
    std::shared_lock lk(s_->mu);
    if (s_->inner.wal.valid()) {
      if (::fdatasync(s_->inner.wal.get()) != 0) return Err("wal sync_data: " + os_error_text(errno));
      return {};
    }
  }
  // An unusable log may have lost writes it was given: the memtables go to a fresh, synced
  // log first (as the next write would do), or the sync fails.
  std::unique_lock lk(s_->mu);
  if (!s_->inner.wal.valid()) {
    VESK_TRY_VOID(rewrite_wal_from_memtables(*s_));
    if (!s_->inner.wal.valid()) return Err("wal unavailable: " + s_->inner.wal_broken);
  }
  if (::fdatasync(s_->inner.wal.get()) != 0) return Err("wal sync_data: " + os_error_text(errno));
  return {};
}

void Database::auto_flush_if_needed() {
  uint64_t wal_bytes, max;
  {
    std::shared_lock lk(s_->mu);
    wal_bytes = s_->inner.wal_bytes;
    max = s_->inner.max_wal_bytes;
  }
  if (max == 0 || wal_bytes <= max) return;
  bool sync = max < (uint64_t(1) << 62) && wal_bytes > 4 * max;
  if (!sync && flush_background()) return;
  auto r = flush();
  if (!r.ok()) {
    db_log("vesk-db: auto-flush at " + std::to_string(wal_bytes) + " WAL bytes (threshold " + std::to_string(max) +
           ") failed: " + r.error() + " — continuing; data is safe in WAL+memtable");
  }
}

}  // namespace vesk_db
