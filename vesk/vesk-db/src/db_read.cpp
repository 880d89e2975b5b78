// Point reads, scans and the raw walk, with the reader cache and the cached table list.
#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "engine.hpp"
#include "keycmp.hpp"

namespace vesk_db {

namespace {
int compare_bytes(ByteSpan a, ByteSpan b) { return compare_keys(a, b); }
}  // namespace

DbResult<std::vector<std::filesystem::path>> Database::cached_sst_paths() const {
  uint64_t gen;
  {
    std::shared_lock lk(s_->paths_mu);
    if (s_->sst_paths) return *s_->sst_paths;
    gen = s_->paths_gen;
  }
  auto listed = VESK_TRY(list_ssts(s_->dir));
  std::unique_lock lk(s_->paths_mu);
  // A listing that raced with an invalidation is returned but not cached.
  if (s_->paths_gen == gen) s_->sst_paths = listed;
  return listed;
}

void Database::invalidate_sst_paths() const {
  std::unique_lock lk(s_->paths_mu);
  s_->sst_paths.reset();
  s_->tables.publish(nullptr);
  ++s_->paths_gen;
}

DbResult<std::shared_ptr<SstReader>> Database::sst_cached(const std::filesystem::path& path) const {
  const std::string key = path.string();
  {
    std::shared_lock lk(s_->readers_mu);
    auto it = s_->readers.find(key);
    if (it != s_->readers.end()) return it->second;
  }
  auto r = VESK_TRY(SstReader::open(path));
  std::unique_lock lk(s_->readers_mu);
  s_->readers[key] = r;
  return r;
}

size_t TableRun::find(ByteSpan key) const {
  size_t lo = 0, hi = tables.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (compare_bytes(tables[mid]->key_range()->last, key) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

namespace {

// The level in a table's name ("vesk_L<level>_..."); names without one count as level 0.
int level_of(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  if (name.size() < 8 || name.compare(0, 6, "vesk_L") != 0) return 0;
  int level = 0;
  for (size_t i = 6; i < name.size() && name[i] != '_'; ++i) {
    if (name[i] < '0' || name[i] > '9' || level > 255) return 0;
    level = level * 10 + (name[i] - '0');
  }
  return level;
}

// Adds one deeper level's readers (newest first) as runs, newest first: one sorted run
// when their key ranges are known and disjoint, else one run per table.
void add_level(std::vector<TableRun>& runs, std::vector<std::shared_ptr<SstReader>>& level, int level_no) {
  bool disjoint = level.size() > 1;
  std::vector<std::shared_ptr<SstReader>> sorted;
  for (const auto& r : level) {
    const SstKeyRange* kr = r->key_range();
    if (!kr) disjoint = false;
    else if (!kr->empty) sorted.push_back(r);  // a table without keys has nothing to give
  }
  if (disjoint) {
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return compare_bytes(a->key_range()->first, b->key_range()->first) < 0; });
    for (size_t i = 1; i < sorted.size() && disjoint; ++i) {
      disjoint = compare_bytes(sorted[i - 1]->key_range()->last, sorted[i]->key_range()->first) < 0;
    }
  }
  if (disjoint) {
    TableRun run;
    run.tables = std::move(sorted);
    run.sorted = true;
    run.level = level_no;
    runs.push_back(std::move(run));
  } else {
    for (const auto& r : level) runs.push_back(TableRun{{r}, false, level_no});
  }
  level.clear();
}

}  // namespace

DbResult<std::shared_ptr<const TableSet>> table_set(const Database& db, const DbShared& s, bool* vanished) {
  *vanished = false;
  uint64_t gen;
  {
    std::shared_lock lk(s.paths_mu);
    // Only a list built for the current generation is published (an invalidation clears it).
    if (auto t = s.tables.load()) return t;
    gen = s.paths_gen;
  }
  auto paths = VESK_TRY(db.cached_sst_paths());
  run_test_hook(HookPoint::kReadListedTables);
  auto set = std::make_shared<TableSet>();
  // Newest first: level 0 table by table, then each deeper level.
  std::vector<std::shared_ptr<SstReader>> level;  // one deeper level, newest first
  int level_no = -1;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const int l = level_of(*it);
    if (l != level_no && !level.empty()) add_level(set->newest_first, level, level_no);
    level_no = l;
    auto r = db.sst_cached(*it);
    if (!r.ok()) {
      if (starts_with_vanished(r.error())) {
        *vanished = true;
        continue;
      }
      return Err(std::move(r).error());
    }
    if (l == 0) {
      set->newest_first.push_back(TableRun{{std::move(r).value()}, false, 0});
    } else {
      level.push_back(std::move(r).value());
    }
  }
  if (!level.empty()) add_level(set->newest_first, level, level_no);
  if (!*vanished) {
    std::unique_lock lk(s.paths_mu);
    if (s.paths_gen == gen) s.tables.publish(set);
  }
  return std::shared_ptr<const TableSet>(std::move(set));
}

