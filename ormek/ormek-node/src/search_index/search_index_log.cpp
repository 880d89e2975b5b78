/*
 * Walks a log of length-prefixed records in one forward pass and hands documents to a callback in
 * chunks. The calling thread reads each frame, using a short probe of its head to skip, stop or
 * keep the record. Kept records gather in `raw` until a count or byte limit, then `flush` decodes
 * them in parallel and delivers them serially. Reader position and chunk state are touched only by
 * the calling thread.
 */
#include "search_index_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_record/record.hpp"

namespace ormek_node::search_index::detail {

namespace {

namespace cl = ormek_chain_log::chain_log;

constexpr size_t kBufferBytes = size_t{1} << 20;   // one read(2) per MiB of log
constexpr size_t kChunkRecords = 1024;             // records decoded together
constexpr size_t kChunkBytes = size_t{64} << 20;   // at most this much raw record per chunk

// A forward reader over the log with its own descriptor; skips inside its buffer or by
// moving the file position.
class LogReader {
 public:
  // Takes ownership of `fd`, so each return after construction closes it.
  explicit LogReader(int fd) : fd_(fd), buf_(kBufferBytes) {}
  ~LogReader() { ::close(fd_); }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  bool seek(uint64_t offset) {
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return false;
    pos_ = len_ = 0;
    return true;
  }
  // False means end of file or a read error alike; bytes already copied stay consumed.
  bool read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return true;
  }
  // The descriptor already stands at the end of the buffered bytes, so only the rest is seeked:
  // with 100 bytes buffered, skipping 300 moves the file by 200. Seeking past the end succeeds, so
  // a truncated record shows up at the next read.
  bool skip(uint64_t n) {
    if (n <= len_ - pos_) {
      pos_ += size_t(n);
      return true;
    }
    n -= len_ - pos_;
    pos_ = len_ = 0;
    return ::lseek(fd_, off_t(n), SEEK_CUR) >= 0;
  }

 private:
  // Overwrites the buffer, so call it only once `pos_ == len_`.
  bool fill() {
    for (;;) {
      const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      pos_ = 0;
      len_ = size_t(r);
      return true;
    }
  }
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

struct Decoded {
  bool ok = false;
  uint64_t height = 0;
  std::optional<Document> document;
};

}  // namespace

LogReadResult read_log_documents(const std::filesystem::path& data_dir, uint64_t from, uint64_t to,
                                 const std::function<bool(std::vector<LogDocument>&)>& on_chunk) {
  const auto log_path = data_dir / cl::kLogName;
  struct stat st{};
  if (::stat(log_path.c_str(), &st) != 0) return {LogRead::NoLog, {}};
  // Without an index offset the scan starts at the beginning, and the height probe passes over
  // earlier records.
  const uint64_t start = cl::ChainLog::idx_seek_offset(data_dir, from, log_path).value_or(0);
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {LogRead::Failed, "open chain.log: " + std::string(std::strerror(errno))};
  LogReader in(fd);
  if (!in.seek(start)) return {LogRead::Failed, "seek chain.log: " + std::string(std::strerror(errno))};

  std::vector<vesk_core::Bytes> raw;
  size_t raw_bytes = 0;
  std::vector<Decoded> decoded;
  std::vector<LogDocument> docs;

  // Decodes the gathered records together; false once a record ended the reading.
  auto flush = [&]() -> bool {
    // Sized before the parallel loop so each task writes only its own slot and log order survives.
    decoded.assign(raw.size(), Decoded{});
    tbb::parallel_for(size_t{0}, raw.size(), [&](size_t i) {
      auto block = cl::decode_record(raw[i]);
      if (!block) return;
      decoded[i].ok = true;
      decoded[i].height = block->header.height;
      if (block->header.height >= from && block->header.height <= to) decoded[i].document = block_document(*block);
    });
    bool go_on = true;
    docs.clear();
    for (auto& d : decoded) {
      if (!d.ok || d.height > to) {
        go_on = false;
        break;
      }
      if (d.height < from) continue;
      // The document is set here: both range checks passed, the same test the decoding task used.
      docs.push_back(LogDocument{d.height, std::move(*d.document)});
    }
    raw.clear();
    raw_bytes = 0;
    // Documents ahead of the ending record are still delivered.
    if (!docs.empty() && !on_chunk(docs)) go_on = false;
    return go_on;
  };

  for (;;) {
    uint8_t len_bytes[4];
    if (!in.read_exact(len_bytes, 4)) break;
    // Little-endian length: bytes 10 02 00 00 (hex) give 528.
    const uint32_t len = uint32_t(len_bytes[0]) | uint32_t(len_bytes[1]) << 8 | uint32_t(len_bytes[2]) << 16 |
                         uint32_t(len_bytes[3]) << 24;
    const size_t head = std::min<size_t>(len, cl::kProbeBytes);
    uint8_t probe[cl::kProbeBytes];
    if (!in.read_exact(probe, head)) break;
    // A record whose height cannot be probed is read in full, leaving `flush` to judge it.
    if (const auto h = ormek_record::probe_height(vesk_core::ByteSpan(probe, head))) {
      if (*h < from) {
        if (!in.skip(len - head)) break;
        continue;
      }
      if (*h > to) break;
    }
    // A length past what any block may take is a damaged frame: the read ends here
    // instead of allocating it.
    if (len > cl::kMaxDecodedBody) break;
    vesk_core::Bytes rec(len);
    std::memcpy(rec.data(), probe, head);
    if (!in.read_exact(rec.data() + head, len - head)) break;
    raw_bytes += rec.size();
    raw.push_back(std::move(rec));
    if (raw.size() >= kChunkRecords || raw_bytes >= kChunkBytes) {
      if (!flush()) return {LogRead::Done, {}};
    }
  }
  // The result is ignored because reading has already ended.
  if (!raw.empty()) flush();
  return {LogRead::Done, {}};
}

}  // namespace ormek_node::search_index::detail
