// Full and tail replay of chain.log with decoding ahead of the caller (see chain_log_replay.hpp).
#include "chain_log_replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "ormek_record/record.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_chain_log::chain_log {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::optional<uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

// Counts whole frames from `pos` to the end of the file.
uint64_t frames_after(int fd, uint64_t pos) {
  const uint64_t size = file_size(fd).value_or(0);
  uint64_t n = 0;
  uint8_t lb[4];
  while (pos + 4 <= size) {
    if (::pread(fd, lb, 4, off_t(pos)) != 4) break;
    const uint64_t len = le32(lb);
    if (pos + 4 + len > size) break;
    pos += 4 + len;
    ++n;
  }
  return n;
}

// Reads up to n bytes at `at`; fewer only at the end of the file or on an error.
size_t pread_full(int fd, uint8_t* out, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

// What a worker made of one record.
struct Decoded {
  std::optional<uint64_t> skipped_height;  // probed below `from`: not decoded
  std::optional<Block> block;              // none (and not skipped): undecodable
  std::unique_ptr<block::BlockNote> note;  // what the replay's prepare made of `block`
  std::exception_ptr error;                // thrown by decoding or preparing it
};

// A growable byte buffer that is never zero-filled: every chunk is read over at once.
class RawBuf {
 public:
  uint8_t* data() noexcept { return p_.get(); }
  const uint8_t* data() const noexcept { return p_.get(); }
  size_t size() const noexcept { return size_; }
  // Makes room for n bytes, keeping the first size() (n >= size()).
  void grow(size_t n) {
    if (n > cap_) {
      auto q = std::make_unique_for_overwrite<uint8_t[]>(n);
      if (size_ > 0) std::memcpy(q.get(), p_.get(), size_);
      p_ = std::move(q);
      cap_ = n;
    }
    size_ = n;
  }
  void shrink(size_t n) noexcept { size_ = std::min(size_, n); }
  void assign(const uint8_t* src, size_t n) {
    size_ = 0;
    grow(n);
    if (n > 0) std::memcpy(p_.get(), src, n);
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, size_ = 0;
};

// Whole frames read in one go; the worker that takes it fills `out`, the caller reads it
// once `ready`. Records are claimed one at a time, so the caller can decode the rest of a
// chunk it waits for while its worker is busy or off a core, and a record its worker still
// holds then is decoded again by the caller into `redone` instead of waited for. A chunk is
// used again once the caller is done with it: the worker that took it destroys its blocks
// (so memory goes back where most of it came from, off the caller).
struct Chunk {
  uint64_t start = 0;  // file offset of data[0]
  RawBuf data;
  std::vector<std::pair<size_t, uint32_t>> frames;  // (offset of the length in data, record length)
  std::vector<Decoded> out;                         // sized when submitted
  std::unique_ptr<std::atomic<bool>[]> done;        // per record: its `out` entry is written
  size_t done_room = 0;
  std::vector<std::pair<size_t, Decoded>> redone;   // by index, ascending; the caller's only
  std::atomic<size_t> claimed{0};                   // the next record to decode
  size_t decoded = 0;                               // records done; guarded by the pool's mutex
  std::exception_ptr error;                         // guarded by the pool's mutex
  unsigned worker = 0;  // the worker that took it (or the caller); guarded by the pool's mutex
  bool ready = false;   // guarded by the pool's mutex
};

using RecordHook = std::function<void(bool, size_t, size_t)>;
using BlockHook = std::function<std::unique_ptr<block::BlockNote>(const Block&)>;

// Decodes record i of `c` into `into` (a pure function of the chunk's bytes); an exception
// is kept in `into.error`.
void decode_one(const Chunk& c, size_t i, Decoded& into, uint64_t from, const BlockHook& prepare) {
  try {
    const size_t at = c.frames[i].first + 4;
    const size_t held = std::min<size_t>(c.frames[i].second, c.data.size() - at);
    const ByteSpan rec(c.data.data() + at, held);
    if (from != 0) {
      auto h = ormek_record::probe_height(rec.first(std::min<size_t>(rec.size(), kProbeBytes)));
      if (h && *h < from) {
        into.skipped_height = h;
        return;
      }
    }
    // Only the head of a record longer than any block takes was read: it cannot decode.
    if (held < c.frames[i].second) return;
    into.block = decode_record(rec);
    if (prepare && into.block) into.note = prepare(*into.block);
  } catch (...) {
    into.error = std::current_exception();
  }
}

// Decodes the records of `c` nobody has claimed yet; returns how many it did. An exception
// from decoding is kept in `error` (the first one) and counts its record as done.
size_t decode_claimed(Chunk& c, uint64_t from, std::exception_ptr& error, const RecordHook& hook, bool helping,
                      const BlockHook& prepare) {
  size_t done = 0;
  for (;;) {
    const size_t i = c.claimed.fetch_add(1, std::memory_order_relaxed);
    if (i >= c.frames.size()) return done;
    ++done;
    if (hook) hook(helping, i, c.frames.size());
    decode_one(c, i, c.out[i], from, prepare);
    if (c.out[i].error && !error) error = c.out[i].error;
    c.done[i].store(true, std::memory_order_release);
  }
}

// Cuts chain.log into chunks of whole frames. Ends at the end of the file, at a torn last
// frame (a length running past the end) and on a read error, as the single-record reader
// did; a frame larger than the chunk size gets a chunk of its own. A frame whose length
// passes kMaxDecodedBody (no road writes a record that long: a damaged length) gets a
// chunk holding only its length and probe bytes, so a bad length costs no allocation of
// up to 4 GiB; its record then reads as undecodable, or as skipped by its probed height.
class ChunkSource {
 public:
  ChunkSource(int fd, uint64_t begin, size_t chunk, uint64_t size)
      : fd_(fd), pos_(begin), chunk_(std::max<size_t>(chunk, 4)), size_(size) {}

  bool next(Chunk& c) {
    c.start = pos_;
    c.data.assign(carry_.data(), carry_.size());
    carry_.clear();
    c.frames.clear();
    size_t want = chunk_;
    for (;;) {
      fill(c.data, want);
      size_t p = 0;
      while (p + 4 <= c.data.size()) {
        const uint32_t len = le32(c.data.data() + p);
        if (c.data.size() - p - 4 < len) break;
        c.frames.emplace_back(p, len);
        p += 4 + size_t(len);
      }
      if (!c.frames.empty()) {
        carry_.assign(c.data.data() + p, c.data.data() + c.data.size());
        c.data.shrink(p);
        pos_ += p;
        return true;
      }
      // No whole frame: a record larger than what was read, or the end of the log.
      if (c.data.size() < 4) return false;
      const uint64_t need = 4 + uint64_t(le32(c.data.data()));
      if (need <= want || need > available(pos_)) return false;
      if (need - 4 > kMaxDecodedBody) return head_only(c, need);
      want = size_t(need);
    }
  }

 private:
  // The frame of `need` bytes at pos_ as a chunk of its length and probe bytes alone.
  bool head_only(Chunk& c, uint64_t need) {
    const size_t head = 4 + size_t(std::min<uint64_t>(need - 4, kProbeBytes));
    fill(c.data, head);
    c.data.shrink(head);
    c.frames.emplace_back(0, uint32_t(need - 4));
    carry_.clear();
    pos_ += need;
    return true;
  }
  uint64_t available(uint64_t at) {
    if (size_ < at + chunk_) size_ = std::max(size_, file_size(fd_).value_or(0));  // the log may have grown
    return size_ > at ? size_ - at : 0;
  }
  void fill(RawBuf& data, size_t want) {
    const size_t have = data.size();
    if (want <= have) return;
    const size_t n = size_t(std::min<uint64_t>(want - have, available(pos_ + have)));
    if (n == 0) return;
    data.grow(have + n);
    data.shrink(have + pread_full(fd_, data.data() + have, n, pos_ + have));
  }

  int fd_;
  uint64_t pos_;  // file offset of carry_[0]
  size_t chunk_;
  uint64_t size_;
  Bytes carry_;  // the start of a frame the last chunk could not hold whole
};

// Decoding threads. submit() hands a chunk over (decodes it at once without workers),
// wait() returns when each of its records is done (in `out`, or in `redone` for one the
// caller did again), release() gives a chunk the caller is done with back
// for reuse (its blocks destroyed by the worker that decoded them), acquire() returns a
// chunk to fill: a released one, or a new one while fewer than `limit` exist.
// Destruction drops queued work and joins; the chunks live until the pool is gone.
class DecodePool {
 public:
  DecodePool(unsigned workers, uint64_t from, size_t limit, const std::function<void()>& start, RecordHook hook,
             BlockHook prepare)
      : from_(from), limit_(std::max<size_t>(limit, 1)), hook_(std::move(hook)), prepare_(std::move(prepare)), wake_(std::make_unique<std::condition_variable[]>(workers)) {
    spent_.resize(workers);
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i, &start] {
          if (start) start();
          run(i);
        });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked (or none: decoding then happens in submit)
      }
    }
  }
  ~DecodePool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    for (size_t i = 0; i < threads_.size(); ++i) wake_[i].notify_one();
    for (auto& t : threads_) t.join();
  }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  bool threaded() const noexcept { return !threads_.empty(); }

  Chunk* acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    if (free_.empty() && all_.size() >= limit_ && threaded())
      free_cv_.wait(lock, [&] { return !free_.empty(); });
    if (!free_.empty()) {
      Chunk* c = free_.back();
      free_.pop_back();
      return c;
    }
    all_.push_back(std::make_unique<Chunk>());
    return all_.back().get();
  }
  void submit(Chunk* c) {
    c->ready = false;
    c->error = nullptr;
    c->decoded = 0;
    c->claimed.store(0, std::memory_order_relaxed);
    c->out.clear();  // already empty when the chunk was released
    c->out.resize(c->frames.size());
    if (c->done_room < c->frames.size()) {
      c->done = std::make_unique<std::atomic<bool>[]>(c->frames.size());
      c->done_room = c->frames.size();
    }
    for (size_t i = 0; i < c->frames.size(); ++i) c->done[i].store(false, std::memory_order_relaxed);
    if (threads_.empty()) {
      decode_claimed(*c, from_, c->error, hook_, false, prepare_);
      c->ready = true;
      return;
    }
    unsigned idle = kNone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(c);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
      }
    }
    if (idle != kNone) wake_[idle].notify_one();
  }
  // The caller decodes the chunk it waits for itself when no worker has taken it yet
  // (the workers are busy or off a core): it is the oldest queued, so the first. When a
  // worker has it, the caller decodes the records the worker has not reached yet, and then
  // the ones the worker is still on once more, into `redone`: a worker off its core holds
  // a record for milliseconds, its decode costs the caller a fraction of that. The
  // worker's own result goes with the chunk's other blocks when the chunk is spent.
  void wait(Chunk& c) {
    if (threads_.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (c.ready) return;
    if (!queue_.empty() && queue_.front() == &c) {
      queue_.pop_front();
      c.worker = kCaller;
      lock.unlock();
      decode_claimed(c, from_, c.error, hook_, false, prepare_);  // nobody else can reach it now
      c.ready = true;
      return;
    }
    lock.unlock();
    std::exception_ptr error;
    const size_t done = decode_claimed(c, from_, error, hook_, true, prepare_);
    lock.lock();
    if (finish(c, done, error)) return;
    lock.unlock();
    for (size_t i = 0; i < c.frames.size(); ++i) {
      if (c.done[i].load(std::memory_order_acquire)) continue;
      if (hook_) hook_(true, i, c.frames.size());
      c.redone.emplace_back(i, Decoded{});
      decode_one(c, i, c.redone.back().second, from_, prepare_);
    }
  }
  void release(Chunk* c) {
    c->redone.clear();
    if (threads_.empty() || c->worker == kCaller) {
      c->out.clear();
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(c);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      spent_[c->worker].push_back(c);
    }
    wake_[c->worker].notify_one();  // only the worker it is for
  }

 private:
  void run(unsigned me) {
    for (;;) {
      Chunk* c;
      bool spent;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_ && queue_.empty() && spent_[me].empty()) {
          // Listed as idle while it sleeps, so that new work wakes one sleeper and
          // nobody else; whoever wakes it has taken it off the list.
          if (std::find(idle_.begin(), idle_.end(), me) == idle_.end()) idle_.push_back(me);
          wake_[me].wait(lock);
        }
        if (auto it = std::find(idle_.begin(), idle_.end(), me); it != idle_.end()) idle_.erase(it);
        if (stop_) return;
        spent = !spent_[me].empty();
        if (spent) {
          c = spent_[me].back();
          spent_[me].pop_back();
        } else {
          c = queue_.front();
          queue_.pop_front();
          c->worker = me;
        }
      }
      if (spent) {
        c->out.clear();
        {
          std::lock_guard<std::mutex> lock(mu_);
          free_.push_back(c);
        }
        free_cv_.notify_one();
        continue;
      }
      std::exception_ptr error;
      const size_t done = decode_claimed(*c, from_, error, hook_, false, prepare_);
      // With nothing decoded here, the caller decoded the rest and may have reused the
      // chunk already: it is not touched again.
      if (done == 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      finish(*c, done, error);
    }
  }

  // Counts `done` more records of `c` decoded (mu_ held); true when that made it ready.
  static bool finish(Chunk& c, size_t done, const std::exception_ptr& error) {
    if (error && !c.error) c.error = error;
    c.decoded += done;
    if (c.decoded < c.frames.size()) return false;
    c.ready = true;
    return true;
  }

  static constexpr unsigned kCaller = ~0u;  // Chunk::worker of a chunk the caller decoded
  static constexpr unsigned kNone = ~0u;

  const uint64_t from_;
  const size_t limit_;
  const RecordHook hook_;
  const BlockHook prepare_;
  std::mutex mu_;
  std::condition_variable free_cv_;
  std::unique_ptr<std::condition_variable[]> wake_;  // one per worker: each wakes only for its own reason
  std::vector<unsigned> idle_;                        // workers asleep with nothing to do
  std::deque<Chunk*> queue_;
  std::vector<std::vector<Chunk*>> spent_;  // per worker: chunks whose blocks it destroys
  std::vector<Chunk*> free_;
  std::vector<std::unique_ptr<Chunk>> all_;  // declared after the queues: outlives no thread
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string Damage::text() const {
  return "chain.log record #" + std::to_string(record) + " at offset " + std::to_string(offset) +
         " does not decode (last good height " + (last_good_height ? std::to_string(*last_good_height) : "none") + ", " +
         std::to_string(records_after) +
         " records after it) \xE2\x80\x94 replay stopped here so nothing is appended behind damage; set chain.log "
         "aside and re-sync";
}