DbResult<std::optional<Bytes>> Database::get(ByteSpan key) const {
  Bytes value;
  if (!VESK_TRY(get_into(key, value))) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(value));
}

DbResult<bool> Database::get_into(ByteSpan key, Bytes& out, bool fill_cache) const {
  // Reads on many threads take no lock and write no shared memory: the memtables and the
  // table list are pinned, not copied, and only for as long as this read uses them.
  {
    const decltype(s_->mem_pub)::Pin pair(s_->mem_pub);
    run_test_hook(HookPoint::kReadPinnedMemtables);
    for (const MemTable* m : {pair->mem.get(), pair->imm.get()}) {
      if (!m) continue;
      if (auto v = m->get(key)) {
        if (v->empty()) return false;
        out = std::move(*v);
        return true;
      }
    }
  }
  const BloomProbe probe = BloomProbe::of(key);
  for (int pass = 0; pass < 8; ++pass) {
    SST_VANISHED_RACE = false;
    bool vanished = false;
    const decltype(s_->tables)::Pin pinned(s_->tables);
    std::shared_ptr<const TableSet> built;  // when none was published: listed by this read
    const TableSet* set = pinned.get();
    if (set) {
      run_test_hook(HookPoint::kReadPinnedTables);
    } else {
      built = VESK_TRY(table_set(*this, *s_, &vanished));
      set = built.get();
    }
    if (vanished && pass < 7) {
      // A listed table was deleted by a compaction: its keys moved to outputs that this
      // list may not show, so an older table must not answer in their place. List again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      invalidate_sst_paths();
      continue;
    }
    // The first table of level 1 or deeper that could have held the key but did not: a
    // deeper answer makes it a search in vain.
    const SstReader* searched = nullptr;
    int searched_level = 0;
    for (const auto& run : set->newest_first) {
      // Outside a table's key range the table cannot hold the key: no bloom probe needed.
      const SstReader* reader;
      if (run.sorted) {
        const size_t i = run.find(key);
        if (i == run.tables.size()) continue;
        reader = run.tables[i].get();
        if (compare_bytes(key, reader->key_range()->first) < 0) continue;
      } else {
        reader = run.tables.front().get();
        if (const SstKeyRange* kr = reader->key_range()) {
          if (kr->empty || compare_bytes(key, kr->first) < 0 || compare_bytes(key, kr->last) > 0) continue;
        }
      }
      if (reader->may_contain(probe)) {
        if (VESK_TRY(reader->lookup_into(key, &s_->cache, out, fill_cache))) {
          if (searched && run.level > searched_level) charge_wasted_read(*searched);
          return !out.empty();
        }
      }
      if (!searched && run.level > 0) {
        searched = reader;
        searched_level = run.level;
      }
    }
    if (pass == 0 && SST_VANISHED_RACE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      invalidate_sst_paths();
      continue;
    }
    break;
  }
  return false;
}

// ---- scans -----------------------------------------------------------------------

