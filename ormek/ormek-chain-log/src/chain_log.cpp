// ChainLog: open (index checks, scan, torn tail), appends, sync, cut, seeks.
#include "ormek_chain_log/chain_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ormek_chain_log/frame_reader.hpp"
#include "ormek_record/record.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_chain_log::chain_log {
namespace {

IoError sys_error(const std::string& what, int err) { return IoError{what + ": " + std::strerror(err), err}; }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

bool write_all(int fd, ByteSpan b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Writes the 4-byte length and the record at `off` with one system call in the usual case
// (no copy of the record into a frame buffer).
bool pwrite_frame(int fd, const uint8_t (&len)[4], ByteSpan rec, uint64_t off) {
  const size_t total = 4 + rec.size();
  size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int n = 0;
    if (done < 4) iov[n++] = {const_cast<uint8_t*>(len + done), 4 - done};
    const size_t rec_done = done < 4 ? 0 : done - 4;
    if (rec_done < rec.size()) iov[n++] = {const_cast<uint8_t*>(rec.data() + rec_done), rec.size() - rec_done};
    const ssize_t w = ::pwritev(fd, iov, n, off_t(off + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(w);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates (truncating) a file holding only an index header; returns an append handle.
int create_index(const fs::path& path, const uint8_t (&magic)[8]) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (!write_all(fd, ByteSpan(magic, 8))) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Completes or undoes a recompression swap that a crash interrupted. The swap links the
// old log to chain.log.pre-v2 before renaming the new log over chain.log, so chain.log
// always exists; a log left only as .pre-v2 (older swaps) is put back.
void recover_swap(const fs::path& dir) {
  const fs::path log = dir / kLogName, pre = dir / "chain.log.pre-v2", rec = dir / "chain.log.recompress";
  std::error_code ec;
  const bool has_log = fs::exists(log, ec), has_pre = fs::exists(pre, ec), has_rec = fs::exists(rec, ec);
  if (has_pre && has_rec && (!has_log || same_file(log, pre))) {
    if (::rename(rec.c_str(), log.c_str()) != 0) return;
    if (fs::exists(dir / kIdxName, ec)) fs::rename(dir / kIdxName, dir / "chain.idx.pre-v2", ec);
    fs::rename(dir / "chain.idx.recompress", dir / kIdxName, ec);
    fs::remove(dir / kOffName, ec);
    fs::remove(dir / "chain.log.recompress.state", ec);
    (void)vesk_core::fsync_dir(dir);
    std::fprintf(stderr, "\xE2\x9A\xA0 chain.log: finished an interrupted recompression swap (old log kept as chain.log.pre-v2)\n");
  } else if (!has_log && has_pre) {
    if (::rename(pre.c_str(), log.c_str()) == 0) {
      (void)vesk_core::fsync_dir(dir);
      std::fprintf(stderr, "\xE2\x9A\xA0 chain.log: put back the old log from an interrupted recompression swap\n");
    }
  }
}

// Whether chain.off's entries can be taken for a log of length L (the sampled checks).
bool off_entries_valid(const ReadFile& log, uint64_t L, const std::vector<uint64_t>& e) {
  const uint64_t n = e.size();
  if (n == 0) return false;
  if (e[0] != 0 || e[n - 1] >= L) return false;
  for (uint64_t i = 1; i < n; ++i)
    if (e[i] <= e[i - 1]) return false;
  std::vector<uint64_t> samples;
  for (uint64_t k = 0; k < 64; ++k) samples.push_back((n - 1) * k / 64);
  samples.push_back(n - 1);
  uint64_t prev = UINT64_MAX;
  for (uint64_t i : samples) {
    if (i == prev) continue;
    prev = i;
    uint8_t lb[4];
    if (!log.pread_exact(e[i], lb)) return false;
    const uint64_t len = le32(lb);
    if (len == 0 || e[i] + 4 + len > L) return false;
    Bytes head(std::min<uint64_t>(len, kProbeBytes));
    if (!log.pread_exact(e[i] + 4, head)) return false;
    if (!ormek_record::probe_height(head)) return false;
    if (i + 1 < n && e[i + 1] != e[i] + 4 + len) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ReadFile

ReadFile::ReadFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}
std::optional<uint64_t> ReadFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}
bool ReadFile::pread_exact(uint64_t offset, vesk_core::MutByteSpan out) const {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// ---------------------------------------------------------------- seeks

std::optional<uint64_t> height_at(const ReadFile& log, uint64_t offset, uint64_t log_len) {
  if (offset > UINT64_MAX - 4 || offset + 4 > log_len) return std::nullopt;
  uint8_t lb[4];
  if (!log.pread_exact(offset, lb)) return std::nullopt;
  const uint64_t len = le32(lb);
  if (len == 0 || offset + len + 4 > log_len) return std::nullopt;
  Bytes head(std::min<uint64_t>(len, kProbeBytes));
  if (!log.pread_exact(offset + 4, head)) return std::nullopt;
  return ormek_record::probe_height(head);
}

std::optional<uint64_t> off_seek(const ReadFile& off_file, uint64_t n) {
  if (n > (UINT64_MAX - 8) / 8) return std::nullopt;
  uint8_t b[8];
  if (!off_file.pread_exact(8 + 8 * n, b)) return std::nullopt;
  return le64(b);
}

std::optional<uint64_t> seek_hint(const ReadFile& log, uint64_t log_len, uint64_t count,
                                  const std::function<std::optional<uint64_t>(uint64_t)>& offset_of,
                                  uint64_t height) {
  if (count == 0) return std::nullopt;
  auto o0 = offset_of(0);
  if (!o0) return std::nullopt;
  auto h0 = height_at(log, *o0, log_len);
  if (!h0) return std::nullopt;
  std::optional<uint64_t> tried;
  const std::optional<uint64_t> candidates[2] = {height >= *h0 ? std::optional<uint64_t>(height - *h0) : std::nullopt,
                                                 height};
  for (const auto& c : candidates) {
    if (!c || *c >= count || (tried && *tried == *c)) continue;
    tried = c;
    auto off = offset_of(*c);
    if (!off) continue;
    auto h = height_at(log, *off, log_len);
    if (h && (*h == height || (*h < height && height - *h <= kSeekSlack))) return off;
  }
  return std::nullopt;
}

std::optional<uint64_t> seek_hint(const ReadFile& log, uint64_t log_len, uint64_t count, const ReadFile& off_file,
                                  uint64_t height) {
  return seek_hint(log, log_len, count, [&](uint64_t n) { return off_seek(off_file, n); }, height);
}

// ---------------------------------------------------------------- open

namespace {
// The test hook of set_io_hook; empty in production.
std::function<void(const char*)>& io_hook() {
  static std::function<void(const char*)> h;
  return h;
}
}  // namespace

void ChainLog::io_pause(const char* step) {
  if (auto& h = io_hook()) h(step);
}
void ChainLog::set_io_hook(std::function<void(const char*)> hook) { io_hook() = std::move(hook); }

ChainLog::ChainLog(ChainLog&& o) noexcept
    : dir_(std::move(o.dir_)),
      log_path_(std::move(o.log_path_)),
      log_fd_(o.log_fd_),
      idx_fd_(o.idx_fd_),
      off_fd_(o.off_fd_),
      refuse_appends_(o.refuse_appends_),
      offsets_(std::move(o.offsets_)),
      log_len_(o.log_len_),
      offsets_from_off_(o.offsets_from_off_),
      offsets_scanned_(o.offsets_scanned_) {
  o.log_fd_ = o.idx_fd_ = o.off_fd_ = -1;
}

ChainLog::~ChainLog() {
  close_fd(log_fd_);
  close_fd(idx_fd_);
  close_fd(off_fd_);
}

vesk_core::Result<ChainLog, IoError> ChainLog::open(const fs::path& dir) {
  if (auto made = vesk_core::create_private_dir(dir); !made.ok())
    return vesk_core::Err(IoError{"create " + dir.string() + ": " + std::strerror(made.error().errno_value),
                                  made.error().errno_value});
  std::error_code ec;
  ChainLog cl;
  cl.dir_ = dir;
  cl.log_path_ = dir / kLogName;
  recover_swap(dir);

  struct stat st {};
  const bool exists = ::stat(cl.log_path_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return vesk_core::Err(sys_error("stat " + cl.log_path_.string(), errno));

  cl.log_fd_ = ::open(cl.log_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (cl.log_fd_ < 0) return vesk_core::Err(sys_error("open " + cl.log_path_.string() + " for appending", errno));
  if (::flock(cl.log_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    return vesk_core::Err(IoError{cl.log_path_.string() +
                                      " is locked by another process — is another node (or a final "
                                      "chainlog-recompress pass) using this data folder? stop it first",
                                  e});
  }

  if (exists) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::fstat(cl.log_fd_, &st) != 0) return vesk_core::Err(sys_error("stat " + cl.log_path_.string(), errno));
    const uint64_t L = uint64_t(st.st_size);
    ReadFile log(cl.log_path_);
    if (!log.ok()) return vesk_core::Err(sys_error("open " + cl.log_path_.string(), errno));
    uint64_t start = 0;
    if (auto off = vesk_core::read_file(dir / kOffName); off.ok() && off->size() >= 8 &&
                                                          std::memcmp(off->data(), kOffMagic, 8) == 0) {
      const uint64_t n = (off->size() - 8) / 8;
      std::vector<uint64_t> e(n);
      for (uint64_t i = 0; i < n; ++i) e[i] = le64(off->data() + 8 + 8 * i);
      if (off_entries_valid(log, L, e)) {
        uint8_t lb[4];
        if (log.pread_exact(e[n - 1], lb)) {
          cl.offsets_ = std::move(e);
          cl.offsets_from_off_ = n;
          start = cl.offsets_.back() + 4 + le32(lb);
        }
      }
    }
    // Scan what chain.off does not vouch for.
    std::optional<uint64_t> torn_at;
    uint64_t pos = start;
    while (pos < L) {
      if (L - pos < 4) {
        torn_at = pos;
        break;
      }
      uint8_t lb[4];
      if (!log.pread_exact(pos, lb)) return vesk_core::Err(sys_error("read " + cl.log_path_.string(), errno ? errno : EIO));
      const uint64_t len = le32(lb);
      if (pos + 4 + len > L) {
        torn_at = pos;
        break;
      }
      cl.offsets_.push_back(pos);
      ++cl.offsets_scanned_;
      pos += 4 + len;
    }
    cl.log_len_ = L;
    if (torn_at) {
      auto cut = cut_torn_tail(cl.log_path_, *torn_at, L);
      if (!cut.ok()) return vesk_core::Err(std::move(cut).error());
      cl.log_len_ = *torn_at;
    }
    if (!cl.offsets_.empty()) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "chain.log: %llu records \xE2\x80\x94 %llu from chain.off, %llu scanned (%.1f s)\n",
                   (unsigned long long)cl.offsets_.size(), (unsigned long long)cl.offsets_from_off_,
                   (unsigned long long)cl.offsets_scanned_, secs);
    }
  }

  // chain.idx: keep a good one (cut to whole entries so appends stay aligned), else start anew.
  const fs::path idx = dir / kIdxName;
  if (cl.offsets_.empty()) {
    fs::remove(idx, ec);
    cl.idx_fd_ = create_index(idx, kIdxMagic);
  } else {
    ReadFile f(idx);
    uint8_t head[8];
    auto sz = f.size();
    if (f.ok() && sz && f.pread_exact(0, head) && std::memcmp(head, kIdxMagic, 8) == 0) {
      const uint64_t whole = 8 + (*sz - 8) / kIdxEntrySize * kIdxEntrySize;
      cl.idx_fd_ = ::open(idx.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (cl.idx_fd_ >= 0 && whole != *sz && ::ftruncate(cl.idx_fd_, off_t(whole)) != 0) close_fd(cl.idx_fd_);
    } else {
      cl.idx_fd_ = create_index(idx, kIdxMagic);
    }
  }

  // chain.off: extend the vouched prefix, or rebuild it whole.
  const fs::path off = dir / kOffName;
  std::string off_err;
  if (cl.offsets_from_off_ > 0) {
    cl.off_fd_ = ::open(off.c_str(), O_WRONLY | O_CLOEXEC);
    if (cl.off_fd_ < 0 || ::ftruncate(cl.off_fd_, off_t(8 + 8 * cl.offsets_from_off_)) != 0) {
      off_err = std::string("open chain.off: ") + std::strerror(errno);
    } else {
      close_fd(cl.off_fd_);
      cl.off_fd_ = ::open(off.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      Bytes tail;
      for (size_t i = cl.offsets_from_off_; i < cl.offsets_.size(); ++i) put64(tail, cl.offsets_[i]);
      if (cl.off_fd_ < 0 || !write_all(cl.off_fd_, tail)) off_err = std::string("write chain.off: ") + std::strerror(errno);
    }
  } else {
    auto r = rewrite_off_file(dir, cl.offsets_);
    if (!r.ok()) {
      off_err = r.error().message;
    } else {
      cl.off_fd_ = ::open(off.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (cl.off_fd_ < 0) off_err = std::string("open chain.off: ") + std::strerror(errno);
    }
  }
  if (!off_err.empty()) {
    std::fprintf(stderr, "\xE2\x9A\xA0 chain.off disabled (%s) \xE2\x80\x94 the next open scans chain.log\n", off_err.c_str());
    close_fd(cl.off_fd_);
    fs::remove(off, ec);
  }
  return cl;
}

vesk_core::Result<void, IoError> rewrite_off_file(const fs::path& dir, const std::vector<uint64_t>& offsets) {
  Bytes b(kOffMagic, kOffMagic + 8);
  b.reserve(8 + 8 * offsets.size());
  for (uint64_t o : offsets) put64(b, o);
  return vesk_core::write_file_atomic(dir / kOffName, ByteSpan(b));
}

vesk_core::Result<void, IoError> ChainLog::cut_torn_tail(const fs::path& log_path, uint64_t good_end, uint64_t file_len) {
  const uint64_t d = file_len - good_end;
  if (d > kMaxTornTail) {
    return vesk_core::Err(IoError{
        "chain.log: " + std::to_string(d) + " bytes after the last complete record at offset " +
            std::to_string(good_end) +
            " do not form a record \xE2\x80\x94 a corrupt length prefix, not a torn append; not cutting. The blocks are "
            "on the network: set the data folder aside and re-sync (ormek-top does this itself on a user node)",
        EINVAL});
  }
  int fd = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return vesk_core::Err(sys_error("open " + log_path.string(), errno));
  fs::path copy = log_path;
  copy += ".torn-" + std::to_string(good_end);
  Bytes tail(d);
  ssize_t got = 0;
  while (uint64_t(got) < d) {
    ssize_t n = ::pread(fd, tail.data() + got, d - uint64_t(got), off_t(good_end + uint64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  tail.resize(size_t(got));
  int cfd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (cfd < 0 || !write_all(cfd, tail) || ::fsync(cfd) != 0) {
    int e = errno;
    if (cfd >= 0) ::close(cfd);
    ::close(fd);
    return vesk_core::Err(sys_error("copy torn tail to " + copy.string(), e));
  }
  ::close(cfd);
  if (::ftruncate(fd, off_t(good_end)) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return vesk_core::Err(sys_error("truncate " + log_path.string(), e));
  }
  ::close(fd);
  std::fprintf(stderr,
               "\xE2\x9A\xA0 chain.log ended in a torn record: %llu bytes after the last complete one (offset %llu) cut "
               "off, kept as %s\n",
               (unsigned long long)d, (unsigned long long)good_end, copy.c_str());
  return {};
}

// ---------------------------------------------------------------- appends

vesk_core::Result<void, IoError> ChainLog::append_bytes(ByteSpan record) {
  if (refuse_appends_)
    return vesk_core::Err(IoError{"chain.log: an earlier append failed and could not be undone \xE2\x80\x94 reopen the log", EIO});
  if (record.size() > UINT32_MAX) return vesk_core::Err(IoError{"chain.log: record larger than 4 GiB", EINVAL});
  uint8_t len_bytes[4];
  const uint32_t len = uint32_t(record.size());
  for (int i = 0; i < 4; ++i) len_bytes[i] = uint8_t(len >> (8 * i));
  uint64_t at;
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    at = log_len_;
    n = offsets_.size();
  }
  if (!pwrite_frame(log_fd_, len_bytes, record, at)) {
    const int e = errno;
    if (::ftruncate(log_fd_, off_t(at)) != 0) refuse_appends_ = true;
    return vesk_core::Err(sys_error("append " + log_path_.string(), e));
  }
  if (n % kIdxEvery == 0 && idx_fd_ >= 0) {
    if (auto h = ormek_record::probe_height(record)) {
      Bytes entry;
      put64(entry, *h);
      put64(entry, at);
      if (!write_all(idx_fd_, entry)) close_fd(idx_fd_);
    }
  }
  // The index files are the owner's alone: they are written outside the lock, which
  // guards only what readers copy.
  if (off_fd_ >= 0) {
    Bytes entry;
    put64(entry, at);
    if (!write_all(off_fd_, entry)) close_fd(off_fd_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  offsets_.push_back(at);
  log_len_ = at + 4 + record.size();
  return {};
}

vesk_core::Result<void, IoError> ChainLog::sync() {
  if (::fdatasync(log_fd_) != 0) return vesk_core::Err(sys_error("sync " + log_path_.string(), errno));
  if (idx_fd_ >= 0) (void)::fdatasync(idx_fd_);
  io_pause("sync");
  if (off_fd_ >= 0) (void)::fdatasync(off_fd_);
  return {};
}

vesk_core::Result<void, IoError> ChainLog::cut_to_height(uint64_t height) {
  std::vector<uint64_t> offs = offsets();
  const uint64_t len = log_len();
  ReadFile log(log_path_);
  if (!log.ok()) return vesk_core::Err(sys_error("open " + log_path_.string(), errno));
  size_t keep = offs.size();
  while (keep > 0) {
    auto h = height_at(log, offs[keep - 1], len);
    if (!h) {
      if (auto b = get(keep - 1)) h = b->height();
    }
    if (!h || *h <= height) break;
    --keep;
  }
  if (keep == offs.size()) return {};
  const uint64_t cut_at = offs[keep];
  Bytes tail(len - cut_at);
  if (!log.pread_exact(cut_at, tail)) return vesk_core::Err(sys_error("read " + log_path_.string(), errno ? errno : EIO));
  fs::path copy = log_path_;
  copy += ".cut-" + std::to_string(cut_at);
  if (auto w = vesk_core::write_file_atomic(copy, ByteSpan(tail)); !w.ok()) return vesk_core::Err(std::move(w).error());
  if (::ftruncate(log_fd_, off_t(cut_at)) != 0 || ::fdatasync(log_fd_) != 0)
    return vesk_core::Err(sys_error("truncate " + log_path_.string(), errno));
  {
    std::lock_guard<std::mutex> lock(mu_);
    offsets_.resize(keep);
    log_len_ = cut_at;
  }
  offs.resize(keep);
  io_pause("cut");
  // chain.off: rewritten whole for the kept records (outside the lock: readers only
  // copy the offsets, and the files are the owner's).
  close_fd(off_fd_);
  if (rewrite_off_file(dir_, offs).ok()) off_fd_ = ::open((dir_ / kOffName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // chain.idx: keep the entries that point below the cut.
  close_fd(idx_fd_);
  if (auto idx = vesk_core::read_file(dir_ / kIdxName); idx.ok() && idx->size() >= 8 &&
                                                       std::memcmp(idx->data(), kIdxMagic, 8) == 0) {
    Bytes kept(kIdxMagic, kIdxMagic + 8);
    for (size_t p = 8; p + kIdxEntrySize <= idx->size(); p += kIdxEntrySize)
      if (le64(idx->data() + p + 8) < cut_at) kept.insert(kept.end(), idx->begin() + long(p), idx->begin() + long(p + 16));
    if (vesk_core::write_file_atomic(dir_ / kIdxName, ByteSpan(kept)).ok())
      idx_fd_ = ::open((dir_ / kIdxName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } else {
    idx_fd_ = create_index(dir_ / kIdxName, kIdxMagic);
  }
  return {};
}

uint64_t ChainLog::record_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offsets_.size();
}
std::vector<uint64_t> ChainLog::offsets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offsets_;
}
uint64_t ChainLog::log_len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_len_;
}

// ---------------------------------------------------------------- seeks on the open log

std::optional<uint64_t> ChainLog::idx_seek_offset(const fs::path& dir, uint64_t height, const fs::path& log_path) {
  auto idx = vesk_core::read_file(dir / kIdxName);
  if (!idx.ok() || idx->size() < 8 || std::memcmp(idx->data(), kIdxMagic, 8) != 0) return std::nullopt;
  std::optional<std::pair<uint64_t, uint64_t>> best;
  for (size_t p = 8; p + kIdxEntrySize <= idx->size(); p += kIdxEntrySize) {
    const uint64_t h = le64(idx->data() + p), o = le64(idx->data() + p + 8);
    if (h <= height && (!best || h >= best->first)) best = {h, o};
  }
  if (!best) return 0;
  ReadFile log(log_path);
  auto len = log.size();
  if (!len) return std::nullopt;
  auto h = height_at(log, best->second, *len);
  if (h && *h == best->first) return best->second;
  return std::nullopt;
}

uint64_t ChainLog::seek_start(uint64_t height) const {
  ReadFile log(log_path_);
  auto len = log.size();
  std::vector<uint64_t> offs = offsets();
  if (log.ok() && len && !offs.empty()) {
    auto found = seek_hint(log, *len, offs.size(),
                           [&](uint64_t n) -> std::optional<uint64_t> { return n < offs.size() ? std::optional(offs[n]) : std::nullopt; },
                           height);
    if (found) return *found;
  }
  return idx_seek_offset(dir_, height, log_path_).value_or(0);
}

}  // namespace ormek_chain_log::chain_log