namespace detail {

ReplayWalk replay_walk(int fd, uint64_t begin, uint64_t from, bool collect_entries, const ReplayShape& shape,
                       const std::function<void(Block&&)>& callback, const block::ReplayAhead& ahead) {
  ReplayWalk w;
  const uint64_t size = file_size(fd).value_or(0);
  unsigned workers = shape.workers ? shape.workers : std::max(1u, std::min(std::thread::hardware_concurrency(), 64u));
  if (size <= begin || size - begin < shape.inline_below) workers = 0;
  ChunkSource source(fd, begin, shape.chunk_bytes, size);
  const size_t window = workers > 0 ? (shape.window ? shape.window : 8 * size_t(workers)) : 1;
  // Twice the window: released chunks wait for their worker before they can be filled.
  DecodePool pool(workers, from, 2 * window, shape.worker_start, shape.before_record, ahead.prepare);
  std::deque<Chunk*> pending;
  std::optional<uint64_t> last_good;
  bool more = true;
  for (;;) {
    while (more && pending.size() < (pool.threaded() ? window : 1)) {
      Chunk* c = pool.acquire();
      if (!source.next(*c)) {
        pool.release(c);
        more = false;
        break;
      }
      pool.submit(c);
      pending.push_back(c);
    }
    if (pending.empty()) return w;
    Chunk* const c = pending.front();
    pending.pop_front();
    pool.wait(*c);
    // Given back however this chunk is left (an exception from the callback included).
    struct Release {
      DecodePool& pool;
      Chunk* c;
      ~Release() { pool.release(c); }
    } release{pool, c};
    // Every record is done now, by its worker (its flag seen set), by the caller, or again
    // by the caller into `redone`.
    auto decoded = [c, r = size_t{0}](size_t i) mutable -> Decoded& {
      if (r < c->redone.size() && c->redone[r].first == i) return c->redone[r++].second;
      return c->out[i];
    };
    for (size_t i = 0, r = 0; i < c->frames.size(); ++i) {
      const bool again = r < c->redone.size() && c->redone[r].first == i;
      const Decoded& d = again ? c->redone[r++].second : c->out[i];
      if (d.error) std::rethrow_exception(d.error);
    }
    for (size_t i = 0; i < c->frames.size(); ++i, ++w.records) {
      const uint64_t at = c->start + c->frames[i].first;
      Decoded& d = decoded(i);
      if (d.skipped_height) {
        if (collect_entries && w.records % kIdxEvery == 0) w.entries.emplace_back(*d.skipped_height, at);
        last_good = d.skipped_height;
        continue;
      }
      if (!d.block) {
        w.damage = Damage{w.records, at, last_good, frames_after(fd, at + 4 + c->frames[i].second)};
        return w;
      }
      const uint64_t height = d.block->height();
      if (collect_entries && w.records % kIdxEvery == 0) w.entries.emplace_back(height, at);
      last_good = height;
      if (height < from) continue;
      if (ahead.handing) {
        // Taken back however the callback ends: the note must not outlive its turn.
        struct Handed {
          const block::ReplayAhead& ahead;
          ~Handed() { ahead.handing(nullptr, nullptr); }
        };
        ahead.handing(&*d.block, d.note.get());
        Handed handed{ahead};
        callback(std::move(*d.block));
      } else {
        callback(std::move(*d.block));
      }
      ++w.calls;
    }
  }
}

}  // namespace detail