struct DbIterator::Impl {
  struct Source {
    std::optional<MemTable::Iterator> mem;
    std::optional<SstStream> stream;
    std::shared_ptr<SstReader> table;  // for the path in log lines
    bool valid = false;
    // A table not opened yet: its smallest key stands in as the heap key (a lower bound of
    // its first pair), and it is opened only once it reaches the top of the heap.
    std::shared_ptr<SstReader> pending;
    ByteSpan lower;  // inside the pending reader's key range
    // A sorted run (one level of disjoint tables) is one source: when a table ends, the
    // next one waits unopened in its place.
    const TableRun* run = nullptr;
    size_t run_next = 0;
    // A table source's pair points into its stream's current block: no copy per step.
    ByteSpan k() const { return pending ? lower : mem ? mem->key() : stream->key(); }
    ByteSpan v() const { return mem ? mem->value() : stream->value(); }
    void next_table() {
      stream.reset();
      valid = false;
      if (!run || run_next >= run->tables.size()) return;
      pending = run->tables[run_next++];
      table = pending;
      lower = pending->key_range()->first;
      valid = true;
    }
    void advance() {
      if (mem) {
        mem->next();
        valid = mem->valid();
        return;
      }
      auto r = stream->step();
      if (!r.ok()) {
        db_log("[vesk-db] pairs() stream error on " + table->path().string() + ": " + r.error());
        next_table();
        return;
      }
      if (!*r) {
        next_table();
        return;
      }
      valid = true;
    }
  };
  std::vector<Source> sources;  // oldest first: a higher index is newer
  std::vector<size_t> heap;     // indices of valid sources, min key first, newest first on ties
  Bytes start;
  cache::BlockCache* cache = nullptr;
  std::shared_ptr<const TableSet> tables;  // keeps the runs of the sources alive

  // Opens a table source and moves it to its first pair at or after start (or, in a run,
  // to the next table when this one has none).
  void open_table(Source& s) {
    auto r = std::move(s.pending);
    s.pending.reset();
    s.valid = false;
    auto st = start.empty() ? r->stream() : r->stream_from(start, cache);
    if (!st.ok()) {
      db_log("[vesk-db] pairs() stream open error on " + s.table->path().string() + ": " + st.error());
      s.next_table();
      return;
    }
    s.stream.emplace(std::move(st).value());
    s.advance();
    while (s.valid && !s.pending && compare_bytes(s.k(), start) < 0) s.advance();
  }
  // Opens pending tables while one is on top, so the top holds a real pair.
  void settle_top() {
    while (!heap.empty() && sources[heap[0]].pending) {
      size_t s = heap[0];
      open_table(sources[s]);
      if (!sources[s].valid) {
        heap[0] = heap.back();
        heap.pop_back();
      }
      if (!heap.empty()) sift_down(0);
    }
  }

  bool before(size_t a, size_t b) const {  // a comes out of the heap before b
    int c = compare_bytes(sources[a].k(), sources[b].k());
    return c < 0 || (c == 0 && a > b);
  }
  void sift_down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap.size() && before(heap[l], heap[m])) m = l;
      if (r < heap.size() && before(heap[r], heap[m])) m = r;
      if (m == i) return;
      std::swap(heap[i], heap[m]);
      i = m;
    }
  }
  void sift_up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!before(heap[i], heap[p])) return;
      std::swap(heap[i], heap[p]);
      i = p;
    }
  }
  void push(size_t s) {
    heap.push_back(s);
    sift_up(heap.size() - 1);
  }
  void pop_advance() {  // advance the top source and restore the heap
    size_t s = heap[0];
    sources[s].advance();
    if (sources[s].valid) {
      sift_down(0);
    } else {
      heap[0] = heap.back();
      heap.pop_back();
      if (!heap.empty()) sift_down(0);
    }
  }
  void init() {
    for (size_t i = 0; i < sources.size(); ++i) {
      auto& s = sources[i];
      if (s.mem) {
        s.valid = s.mem->valid();
      } else if (s.pending) {
        s.valid = true;
      } else {
        s.advance();
        while (s.valid && !s.pending && compare_bytes(s.k(), start) < 0) s.advance();
      }
      if (s.valid) push(i);
    }
  }
  std::optional<std::pair<Bytes, Bytes>> next() {
    Bytes k, v;
    if (!next_into(k, v)) return std::nullopt;
    return std::make_pair(std::move(k), std::move(v));
  }
  bool next_into(Bytes& k, Bytes& v) {
    for (;;) {
      settle_top();
      if (heap.empty()) break;
      size_t top = heap[0];
      k.assign(sources[top].k().begin(), sources[top].k().end());
      v.assign(sources[top].v().begin(), sources[top].v().end());
      pop_advance();
      for (;;) {
        settle_top();
        if (heap.empty() || compare_bytes(sources[heap[0]].k(), k) != 0) break;
        pop_advance();
      }
      if (v.empty()) continue;
      return true;
    }
    return false;
  }
};

