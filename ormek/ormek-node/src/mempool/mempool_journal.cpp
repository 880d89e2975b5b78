#include "ormek_node/mempool/mempool_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "fmt/format.h"
#include "ormek_node/mempool/mempool_file.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_node::mempool_journal {

namespace {

using mempool_file::EntryAt;

std::string errno_text(std::string_view op, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", op, path.string(), std::strerror(errno));
}

// At most `limit` bytes of the file at `path`; none when it does not exist.
vesk_core::Result<vesk_core::Bytes, std::string> read_prefix(const std::filesystem::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return vesk_core::Bytes{};
    return vesk_core::Err(errno_text("open", path));
  }
  vesk_core::Bytes out;
  uint8_t buf[1 << 16];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, size_t(std::min<uint64_t>(sizeof buf, limit - out.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = errno_text("read", path);
      ::close(fd);
      return vesk_core::Err(std::move(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

ReadResult decode(vesk_core::ByteSpan bytes) {
  ReadResult r;
  if (bytes.empty()) return r;
  const size_t head = std::min(bytes.size(), kMagicSize);
  if (std::memcmp(bytes.data(), kMagic, head) != 0) {
    r.error = "not a mempool journal (bad magic)";
    r.torn_bytes = bytes.size();
    return r;
  }
  if (bytes.size() < kMagicSize) {
    r.torn_bytes = bytes.size();
    return r;
  }
  size_t at = kMagicSize;
  for (;;) {
    const auto e = mempool_file::entry_at(bytes, at);
    if (e.kind != EntryAt::Kind::ok) break;
    at = e.next;
    auto tx = vesk_codec::from_msgpack<ormek_tx::SignedTx>(e.payload);
    if (tx.ok()) r.txs.push_back(std::move(*tx));
    else ++r.skipped;
  }
  r.good_bytes = at;
  r.torn_bytes = bytes.size() - at;
  return r;
}

vesk_core::Result<Record, std::string> record_of(const ormek_tx::SignedTx& tx) {
  std::vector<uint8_t> payload;
  vesk_codec::write_msgpack(payload, tx, vesk_codec::Form::Named);
  if (payload.size() > mempool_file::kMaxEntryBytes)
    return vesk_core::Err(fmt::format("a transaction of {} bytes is above the journal's bound of {}", payload.size(),
                                      mempool_file::kMaxEntryBytes));
  Record r;
  r.id = ormek_tx::OrmekTx::hash(tx.tx);
  r.bytes.reserve(payload.size() + mempool_file::kEntryHeadSize);
  mempool_file::put_entry(r.bytes, payload);
  return r;
}

vesk_core::Bytes encode(const std::vector<const Record*>& records) {
  vesk_core::Bytes out(kMagic, kMagic + kMagicSize);
  for (const Record* r : records) out.insert(out.end(), r->bytes.begin(), r->bytes.end());
  return out;
}

vesk_core::Result<std::unique_ptr<Journal>, std::string> Journal::open(const std::filesystem::path& dir,
                                                                       std::FILE* err, uint64_t max_file_bytes) {
  const auto path = dir / kFileName;
  auto bytes = read_prefix(path, max_file_bytes);
  if (!bytes.ok()) return vesk_core::Err(bytes.error());
  auto read = decode(vesk_core::ByteSpan(bytes->data(), bytes->size()));
  bytes->clear();
  bytes->shrink_to_fit();
  if (read.error) {
    auto aside = path;
    aside += ".damaged";
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    fmt::print(err, "\u26a0 mempool journal {}: {}; moved to {}{}\n", path.string(), *read.error, aside.string(),
               ec ? fmt::format(" failed ({})", ec.message()) : std::string());
    if (ec) return vesk_core::Err(fmt::format("moving {} aside: {}", path.string(), ec.message()));
  } else if (read.torn_bytes) {
    fmt::print(err, "\u26a0 mempool journal: {} byte(s) after the last whole record dropped (a torn tail)\n",
               read.torn_bytes);
  }
  if (read.skipped)
    fmt::print(err, "\u26a0 mempool journal: {} record(s) that do not decode skipped\n", read.skipped);

  // What was read goes back as a file of whole records only, so later appends follow a
  // clean end.
  std::vector<Record> records;
  std::vector<ormek_tx::SignedTx> recovered;
  std::map<vesk_core::Hash32, bool> seen;
  for (auto& tx : read.txs) {
    auto rec = record_of(tx);
    if (!rec.ok() || !seen.emplace(rec->id, true).second) continue;
    records.push_back(std::move(*rec));
    recovered.push_back(std::move(tx));
  }
  std::vector<const Record*> ptrs;
  for (const auto& r : records) ptrs.push_back(&r);
  const auto file = encode(ptrs);
  if (auto w = vesk_core::write_file_atomic(path, vesk_core::ByteSpan(file.data(), file.size()), 0600); !w.ok())
    return vesk_core::Err(w.error().message);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return vesk_core::Err(errno_text("open", path));
  std::unique_ptr<Journal> j(new Journal(path, err, fd, file.size(), max_file_bytes));
  {
    std::lock_guard lk(j->mu_);
    for (auto& r : records) {
      const uint64_t seq = j->next_seq_++;
      j->by_id_.emplace(r.id, seq);
      j->live_.emplace(seq, Live{r.id, std::move(r.bytes)});
    }
    j->records_ = j->live_.size();
    j->recovered_ = std::move(recovered);
  }
  return j;
}

Journal::Journal(std::filesystem::path path, std::FILE* err, int fd, uint64_t file_bytes, uint64_t max_file_bytes)
    : path_(std::move(path)),
      err_(err),
      max_file_bytes_(max_file_bytes),
      fd_(fd),
      file_bytes_(file_bytes),
      worker_([this] { run(); }) {
  std::lock_guard lk(mu_);
  stats_.file_bytes = file_bytes;
}

Journal::~Journal() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<ormek_tx::SignedTx> Journal::take_recovered() {
  std::lock_guard lk(mu_);
  return std::exchange(recovered_, {});
}

void Journal::append(Record record, Done done) {
  bool at_once = false, refused = false;
  {
    std::lock_guard lk(mu_);
    if (by_id_.contains(record.id)) at_once = true;
    else if (stop_) refused = true;
    else queue_.push_back(Pending{std::move(record), std::move(done)});
  }
  if (at_once || refused) {
    if (done) done(at_once);
    return;
  }
  cv_.notify_one();
}

bool Journal::append_wait(Record record) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  append(std::move(record), [p](bool durable) { p->set_value(durable); });
  return f.get();
}

bool Journal::rewrite_due() const {
  const uint64_t gone = records_ - live_.size();
  return gone >= rewrite_floor_ && gone > live_.size();
}

void Journal::run() {
  for (;;) {
    std::vector<Pending> batch;
    bool rewrite_now = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty() || (!broken_ && rewrite_due()); });
      batch.swap(queue_);
      rewrite_now = !broken_ && rewrite_due();
      if (batch.empty() && !rewrite_now && stop_) return;
    }
    if (!batch.empty()) write_batch(batch);
    if (rewrite_now) rewrite();
  }
}

bool Journal::compact_first(const std::vector<Pending>& batch) const {
  uint64_t adding = 0, live_bytes = 0;
  for (const auto& p : batch)
    if (!by_id_.contains(p.record.id)) adding += p.record.bytes.size();
  if (file_bytes_ + adding <= max_file_bytes_ || records_ == live_.size()) return false;
  for (const auto& [seq, l] : live_) live_bytes += l.bytes.size();
  // As with the count, only once most of the file has left: a rewrite at least halves it.
  return kMagicSize + 2 * live_bytes <= file_bytes_;
}

void Journal::write_batch(std::vector<Pending>& batch) {
  std::vector<bool> durable(batch.size(), false);
  std::vector<size_t> writing;
  vesk_core::Bytes buf;
  // The start reads at most max_file_bytes_, so the file never grows past it: a batch that
  // would take it there compacts the file first when most of it has left, and what still
  // does not fit is refused, never written to be dropped at the next start.
  bool compact = false;
  {
    std::lock_guard lk(mu_);
    compact = !broken_ && compact_first(batch);
  }
  if (compact) rewrite();
  {
    std::lock_guard lk(mu_);
    size_t room = kMaxLive > live_.size() ? kMaxLive - live_.size() : 0;
    uint64_t bytes_room = max_file_bytes_ > file_bytes_ ? max_file_bytes_ - file_bytes_ : 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      const uint64_t size = batch[i].record.bytes.size();
      if (by_id_.contains(batch[i].record.id)) {
        durable[i] = true;
      } else if (writing.size() < room && size <= bytes_room) {
        writing.push_back(i);
        bytes_room -= size;
      } else if (writing.size() >= room && !full_said_) {
        full_said_ = true;
        fmt::print(err_, "\u26a0 mempool journal full ({} transactions): further ones are refused\n", kMaxLive);
      } else if (writing.size() < room && !bytes_full_said_) {
        bytes_full_said_ = true;
        fmt::print(err_, "\u26a0 mempool journal full ({} bytes, the most a start reads back): further ones are refused\n",
                   max_file_bytes_);
      }
    }
  }
  for (size_t i : writing) buf.insert(buf.end(), batch[i].record.bytes.begin(), batch[i].record.bytes.end());
  bool ok = !writing.empty() && !broken_;
  if (ok) ok = write_all(fd_, buf.data(), buf.size()) && ::fdatasync(fd_) == 0;
  if (!writing.empty() && !ok && !broken_) {
    fmt::print(err_, "\u26a0 mempool journal: {}; {} transaction(s) refused\n", errno_text("write", path_),
               writing.size());
    // Cut what part of the batch landed, so the next records follow whole ones.
    if (::ftruncate(fd_, off_t(file_bytes_)) != 0) {
      broken_ = true;
      fmt::print(err_, "\U0001f534 mempool journal: {}; no more appends until a restart\n",
                 errno_text("truncate", path_));
    }
  }
  if (ok) {
    file_bytes_ += buf.size();
    std::lock_guard lk(mu_);
    for (size_t i : writing) {
      durable[i] = true;
      ++records_;
      ++stats_.appended;
      if (by_id_.contains(batch[i].record.id)) continue;  // twice in one batch
      const uint64_t seq = next_seq_++;
      by_id_.emplace(batch[i].record.id, seq);
      live_.emplace(seq, Live{batch[i].record.id, std::move(batch[i].record.bytes)});
    }
    ++stats_.syncs;
    stats_.file_bytes = file_bytes_;
    if (live_.size() < kMaxLive) full_said_ = false;
  }
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i].done) batch[i].done(durable[i]);
}

