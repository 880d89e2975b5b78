// ChainLog reads: single records, heights, ranges, full and tail replay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_reader.hpp"
#include "ormek_node/chain_log.hpp"
#include "ormek_record/record.hpp"

namespace ormek_node::chain_log {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Counts whole frames from `pos` to the end of the file.
uint64_t frames_after(int fd, uint64_t pos) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const uint64_t size = uint64_t(st.st_size);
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

Damage damage_at(int fd, uint64_t record, uint64_t offset, uint64_t next, std::optional<uint64_t> last_good) {
  return Damage{record, offset, last_good, frames_after(fd, next)};
}

}  // namespace

std::string Damage::text() const {
  return "chain.log record #" + std::to_string(record) + " at offset " + std::to_string(offset) +
         " does not decode (last good height " + (last_good_height ? std::to_string(*last_good_height) : "none") + ", " +
         std::to_string(records_after) +
         " records after it) \xE2\x80\x94 replay stopped here so nothing is appended behind damage; set chain.log "
         "aside and re-sync";
}

// ---------------------------------------------------------------- single reads

std::optional<uint64_t> ChainLog::checked_offset(uint64_t n) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t off, next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n >= offsets_.size()) return std::nullopt;
      off = offsets_[n];
      next = n + 1 < offsets_.size() ? offsets_[n + 1] : log_len_;
    }
    ReadFile log(log_path_);
    uint8_t lb[4];
    if (log.pread_exact(off, lb) && off + 4 + le32(lb) == next) return off;
    if (attempt == 0) repair_offsets();
  }
  return std::nullopt;
}

