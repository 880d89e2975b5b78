// Offline recompression: rewrites chain.log into the current record form beside it, then
// swaps the files without ever leaving chain.log missing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ormek_chain_log/frame_reader.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_record/record.hpp"
#include "vesk_core/env.hpp"

namespace ormek_chain_log::chain_log {
namespace {

IoError sys_error(const std::string& what, int err) { return IoError{what + ": " + std::strerror(err), err}; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct Progress {
  uint64_t src_off = 0, records = 0, dst_off = 0, src_bytes = 0;
  std::string text() const {
    return std::to_string(src_off) + " " + std::to_string(records) + " " + std::to_string(dst_off) + " " +
           std::to_string(src_bytes);
  }
};

std::optional<Progress> read_progress(const fs::path& p) {
  auto f = vesk_core::read_file(p);
  if (!f.ok()) return std::nullopt;
  std::istringstream in(std::string(f->begin(), f->end()));
  std::vector<uint64_t> v;
  std::string piece;
  while (in >> piece)
    if (auto n = vesk_core::parse_unsigned(piece)) v.push_back(*n);
  if (v.size() != 4) return std::nullopt;
  return Progress{v[0], v[1], v[2], v[3]};
}

// Height (or length when unprobeable) of the last record that ends exactly at `end`,
// walking frame lengths from 0; none when no record ends there or the count differs.
std::optional<std::pair<std::optional<uint64_t>, uint64_t>> record_ending_at(const fs::path& path, uint64_t end,
                                                                            uint64_t expect_count) {
  ReadFile f(path);
  if (!f.ok()) return std::nullopt;
  uint64_t pos = 0, n = 0, last = 0;
  while (pos < end) {
    uint8_t lb[4];
    if (!f.pread_exact(pos, lb)) return std::nullopt;
    last = pos;
    pos += 4 + le32(lb);
    ++n;
  }
  if (pos != end || n != expect_count) return std::nullopt;
  if (n == 0) return std::make_pair(std::optional<uint64_t>(), uint64_t{0});
  return std::make_pair(height_at(f, last, end), end - last);
}

struct Out {
  int fd = -1;
  vesk_core::Bytes buf;
  size_t cap;
  explicit Out(size_t c) : cap(c) { buf.reserve(c); }
  ~Out() {
    if (fd >= 0) ::close(fd);
  }
  bool put(const uint8_t* p, size_t n) {
    if (buf.size() + n > cap && !flush()) return false;
    if (n > cap) return ::write(fd, p, n) == ssize_t(n);
    buf.insert(buf.end(), p, p + n);
    return true;
  }
  bool flush() {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t w = ::write(fd, buf.data() + done, buf.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += size_t(w);
    }
    buf.clear();
    return true;
  }
};

}  // namespace

vesk_core::Result<RecompressStats, IoError> ChainLog::recompress_offline(const fs::path& dir, bool live) {
  const fs::path log = dir / kLogName, rec = dir / "chain.log.recompress", idx = dir / "chain.idx.recompress",
                 state = dir / "chain.log.recompress.state";
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return vesk_core::Err(sys_error("stat " + log.string(), errno));
  const uint64_t L0 = uint64_t(st.st_size);
  // A final pass needs the node stopped: its lock, and no write in the last 10 seconds.
  int lock_fd = -1;
  if (!live) {
    const auto now = std::chrono::system_clock::now();
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime <= now && now - mtime < std::chrono::seconds(10))
      return vesk_core::Err(IoError{"chain.log was written in the last 10 s \xE2\x80\x94 is the node still running? stop it "
                                    "first (or pass --live for the first pass)",
                                    EBUSY});
    lock_fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd < 0) return vesk_core::Err(sys_error("open " + log.string(), errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      return vesk_core::Err(IoError{log.string() + " is locked by a running node \xE2\x80\x94 stop it first (or pass --live "
                                                   "for the first pass)",
                                    EBUSY});
    }
  }
  struct LockGuard {
    int fd;
    ~LockGuard() {
      if (fd >= 0) ::close(fd);
    }
  } lock_guard{lock_fd};

  Progress p;
  std::error_code ec;
  if (auto saved = read_progress(state); saved && fs::exists(rec, ec)) {
    // Resume only where the saved source offset still ends a record that matches the new
    // log's last one; anything else starts over.
    auto src_last = record_ending_at(log, saved->src_off, saved->records);
    const bool in_range = saved->src_off <= L0;
    if (::truncate(rec.c_str(), off_t(saved->dst_off)) != 0) return vesk_core::Err(sys_error("truncate " + rec.string(), errno));
    auto dst_last = record_ending_at(rec, saved->dst_off, saved->records);
    if (in_range && src_last && dst_last && src_last->first == dst_last->first &&
        (src_last->first.has_value() || src_last->second == dst_last->second)) {
      p = *saved;
      (void)::truncate(idx.c_str(), off_t(8 + 16 * ((p.records + kIdxEvery - 1) / kIdxEvery)));
      std::fprintf(stderr, "  resuming: %llu records already converted (%.2f GB \xE2\x86\x92 %.2f GB)\n",
                   (unsigned long long)p.records, double(p.src_bytes) / 1e9, double(p.dst_off) / 1e9);
    }
  }

