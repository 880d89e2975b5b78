// Leveled compaction: every table of a due level (and, on level 0, the memtable) merged
// in one streaming k-way merge into tables of the next level. Outputs are renamed into
// place before the inputs are deleted, so no reader ever misses a key.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine.hpp"
#include "keycmp.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/thread_name.hpp"

namespace vesk_db {

namespace {

int compare_bytes(ByteSpan a, ByteSpan b) { return compare_keys(a, b); }

std::optional<uint64_t> env_nonzero(const char* name) {
  auto v = vesk_core::env_unsigned(name);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// The smallest interval of keys that covers some tables and keys; `all` when one of them
// has no readable range.
struct KeySpan {
  bool all = false, any = false;
  Bytes lo, hi;
  void add_key(ByteSpan k) {
    if (!any || compare_bytes(k, lo) < 0) lo.assign(k.begin(), k.end());
    if (!any || compare_bytes(k, hi) > 0) hi.assign(k.begin(), k.end());
    any = true;
  }
  void add(const SstKeyRange* kr) {
    if (!kr) {
      all = true;
    } else if (!kr->empty) {
      add_key(kr->first);
      add_key(kr->last);
    }
  }
  bool meets(const SstKeyRange& kr) const {
    if (kr.empty || !(any || all)) return false;
    return all || (compare_bytes(kr.last, lo) >= 0 && compare_bytes(kr.first, hi) <= 0);
  }
};

struct Source {
  std::filesystem::path path;
  std::optional<SstStream> stream;
  uint64_t entries = 0;
  uint8_t version = 0;
  std::optional<MemTable::Iterator> mem;
  Bytes key, value;
  bool valid = false;
  ByteSpan k() const { return mem ? mem->key() : ByteSpan(key); }
  ByteSpan v() const { return mem ? mem->value() : ByteSpan(value); }

  DbResult<void> advance() {
    if (mem) {
      if (valid) mem->next();
      valid = mem->valid();
      return {};
    }
    auto r = VESK_TRY(stream->next_pair());
    if (!r) {
      valid = false;
      if (version > 1 && stream->yielded() != entries) {
        return Err("compact ABORT (data-loss guard): " + io::quoted(path) + " streamed " +
                   std::to_string(stream->yielded()) + " of " + std::to_string(entries) + " entries — inputs kept");
      }
      return {};
    }
    key = std::move(r->first);
    value = std::move(r->second);
    valid = true;
    return {};
  }
};

}  // namespace

DbResult<void> Database::compact() {
  std::lock_guard lk(s_->compact_lock);
  return compact_inner();
}

bool Database::spawn_background_compact() {
  return spawn_background(s_->compacting, "vesk-db-compact", [](Database& db) {
    std::lock_guard lk(db.s_->compact_lock);
    (void)db.compact_inner();
    db.compact_seek_due();
  });
}

void Database::charge_wasted_read(const SstReader& table) const {
  if (!table.charge_wasted_read()) return;
  {
    std::lock_guard lk(s_->seek_mu);
    auto& due = s_->seek_due;
    if (std::find(due.begin(), due.end(), table.path()) != due.end()) return;
    due.push_back(table.path());
  }
  Database copy = *this;
  (void)copy.spawn_background(s_->compacting, "vesk-db-compact", [](Database& db) {
    std::lock_guard lk(db.s_->compact_lock);
    db.compact_seek_due();
  });
}

namespace {
// How many tables a level holds before it is merged down: 4, 16, 64, ...
uint64_t level_table_limit(int level) { return uint64_t(1) << (2 * (level + 1)); }

bool some_level_due(const std::vector<SstHandle>& all) {
  size_t count[7] = {};
  for (const auto& t : all) {
    if (t.level < 7) ++count[t.level];
  }
  for (int level = 0; level < 7; ++level) {
    if (count[level] > level_table_limit(level)) return true;
  }
  return false;
}
}  // namespace

void Database::compact_seek_due() {
  DbShared& s = *s_;
  for (;;) {
    {
      // A bulk load defers even the merges its writes are due; reads add none meanwhile
      // (the tables stay queued, and reads in vain ask again).
      std::shared_lock lk(s.mu);
      if (s.inner.defer_compaction) return;
    }
    std::filesystem::path path;
    {
      std::lock_guard lk(s.seek_mu);
      if (s.seek_due.empty()) return;
      path = s.seek_due.front();
      s.seek_due.erase(s.seek_due.begin());
    }
    uint64_t installs_before_listing;
    {
      std::shared_lock lk(s.mu);
      installs_before_listing = s.inner.level0_installs;
    }
    auto all = list_ssts_leveled(s.dir);
    if (!all.ok()) return;
    if (some_level_due(*all)) {
      // Writes come first: the levels they filled are merged before any table of a level
      // that merely costs reads.
      if (!compact_inner().ok()) return;
      {
        std::shared_lock lk(s.mu);
        installs_before_listing = s.inner.level0_installs;
      }
      all = list_ssts_leveled(s.dir);
      if (!all.ok()) return;
    }
    auto it = std::find_if(all->begin(), all->end(), [&](const SstHandle& t) { return t.path == path; });
    if (it == all->end() || it->level == 0 || it->level >= 7) continue;  // merged meanwhile
    const SstHandle table = *it;
    if (!compact_level(table.level, {table}, *all, installs_before_listing, true).ok()) return;
  }
}

DbResult<void> Database::compact_inner() {
  DbShared& s = *s_;
  for (int level = 0; level <= 6; ++level) {
    uint64_t installs_before_listing;
    {
      std::shared_lock lk(s.mu);
      installs_before_listing = s.inner.level0_installs;
    }
    auto all = VESK_TRY(list_ssts_leveled(s.dir));
    if (level == 0) run_test_hook(HookPoint::kCompactListedLevel0);
    std::vector<SstHandle> inputs;
    for (const auto& t : all) {
      if (t.level == level) inputs.push_back(t);
    }
    bool mem_nonempty;
    {
      std::shared_lock lk(s.mu);
      mem_nonempty = !s.inner.mem->empty();
    }
    const uint64_t threshold = level_table_limit(level);
    if (!(inputs.size() > threshold || (level == 0 && mem_nonempty))) continue;
    // Past the input size limit this level and every deeper one stay as they are.
    if (!VESK_TRY(compact_level(level, std::move(inputs), all, installs_before_listing, false))) return {};
  }
  return {};
}

DbResult<bool> Database::compact_level(int level, std::vector<SstHandle> inputs, const std::vector<SstHandle>& all,
                                       uint64_t installs_before_listing, bool one_table) {
  DbShared& s = *s_;
  {
    std::shared_ptr<MemTable> mem;
    // Whether a flush was writing a memtable at the capture. Only the fact is kept: holding
    // that memtable would keep it alive for the whole merge after its flush ended.
    bool imm_at_capture = false;
    uint64_t mem_snap = 0, seq_captured = 0, budget;
    {
      std::shared_lock lk(s.mu);
      if (level == 0) {
        mem = s.inner.mem;
        imm_at_capture = s.inner.imm != nullptr;
        mem_snap = s.inner.mem_seq;
        seq_captured = s.inner.seq;
      }
      budget = s.inner.compact_budget;
    }
    std::stable_sort(inputs.begin(), inputs.end(), [](const SstHandle& a, const SstHandle& b) { return a.seq < b.seq; });

    // The key span of this level's inputs (and of the memtable copy on level 0).
    KeySpan span;
    for (const auto& t : inputs) span.add(VESK_TRY(sst_cached(t.path))->key_range());
    uint64_t mem_entries = 0;
    if (level == 0) {
      MemTable::Iterator it(mem, mem_snap);
      Bytes last;
      for (it.seek_to_first(); it.valid(); it.next()) {
        if (mem_entries++ == 0) span.add_key(it.key());
        last.assign(it.key().begin(), it.key().end());
      }
      if (mem_entries) span.add_key(last);
    }
    // The next level's tables that meet that span join the merge as its oldest inputs,
    // so the next level keeps disjoint key ranges. A table that joins widens the span
    // (its keys end up in the outputs too), which can bring in a neighbour of an older,
    // overlapping layout. When some table there cannot be opened or its range read,
    // nothing joins: the outputs then overlap that level, ranked above it as newer data.
    if (one_table) {
      // The table leaves its level alone only if no other table there meets it: an older
      // one would then rank above its newer values.
      const SstKeyRange* own = VESK_TRY(sst_cached(inputs.front().path))->key_range();
      if (!own || own->empty) return true;
      for (const auto& t : all) {
        if (t.level != level || t.path == inputs.front().path) continue;
        auto r = sst_cached(t.path);
        if (!r.ok()) return true;
        const SstKeyRange* kr = (*r)->key_range();
        if (!kr || span.meets(*kr)) return true;
      }
    }
    std::vector<SstHandle> next;
    bool next_merged = false;
    {
      std::vector<std::pair<SstHandle, std::shared_ptr<SstReader>>> candidates;
      bool ranges_known = true;
      for (const auto& t : all) {
        if (t.level != level + 1) continue;
        auto r = sst_cached(t.path);
        if (!r.ok() || !(*r)->key_range()) {
          ranges_known = false;  // unreadable: it must not stop this level's compaction
          break;
        }
        candidates.emplace_back(t, std::move(r).value());
      }
      if (ranges_known) {
        next_merged = true;
        std::vector<bool> taken(candidates.size(), false);
        for (bool grew = true; grew;) {
          grew = false;
          for (size_t i = 0; i < candidates.size(); ++i) {
            const SstKeyRange* kr = candidates[i].second->key_range();
            if (taken[i] || !span.meets(*kr)) continue;
            taken[i] = true;
            grew = true;
            span.add(kr);
          }
        }
        for (size_t i = 0; i < candidates.size(); ++i) {
          if (taken[i]) next.push_back(candidates[i].first);
        }
        std::stable_sort(next.begin(), next.end(), [](const SstHandle& a, const SstHandle& b) { return a.seq < b.seq; });
      }
    }
    // A single table is merged down only into the tables below it; it would gain nothing
    // on its own one level deeper.
    if (one_table && (!next_merged || next.empty())) return true;
    inputs.insert(inputs.begin(), next.begin(), next.end());

    auto max_bytes = env_nonzero("VESK_DB_COMPACT_MAX_BYTES");
    uint64_t sum = 0;
    for (const auto& t : inputs) {
      struct stat st {};
      if (::stat(t.path.c_str(), &st) == 0) sum += uint64_t(st.st_size);
    }
    if (max_bytes && sum > *max_bytes) {
      db_log("[vesk-db] compact SKIP at L" + std::to_string(level) + ": " + std::to_string(sum) +
             " input bytes > VESK_DB_COMPACT_MAX_BYTES " + std::to_string(*max_bytes));
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!env_quiet()) {
      db_log("[vesk-db] compact L" + std::to_string(level) + "->L" + std::to_string(level + 1) + ": merging " +
             std::to_string(inputs.size()) + " tables (" + std::to_string(sum >> 20) + " MiB) ...");
    }
    // Tombstones may go when nothing older can be left below the outputs: no deeper
    // table, and the next level either merged wherever it meets the outputs or empty.
    bool drop_tombstones = true;
    for (const auto& t : all) {
      if (t.level > level + 1 || (t.level == level + 1 && !next_merged)) drop_tombstones = false;
    }

    std::vector<Source> sources;
    uint64_t total_entries = 0;
    for (const auto& t : inputs) {
      auto r = VESK_TRY(sst_cached(t.path));
      Source src;
      src.path = t.path;
      src.entries = r->entries();
      src.version = r->version();
      src.stream.emplace(VESK_TRY(r->stream()));
      total_entries += r->entries();
      sources.push_back(std::move(src));
    }
    if (level == 0) {
      Source src;
      src.mem.emplace(mem, mem_snap);
      src.mem->seek_to_first();
      total_entries += mem_entries;
      sources.push_back(std::move(src));
    }

    const uint64_t target = env_nonzero("VESK_DB_COMPACT_OUTPUT_BYTES").value_or(std::min(budget, kLevelTableBytes));
    uint64_t est = total_entries;
    if (sum > target) {
      est = uint64_t((unsigned __int128)total_entries * target / sum);
      unsigned __int128 five = (unsigned __int128)est * 5;
      uint64_t e5 = five > UINT64_MAX ? UINT64_MAX : uint64_t(five);
      est = e5 >> 2;
    }
    if (est < 16) est = 16;

    std::optional<FileSstWriter> writer;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> outputs;
    auto merge = [&]() -> DbResult<void> {
      std::vector<size_t> heap;
      auto before = [&](size_t a, size_t b) {
        int c = compare_bytes(sources[a].k(), sources[b].k());
        return c < 0 || (c == 0 && a > b);
      };
      auto sift_down = [&](size_t i) {
        for (;;) {
          size_t l = 2 * i + 1, r = l + 1, m = i;
          if (l < heap.size() && before(heap[l], heap[m])) m = l;
          if (r < heap.size() && before(heap[r], heap[m])) m = r;
          if (m == i) return;
          std::swap(heap[i], heap[m]);
          i = m;
        }
      };
      for (size_t i = 0; i < sources.size(); ++i) {
        VESK_TRY_VOID(sources[i].advance());
        if (sources[i].valid) heap.push_back(i);
      }
      for (size_t i = heap.size(); i-- > 0;) sift_down(i);
      auto pop_advance = [&]() -> DbResult<void> {
        size_t top = heap[0];
        VESK_TRY_VOID(sources[top].advance());
        if (sources[top].valid) {
          sift_down(0);
        } else {
          heap[0] = heap.back();
          heap.pop_back();
          if (!heap.empty()) sift_down(0);
        }
        return {};
      };
      Bytes k, v;
      uint64_t since_check = 0;
      while (!heap.empty()) {
        if (level == 0 && mem && ++since_check >= 4096) {
          since_check = 0;
          run_test_hook(HookPoint::kCompactMergeCheck);
          std::shared_ptr<MemTable> cur_mem, cur_imm;
          s.memtables(&cur_mem, &cur_imm);
          if (cur_mem != mem && cur_imm != mem) {
            // A flush has put the copied memtable into a level-0 table, which ranks above
            // these outputs and holds every entry the copy has (or a failed flush merged it
            // into the current memtable, which ranks above everything). Merging the rest of
            // it would add nothing a read can see, and holding it would keep a full
            // memtable alive next to the two the writers use.
            const size_t ms = sources.size() - 1;
            sources[ms].mem.reset();
            sources[ms].valid = false;
            heap.erase(std::remove(heap.begin(), heap.end(), ms), heap.end());
            for (size_t i = heap.size(); i-- > 0;) sift_down(i);
            mem.reset();
            if (heap.empty()) break;
          }
        }
        const Source& w = sources[heap[0]];
        k.assign(w.k().begin(), w.k().end());
        v.assign(w.v().begin(), w.v().end());
        VESK_TRY_VOID(pop_advance());
        while (!heap.empty() && compare_bytes(sources[heap[0]].k(), k) == 0) VESK_TRY_VOID(pop_advance());
        if (v.empty() && drop_tombstones) continue;
        if (!writer) {
          uint64_t number;
          {
            std::unique_lock lk(s.mu);
            number = ++s.inner.seq;
            s.inner.last_table_number = number;
          }
          auto w2 = FileSstWriter::create(s.dir / sst_file_name(uint8_t(level + 1), number), est);
          if (!w2.ok()) return Err(std::move(w2).error());
          writer.emplace(std::move(w2).value());
        }
        VESK_TRY_VOID(writer->add(k, v));
        if (writer->data_len() + writer->block_buffered() >= target) {
          auto fin = writer->finish();
          writer.reset();
          if (!fin.ok()) return Err(std::move(fin).error());
          outputs.push_back(std::move(fin).value());
        }
      }
      if (writer) {
        auto fin = writer->finish();
        writer.reset();
        if (!fin.ok()) return Err(std::move(fin).error());
        outputs.push_back(std::move(fin).value());
      }
      return {};
    };
    auto merged = merge();
    sources.clear();
    if (!merged.ok()) {
      if (writer) writer->abort();
      for (const auto& o : outputs) ::unlink(o.first.c_str());
      return Err(std::move(merged).error());
    }
    for (const auto& [tmp, fin] : outputs) {
      if (::rename(tmp.c_str(), fin.c_str()) != 0) return Err("compact rename " + fin.string() + ": " + os_error_text(errno));
    }
    io::fsync_dir(s.dir);
    invalidate_sst_paths();
    std::string delete_error;
    for (const auto& t : inputs) {
      s.cache.invalidate_sst(t.path);
      {
        std::unique_lock lk(s.readers_mu);
        s.readers.erase(t.path.string());
      }
      if (::unlink(t.path.c_str()) != 0 && errno != ENOENT) {
        // A leftover input would rank above newer data once that moves deeper: move it
        // out of the listing instead.
        auto aside = t.path;
        aside += ".obsolete";
        if (::rename(t.path.c_str(), aside.c_str()) != 0 && delete_error.empty()) {
          delete_error = "compact remove input " + t.path.string() + ": " + os_error_text(errno);
        }
      }
    }
    invalidate_sst_paths();
    if (level == 0) {
      std::unique_lock lk(s.mu);
      DbInner& in = s.inner;
      // Everything the merge copied is in the outputs; the memtable may go only when
      // nothing newer arrived (a write, a flush, an ingest) since the copy, and when no
      // level-0 table appeared after the listing: such a table ranks above the outputs,
      // and its older values would come back once the memtable stopped shadowing them.
      if (in.seq == seq_captured + outputs.size() && in.mem == mem && in.mem_seq == mem_snap && !in.imm &&
          !imm_at_capture && in.level0_installs == installs_before_listing) {
        // The log holds nothing the outputs lack; it is emptied with the memtable, or a
        // restart would replay entries older than tables installed later (an ingest).
        if (in.wal.valid() && ::ftruncate(in.wal.get(), 0) == 0) {
          (void)::lseek(in.wal.get(), 0, SEEK_SET);
          in.wal_len = 0;
          in.wal_bytes = 0;
          in.wal_holds_flushed = false;
          s.set_memtables(std::make_shared<MemTable>(), nullptr);
        }
      }
    }
    if (!delete_error.empty()) return Err(delete_error);
    if (!env_quiet()) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", secs < 0 ? 0.0 : secs);
      db_log("[vesk-db] compact L" + std::to_string(level) + "->L" + std::to_string(level + 1) + ": done in " + buf + "s");
    }
  }
  return true;
}

}  // namespace vesk_db