void Journal::settle(const Keep& keep) {
  std::vector<std::pair<uint64_t, vesk_core::Hash32>> ids;
  {
    std::lock_guard lk(mu_);
    ids.reserve(live_.size());
    for (const auto& [seq, l] : live_) ids.emplace_back(seq, l.id);
  }
  std::vector<std::pair<uint64_t, vesk_core::Hash32>> leave;
  for (const auto& e : ids)
    if (!keep(e.second)) leave.push_back(e);
  if (leave.empty()) return;
  bool due = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& [seq, id] : leave) {
      live_.erase(seq);
      auto it = by_id_.find(id);
      if (it != by_id_.end() && it->second == seq) by_id_.erase(it);
    }
    due = rewrite_due();
  }
  if (due) cv_.notify_one();
}

void Journal::rewrite() {
  vesk_core::Bytes out(kMagic, kMagic + kMagicSize);
  uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [seq, l] : live_) out.insert(out.end(), l.bytes.begin(), l.bytes.end());
    n = live_.size();
  }
  if (auto w = vesk_core::write_file_atomic(path_, vesk_core::ByteSpan(out.data(), out.size()), 0600); !w.ok()) {
    fmt::print(err_, "\u26a0 mempool journal: rewriting failed: {}\n", w.error().message);
    // Tried again once as many records again have left.
    std::lock_guard lk(mu_);
    rewrite_floor_ = records_ - live_.size() + kCompactMin;
    return;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    broken_ = true;
    fmt::print(err_, "\U0001f534 mempool journal: {}; no more appends until a restart\n", errno_text("open", path_));
  }
  ::close(fd_);
  fd_ = fd;
  file_bytes_ = out.size();
  std::lock_guard lk(mu_);
  records_ = n;
  rewrite_floor_ = kCompactMin;
  bytes_full_said_ = false;
  ++stats_.rewrites;
  stats_.file_bytes = file_bytes_;
}

Journal::Stats Journal::stats() const {
  std::lock_guard lk(mu_);
  Stats s = stats_;
  s.live = live_.size();
  s.records = records_;
  return s;
}

}  // namespace ormek_node::mempool_journal