  ReadFile src(log);
  if (!src.ok()) return vesk_core::Err(sys_error("open " + log.string(), errno));
  detail::FrameReader reader(src.fd(), p.src_off, 8 << 20);
  Out out(8 << 20), out_idx(8 << 10);
  const int mode = p.src_off != 0 ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
  out.fd = ::open(rec.c_str(), mode | O_CLOEXEC, 0644);
  if (out.fd < 0) return vesk_core::Err(sys_error("open " + rec.string(), errno));
  out_idx.fd = ::open(idx.c_str(), mode | O_CLOEXEC, 0644);
  if (out_idx.fd < 0) return vesk_core::Err(sys_error("open " + idx.string(), errno));
  if (p.src_off == 0 && !out_idx.put(kIdxMagic, 8)) return vesk_core::Err(sys_error("write " + idx.string(), errno));

  const uint64_t start_records = p.records;
  const auto t0 = std::chrono::steady_clock::now();
  auto save_progress = [&]() -> vesk_core::Result<void, IoError> {
    if (!out.flush() || !out_idx.flush()) return vesk_core::Err(sys_error("write " + rec.string(), errno));
    return vesk_core::write_file_atomic(state, p.text());
  };
  // Only a final frame cut short (a torn tail, which open() cuts anyway) may end the pass
  // before L0. A read that fails short of where the frames say the log goes (an I/O error,
  // the file shrinking under us) fails the run: swapping in the shorter copy would lose
  // records.
  auto read_failed = [&] {
    const int err = errno;
    return vesk_core::Err(IoError{"read " + log.string() + " at offset " + std::to_string(p.src_off) + " of " +
                                      std::to_string(L0) + ": " + (err != 0 ? std::strerror(err) : "the file ended early") +
                                      "; nothing was swapped",
                                  err != 0 ? err : EIO});
  };
  io_pause("recompress-read");
  while (p.src_off < L0) {
    if (L0 - p.src_off < 4) break;
    errno = 0;
    auto len = reader.read_len();
    if (!len) return read_failed();
    if (p.src_off + 4 + *len > L0) break;
    Bytes record(*len);
    errno = 0;
    if (!reader.read(record)) return read_failed();
    p.src_bytes += 4 + *len;
    if (!(record.size() >= 10 && record[0] == 0xB5 && record[1] == 2)) {
      if (auto b = decode_record(record)) {
        auto enc = encode_record(*b);
        if (!enc.ok()) return vesk_core::Err(std::move(enc).error());
        record = std::move(*enc);
      } else {
        std::fprintf(stderr, "\xE2\x9A\xA0 chainlog-recompress: record #%llu (%u B) does not decode \xE2\x80\x94 copied verbatim\n",
                     (unsigned long long)p.records, *len);
      }
    }
    if (p.records % kIdxEvery == 0) {
      if (auto h = ormek_record::probe_height(record)) {
        uint8_t e[16];
        for (int i = 0; i < 8; ++i) e[i] = uint8_t(*h >> (8 * i)), e[8 + i] = uint8_t(p.dst_off >> (8 * i));
        if (!out_idx.put(e, 16)) return vesk_core::Err(sys_error("write " + idx.string(), errno));
      }
    }
    uint8_t lb[4];
    const uint32_t n = uint32_t(record.size());
    for (int i = 0; i < 4; ++i) lb[i] = uint8_t(n >> (8 * i));
    if (!out.put(lb, 4) || !out.put(record.data(), record.size()))
      return vesk_core::Err(sys_error("write " + rec.string(), errno));
    p.dst_off += 4 + record.size();
    p.src_off += 4 + *len;
    ++p.records;
    if (p.records % 500000 == 0) {
      const double secs = std::max(1e-9, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::fprintf(stderr, "  \xE2\x80\xA6 %llu records, %.1f \xE2\x86\x92 %.1f GB, %.0f rec/s\n", (unsigned long long)p.records,
                   double(p.src_bytes) / 1e9, double(p.dst_off) / 1e9, double(p.records - start_records) / secs);
      if (auto r = save_progress(); !r.ok()) return vesk_core::Err(std::move(r).error());
    }
  }
  if (!out.flush() || ::fsync(out.fd) != 0) return vesk_core::Err(sys_error("sync " + rec.string(), errno));
  if (!out_idx.flush() || ::fsync(out_idx.fd) != 0) return vesk_core::Err(sys_error("sync " + idx.string(), errno));
  if (auto r = vesk_core::write_file_atomic(state, p.text()); !r.ok()) return vesk_core::Err(std::move(r).error());
  RecompressStats stats{p.records, p.src_bytes, p.dst_off};
  if (live) {
    std::fprintf(stderr,
                 "  live pass done at source offset %llu (%llu records); stop the node and run again (without --live) "
                 "to convert the tail and swap\n",
                 (unsigned long long)p.src_off, (unsigned long long)p.records);
    return stats;
  }
  // The swap: the old log stays reachable as chain.log.pre-v2 and chain.log never goes
  // missing (link, then rename over); open() finishes a swap a crash interrupted.
  const fs::path pre = dir / "chain.log.pre-v2";
  fs::remove(pre, ec);
  if (::link(log.c_str(), pre.c_str()) != 0) return vesk_core::Err(sys_error("link " + pre.string(), errno));
  if (auto s = vesk_core::fsync_dir(dir); !s.ok()) return vesk_core::Err(std::move(s).error());
  if (::rename(rec.c_str(), log.c_str()) != 0) return vesk_core::Err(sys_error("rename " + rec.string(), errno));
  fs::rename(dir / kIdxName, dir / "chain.idx.pre-v2", ec);
  if (::rename(idx.c_str(), (dir / kIdxName).c_str()) != 0) return vesk_core::Err(sys_error("rename " + idx.string(), errno));
  fs::remove(dir / kOffName, ec);
  fs::remove(state, ec);
  if (auto s = vesk_core::fsync_dir(dir); !s.ok()) return vesk_core::Err(std::move(s).error());
  return stats;
}

}  // namespace ormek_chain_log::chain_log