DbIterator::DbIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DbIterator::DbIterator(DbIterator&&) noexcept = default;
DbIterator& DbIterator::operator=(DbIterator&&) noexcept = default;
DbIterator::~DbIterator() = default;
std::optional<std::pair<Bytes, Bytes>> DbIterator::next() { return impl_ ? impl_->next() : std::nullopt; }
bool DbIterator::next_into(Bytes& key, Bytes& value) { return impl_ && impl_->next_into(key, value); }

DbIterator Database::iter() const { return iter_from({}); }

DbIterator Database::iter_from(ByteSpan start) const {
  // Memtables first, then tables: a flush or compaction finishing in between can only
  // make data appear twice, never vanish.
  std::shared_ptr<MemTable> mem, imm;
  s_->memtables(&mem, &imm);
  const uint64_t snap = s_->published_seq.load(std::memory_order_acquire);
  auto impl = std::make_unique<DbIterator::Impl>();
  impl->start.assign(start.begin(), start.end());
  impl->cache = &s_->cache;
  // A table deleted by a compaction between listing and opening: list again, since its
  // keys moved to the compaction's outputs.
  // The newest table of level 1 or deeper that holds start within its range, and the
  // deepest such level: when they differ, the seek decoded a block in both.
  const SstReader* covering = nullptr;
  int covering_level = 0, deepest_covering = 0;
  auto note_covering = [&](const SstReader* r, int level) {
    if (level == 0) return;
    if (!covering) deepest_covering = level;
    covering = r;
    covering_level = level;
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    impl->sources.clear();
    covering = nullptr;
    bool vanished = false;
    auto set = table_set(*this, *s_, &vanished);
    if (set.ok()) {
      impl->tables = std::move(set).value();
    } else if (auto paths = cached_sst_paths(); paths.ok()) {
      // Some table cannot be opened: scans leave it out.
      auto own = std::make_shared<TableSet>();
      for (auto p = paths->rbegin(); p != paths->rend(); ++p) {
        auto r = sst_cached(*p);
        if (r.ok()) own->newest_first.push_back(TableRun{{std::move(r).value()}, false});
        else if (starts_with_vanished(r.error())) vanished = true;
      }
      impl->tables = std::move(own);
    } else {
      impl->tables = std::make_shared<TableSet>();
    }
    const auto& runs = impl->tables->newest_first;
    impl->sources.reserve(runs.size() + 2);
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {  // oldest first
      if (run->sorted) {
        // One source for the whole level, starting at the table that can hold start.
        const size_t i = run->find(start);
        if (i == run->tables.size()) continue;
        DbIterator::Impl::Source src;
        src.run = &*run;
        src.run_next = i + 1;
        src.pending = run->tables[i];
        src.table = src.pending;
        const ByteSpan first = src.pending->key_range()->first;
        src.lower = compare_bytes(first, start) >= 0 ? first : ByteSpan(impl->start);
        if (compare_bytes(first, start) <= 0) note_covering(src.pending.get(), run->level);
        impl->sources.push_back(std::move(src));
        continue;
      }
      const auto& r = run->tables.front();
      if (const SstKeyRange* kr = r->key_range()) {
        // A table wholly below start has nothing to give; one wholly at or above start
        // waits unopened until the merge reaches its smallest key.
        if (kr->empty || compare_bytes(kr->last, start) < 0) continue;
        if (compare_bytes(kr->first, start) >= 0) {
          DbIterator::Impl::Source src;
          src.pending = r;
          src.lower = kr->first;
          src.table = r;
          impl->sources.push_back(std::move(src));
          continue;
        }
      }
      auto st = start.empty() ? r->stream() : r->stream_from(start, &s_->cache);
      if (!st.ok()) {
        db_log("[vesk-db] pairs() stream open error on " + r->path().string() + ": " + st.error());
        continue;
      }
      if (!start.empty() && r->key_range()) note_covering(r.get(), run->level);
      DbIterator::Impl::Source src;
      src.stream.emplace(std::move(st).value());
      src.table = r;
      impl->sources.push_back(std::move(src));
    }
    if (!vanished) break;
    invalidate_sst_paths();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (covering && covering_level < deepest_covering) charge_wasted_read(*covering);
  for (const auto& m : {imm, mem}) {
    if (!m) continue;
    DbIterator::Impl::Source src;
    src.mem.emplace(m, snap);
    if (start.empty()) src.mem->seek_to_first(); else src.mem->seek(start);
    impl->sources.push_back(std::move(src));
  }
  impl->init();
  return DbIterator(std::move(impl));
}

namespace {

// Walks one listed table pair by pair in place; counts as the raw walk counts them.
struct TableWalk {
  bool read = false, vanished = false;
  uint64_t pairs = 0;
  std::optional<std::string> error;
};

template <class Visit>
TableWalk walk_table(const std::filesystem::path& p, const Visit& visit) {
  TableWalk w;
  auto r = SstReader::open(p);
  if (!r.ok()) {
    if (starts_with_vanished(r.error())) w.vanished = true;
    else w.error = std::move(r).error();
    return w;
  }
  auto st = (*r)->stream();
  if (!st.ok()) {
    w.error = std::move(st).error();
    return w;
  }
  // Each pair is shown in place in the stream's current block: no copy per pair.
  for (;;) {
    auto more = st->step();
    if (!more.ok()) {
      w.error = std::move(more).error();
      return w;
    }
    if (!*more) break;
    ++w.pairs;
    if (!visit(st->key(), st->value())) break;
  }
  w.read = true;
  return w;
}

// The memtables are taken under the engine's lock and read at that moment's sequence
// number; their nodes stay put while we hold them, so they are walked in place. While a
// flush runs there are two, the one being written out and then the live one, each in key
// order: the visitor's false ends the one it is in, never the newer one after it.
template <class Visit>
uint64_t walk_memtables(DbShared& s, const Visit& visit) {
  uint64_t pairs = 0;
  std::shared_ptr<MemTable> mem, imm;
  s.memtables(&mem, &imm);
  const uint64_t snap = s.published_seq.load(std::memory_order_acquire);
  for (const auto& m : {imm, mem}) {
    if (!m) continue;
    MemTable::Iterator it(m, snap);
    for (it.seek_to_first(); it.valid(); it.next()) {
      ++pairs;
      if (!visit(it.key(), it.value())) break;
    }
  }
  return pairs;
}

}  // namespace

DbResult<RawWalkCounts> Database::for_each_raw(const RawVisitor& visitor) const {
  RawWalkCounts c;
  auto paths = VESK_TRY(cached_sst_paths());
  run_test_hook(HookPoint::kRawWalkListedTables);
  for (const auto& p : paths) {
    auto w = walk_table(p, visitor);
    if (w.error) return Err(std::move(*w.error));
    c.pairs_visited += w.pairs;
    c.tables_vanished += w.vanished;
    c.tables_read += w.read;
  }
  c.pairs_visited += walk_memtables(*s_, visitor);
  return c;
}

DbResult<RawWalkCounts> Database::for_each_raw_sources(const std::function<void(size_t sources)>& on_sources,
                                                       const SourceVisitor& visitor, const Runner& run) const {
  auto paths = VESK_TRY(cached_sst_paths());
  run_test_hook(HookPoint::kRawWalkListedTables);
  const size_t n = paths.size();
  if (on_sources) on_sources(n + 1);
  std::vector<TableWalk> walks(n);
  if (n > 0) {
    run(n, [&](size_t i) {
      walks[i] = walk_table(paths[i], [&](ByteSpan k, ByteSpan v) { return visitor(i, k, v); });
    });
  }
  RawWalkCounts c;
  for (auto& w : walks) {
    if (w.error) return Err(std::move(*w.error));  // the first failing table in walk order
    c.pairs_visited += w.pairs;
    c.tables_vanished += w.vanished;
    c.tables_read += w.read;
  }
  c.pairs_visited += walk_memtables(*s_, [&](ByteSpan k, ByteSpan v) { return visitor(n, k, v); });
  return c;
}

}  // namespace vesk_db