vesk_core::Result<uint64_t, IoError> ChainLog::replay(const fs::path& dir, const std::function<void(Block&&)>& action,
                                                     const block::ReplayAhead& prepare) {
  const fs::path path = dir / kLogName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return uint64_t{0};
  ReadFile log(path);
  if (!log.ok()) return vesk_core::Err(IoError{"open " + path.string() + ": " + std::strerror(errno), errno});
  auto w = detail::replay_walk(log.fd(), 0, 0, false, detail::ReplayShape{}, action, prepare);
  if (w.damage) return vesk_core::Err(IoError{w.damage->text(), EINVAL});
  return w.calls;
}

vesk_core::Result<uint64_t, std::string> ChainLog::replay_from(const fs::path& dir, uint64_t from,
                                                               const std::function<void(Block&&)>& callback,
                                                               const block::ReplayAhead& prepare) {
  const fs::path path = dir / kLogName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return uint64_t{0};
  const std::optional<uint64_t> start = idx_seek_offset(dir, from, path);
  ReadFile log(path);
  if (!log.ok()) return vesk_core::Err("open chain.log: " + std::string(std::strerror(errno)));
  const uint64_t begin = start.value_or(0);
  if (begin > 0 && !log.size()) return vesk_core::Err("seek chain.log: " + std::string(std::strerror(errno)));
  const bool rebuild = !start.has_value();
  auto w = detail::replay_walk(log.fd(), begin, from, rebuild, detail::ReplayShape{}, callback, prepare);
  if (rebuild) {
    Bytes idx(kIdxMagic, kIdxMagic + 8);
    for (auto [h, o] : w.entries)
      for (uint64_t v : {h, o})
        for (int i = 0; i < 8; ++i) idx.push_back(uint8_t(v >> (8 * i)));
    // The index is rebuilt from the log whenever it is missing or wrong: no fsync needed.
    vesk_core::AtomicWrite how;
    how.durable = false;
    (void)vesk_core::write_file_atomic(dir / kIdxName, vesk_core::ByteSpan(idx), how);
  }
  if (w.damage) {
    std::string t = w.damage->text();
    if (start) {  // numbered from the index entry, not from record 0: leave the number out
      const std::string tag = "record #" + std::to_string(w.damage->record);
      t.replace(t.find(tag), tag.size(), "record");
    }
    return vesk_core::Err(t + " (" + std::to_string(w.calls) + " blocks replayed before it)");
  }
  return w.calls;
}

}  // namespace ormek_chain_log::chain_log