void ChainLog::repair_offsets() const {
  std::lock_guard<std::mutex> lock(mu_);
  ReadFile log(log_path_);
  if (!log.ok()) return;
  std::vector<uint64_t> fresh;
  uint64_t pos = 0;
  while (pos + 4 <= log_len_) {
    uint8_t lb[4];
    if (!log.pread_exact(pos, lb)) return;
    const uint64_t len = le32(lb);
    if (pos + 4 + len > log_len_) break;
    fresh.push_back(pos);
    pos += 4 + len;
  }
  if (fresh == offsets_) return;
  offsets_ = std::move(fresh);
  // The append handle of chain.off points at the file being replaced: swap it too.
  auto* self = const_cast<ChainLog*>(this);
  if (self->off_fd_ >= 0) ::close(self->off_fd_);
  self->off_fd_ = -1;
  if (rewrite_off_file(dir_, offsets_).ok())
    self->off_fd_ = ::open((dir_ / kOffName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

std::optional<Bytes> ChainLog::get_raw(uint64_t n) const {
  auto off = checked_offset(n);
  if (!off) return std::nullopt;
  ReadFile log(log_path_);
  uint8_t lb[4];
  if (!log.pread_exact(*off, lb)) return std::nullopt;
  Bytes rec(le32(lb));
  if (!log.pread_exact(*off + 4, rec)) return std::nullopt;
  return rec;
}

std::optional<Block> ChainLog::get(uint64_t n) const {
  auto rec = get_raw(n);
  if (!rec) return std::nullopt;
  return decode_record(*rec);
}

std::optional<Block> ChainLog::get_by_height(uint64_t height) const {
  ReadFile log(log_path_);
  if (!log.ok()) return std::nullopt;
  detail::FrameReader r(log.fd(), seek_start(height), 64 << 10);
  for (int i = 0; i < 2048; ++i) {
    auto len = r.read_len();
    if (!len) return std::nullopt;
    Bytes rec(*len);
    if (!r.read(rec)) return std::nullopt;
    auto h = ormek_record::probe_height(rec);
    if (h && *h < height) continue;
    if (h && *h > height) return std::nullopt;
    auto b = decode_record(rec);
    if (!b || b->height() < height) continue;
    if (b->height() > height) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

std::vector<Block> ChainLog::get_range_by_height(uint64_t from, uint64_t to) const {
  std::vector<Block> out;
  if (to < from) return out;
  ReadFile log(log_path_);
  if (!log.ok()) return out;
  detail::FrameReader r(log.fd(), seek_start(from));
  for (;;) {
    auto len = r.read_len();
    if (!len) break;
    Bytes head(std::min<uint64_t>(*len, kProbeBytes));
    if (!r.read(head)) break;
    auto h = ormek_record::probe_height(head);
    if (h && *h < from) {
      r.skip(*len - head.size());
      continue;
    }
    if (h && *h > to) break;
    Bytes rec = std::move(head);
    rec.resize(*len);
    if (!r.read(vesk_core::MutByteSpan(rec).subspan(std::min<uint64_t>(*len, kProbeBytes)))) break;
    auto b = decode_record(rec);
    if (!b || b->height() < from) continue;
    if (b->height() > to) break;
    out.push_back(std::move(*b));
  }
  return out;
}

std::optional<uint64_t> ChainLog::tip_real_height() const {
  uint64_t n = record_count();
  if (n == 0) return std::nullopt;
  auto b = get(n - 1);
  if (!b) return std::nullopt;
  return b->height();
}

// ---------------------------------------------------------------- replay

vesk_core::Result<uint64_t, IoError> ChainLog::replay(const fs::path& dir, const std::function<void(Block&&)>& action) {
  const fs::path path = dir / kLogName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return uint64_t{0};
  ReadFile log(path);
  if (!log.ok()) return vesk_core::Err(IoError{"open " + path.string() + ": " + std::strerror(errno), errno});
  detail::FrameReader r(log.fd(), 0);
  uint64_t count = 0;
  std::optional<uint64_t> last_good;
  for (;;) {
    const uint64_t at = r.pos();
    auto len = r.read_len();
    if (!len) break;
    Bytes rec(*len);
    if (!r.read(rec)) break;
    auto b = decode_record(rec);
    if (!b) return vesk_core::Err(IoError{damage_at(log.fd(), count, at, r.pos(), last_good).text(), EINVAL});
    last_good = b->height();
    action(std::move(*b));
    ++count;
  }
  return count;
}

vesk_core::Result<uint64_t, std::string> ChainLog::replay_from(const fs::path& dir, uint64_t from,
                                                               const std::function<void(Block&&)>& callback) {
  const fs::path path = dir / kLogName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return uint64_t{0};
  const std::optional<uint64_t> start = idx_seek_offset(dir, from, path);
  ReadFile log(path);
  if (!log.ok()) return vesk_core::Err("open chain.log: " + std::string(std::strerror(errno)));
  const uint64_t begin = start.value_or(0);
  if (begin > 0 && !log.size()) return vesk_core::Err("seek chain.log: " + std::string(std::strerror(errno)));
  const bool rebuild = !start.has_value();
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  detail::FrameReader r(log.fd(), begin);
  uint64_t calls = 0, record = 0;
  std::optional<uint64_t> last_good;
  std::optional<Damage> damage;
  for (;; ++record) {
    const uint64_t at = r.pos();
    auto len = r.read_len();
    if (!len) break;
    Bytes head(from == 0 ? *len : std::min<uint64_t>(*len, kProbeBytes));
    if (!r.read(head)) break;
    std::optional<uint64_t> h = from == 0 ? std::nullopt : ormek_record::probe_height(head);
    if (h && *h < from) {
      r.skip(*len - head.size());
      if (rebuild && record % kIdxEvery == 0) entries.emplace_back(*h, at);
      last_good = h;
      continue;
    }
    Bytes rec = std::move(head);
    if (rec.size() < *len) {
      const size_t have = rec.size();
      rec.resize(*len);
      if (!r.read(vesk_core::MutByteSpan(rec).subspan(have))) break;
    }
    auto b = decode_record(rec);
    if (!b) {
      damage = damage_at(log.fd(), start ? 0 : record, at, r.pos(), last_good);
      if (start) damage->record = UINT64_MAX;  // numbered from the index entry, not from 0
      break;
    }
    if (rebuild && record % kIdxEvery == 0) entries.emplace_back(b->height(), at);
    last_good = b->height();
    if (b->height() < from) continue;
    callback(std::move(*b));
    ++calls;
  }
  if (rebuild) {
    Bytes idx(kIdxMagic, kIdxMagic + 8);
    for (auto [h, o] : entries)
      for (uint64_t v : {h, o})
        for (int i = 0; i < 8; ++i) idx.push_back(uint8_t(v >> (8 * i)));
    const fs::path tmp = dir / "chain.idx.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, idx.data(), idx.size()) == ssize_t(idx.size());
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(tmp.c_str(), (dir / kIdxName).c_str()) != 0) ::unlink(tmp.c_str());
  }
  if (damage) {
    std::string t = damage->text();
    if (damage->record == UINT64_MAX) {
      const std::string tag = "record #" + std::to_string(UINT64_MAX);
      t.replace(t.find(tag), tag.size(), "record");
    }
    return vesk_core::Err(t + " (" + std::to_string(calls) + " blocks replayed before it)");
  }
  return calls;
}

}  // namespace ormek_node::chain_log
