// The repaired copy as a stream (RepairedReader) and its fingerprint (Plan::sha256_hex).

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "gguf/source.hpp"
#include "ormek_top_assistant/gguf_repair.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::gguf_repair {

using vesk_core::Err;
using vesk_core::Result;

namespace {
constexpr size_t kReaderBuffer = size_t{4} << 20;
constexpr size_t kHashChunk = size_t{1} << 20;
// Bytes hashed between two looks at the progress.
constexpr uint64_t kProgressEvery = uint64_t{64} << 20;
}  // namespace

// Position in the copy: the header up to header_pos, then the segments in order. It holds its own
// segment list and shares the header, so a reader does not depend on the plan it was made from.
struct RepairedReader::State {
  std::vector<Segment> segments;
  std::shared_ptr<const std::vector<uint8_t>> header;
  SourceFile file;
  size_t header_pos = 0;
  size_t next_segment = 0;
  uint64_t left = 0;  // bytes left in the current segment
};

RepairedReader::RepairedReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
RepairedReader::RepairedReader(RepairedReader&&) noexcept = default;
RepairedReader& RepairedReader::operator=(RepairedReader&&) noexcept = default;
RepairedReader::~RepairedReader() = default;

// Each call returns bytes from the header or from one segment, so it often returns less than
// asked. For a non-empty span, 0 means the end of the copy or a reader that was moved from.
Result<size_t, std::string> RepairedReader::read(std::span<uint8_t> out) {
  if (out.empty() || !s_) return size_t{0};
  State& s = *s_;
  const std::vector<uint8_t>& header = *s.header;
  if (s.header_pos < header.size()) {
    const size_t n = std::min(out.size(), header.size() - s.header_pos);
    std::memcpy(out.data(), header.data() + s.header_pos, n);
    s.header_pos += n;
    return n;
  }
  // Moves to the next segment that has bytes. When the segments adjoin in the source, the seek
  // stays inside the buffer and costs no system call.
  while (s.left == 0) {
    if (s.next_segment == s.segments.size()) return size_t{0};
    const Segment& seg = s.segments[s.next_segment++];
    if (seg.length == 0) continue;
    VESK_TRY_VOID(s.file.seek(seg.offset));
    s.left = seg.length;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), s.left));
  const size_t got = VESK_TRY(s.file.read_some(out.first(want)));
  // The source ended inside a planned segment. Returning 0 would pass for a normal end and leave a
  // short copy unnoticed.
  if (got == 0) return Err(std::string(kEndOfFile));
  s.left -= got;
  return got;
}

// Opens the source again for each reader, so readers of the same plan have separate positions.
Result<RepairedReader, std::string> Plan::reader(const Plan& plan) {
  if (!plan.new_header || plan.new_header->empty()) return Err(std::string("drop_mtp() has not planned a repair"));
  auto file = SourceFile::open(plan.path, kReaderBuffer);
  if (!file) return Err(plan.path + ": " + file.error());
  auto state = std::unique_ptr<RepairedReader::State>(
      new RepairedReader::State{plan.segments, plan.new_header, std::move(file).value()});
  return RepairedReader(std::move(state));
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports a percentage when it falls in a higher quarter than the last one reported.
void report_quarter(uint64_t done, uint64_t total, uint64_t& last_percent,
                    const std::function<void(std::string)>& status) {
  // The product is taken in 128 bits so that it cannot overflow, and an empty total does not
  // divide by zero.
  const uint64_t pct =
      static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / std::max<uint64_t>(total, 1));
  // After 20, a value of 49 is reported (quarter 1 over 0), and 51 after that (2 over 1), but 30
  // after 26 is not. A jump over several quarters gives one message.
  if (pct / 25 > last_percent / 25) {
    if (status) status(fmt::format("  · fingerprinting the repaired copy {}%", pct));
    last_percent = pct;
  }
}

}  // namespace

namespace {

// Reads the copy on a thread of its own into a few buffers while the caller hashes the one
// before, so the fingerprint takes about as long as the slower of reading and hashing alone
// rather than their sum. Blocks come in order; a read error comes after the blocks read
// before it. The thread ends with the object.
class ReadAhead {
 public:
  // Each buffer index goes round: free_, the reading thread, filled_, current_, then free_ again.
  // The buffers keep their full size; the bytes in use are noted in filled_.
  explicit ReadAhead(RepairedReader& reader) : reader_(reader) {
    for (size_t i = 0; i < bufs_.size(); ++i) {
      bufs_[i].resize(kAheadChunk);
      free_.push_back(i);
    }
  }
  ~ReadAhead() {
    {
      // Set under the lock, so the thread cannot miss it between testing its condition and going
      // to sleep. The join then waits for a read in progress, because the thread still uses the
      // members.
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread can be had (the caller then reads for itself).
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // The next block (empty at the end), valid until the next call; or the read error.
  Result<std::span<const uint8_t>, std::string> next() {
    std::unique_lock l(mu_);
    // The caller is done with its last block, so that buffer goes back to the thread, which may be
    // waiting for one.
    if (current_) {
      free_.push_back(*current_);
      current_.reset();
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return !filled_.empty() || finished_; });
    // Looked at before the error, so blocks read ahead of a failure are still handed out first.
    if (filled_.empty()) {
      if (error_) return Err(*error_);
      return std::span<const uint8_t>();
    }
    const auto [index, size] = filled_.front();
    filled_.pop_front();
    current_ = index;
    return std::span<const uint8_t>(bufs_[index].data(), size);
  }

 private:
  // As large as the source file's buffer, so when that buffer is empty a full block is read
  // straight into place.
  static constexpr size_t kAheadChunk = size_t{4} << 20;

  void run() {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !free_.empty() || stopping_; });
        if (stopping_) return;
        index = free_.front();
        free_.pop_front();
      }
      // Read without the lock, so next() can hand out blocks meanwhile. The index is in neither
      // queue at this point, so no one else touches the buffer.
      auto got = reader_.read(bufs_[index]);
      std::lock_guard l(mu_);
      // The end and an error both stop the thread for good; error_ is what tells them apart in
      // next().
      if (!got || *got == 0) {
        if (!got) error_ = got.error();
        finished_ = true;
        cv_.notify_all();
        return;
      }
      filled_.emplace_back(index, *got);
      cv_.notify_all();
    }
  }

  // Must outlive this object, and no one else may read from it while the thread runs.
  RepairedReader& reader_;
  std::array<std::vector<uint8_t>, 3> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::deque<std::pair<size_t, size_t>> filled_;  // (buffer, bytes in it)
  std::optional<size_t> current_;                 // the buffer the caller holds
  std::optional<std::string> error_;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// last_percent belongs to the caller and is carried across calls: quarters already reported are
// not reported again.
Result<std::string, std::string> Plan::sha256_hex(const Plan& plan, uint64_t& last_percent,
                                                  const std::function<void(std::string)>& status) {
  auto reader = VESK_TRY(Plan::reader(plan));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Err(std::string("SHA-256 is not available"));
  }
  // Declared after the reader and so destroyed before it: on every return the thread is joined
  // while the reader still exists.
  ReadAhead ahead(reader);
  const bool threaded = ahead.start();
  // Needed only when no thread could be started; then reading and hashing take turns here.
  std::vector<uint8_t> chunk(threaded ? 0 : kHashChunk);
  uint64_t done = 0;
  uint64_t checked_at = 0;
  for (;;) {
    std::span<const uint8_t> block;
    if (threaded) {
      auto got = ahead.next();
      if (!got) return Err(fmt::format("reading {}: {}", plan.path, got.error()));
      block = *got;
    } else {
      auto got = reader.read(chunk);
      if (!got) return Err(fmt::format("reading {}: {}", plan.path, got.error()));
      block = std::span<const uint8_t>(chunk.data(), *got);
    }
    if (block.empty()) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) return Err(std::string("SHA-256 failed"));
    done += block.size();
    if (done - checked_at >= kProgressEvery) {
      checked_at = done;
      report_quarter(done, plan.total_len, last_percent, status);
    }
  }
  // Checks the stream against the length drop_mtp worked out, so a hash is returned only for a
  // copy of the planned size.
  if (done != plan.total_len) return Err(fmt::format("read {} bytes, planned {}", done, plan.total_len));
  // Gives the closing 100% even when the last step was under 64 MiB, unless it has already been
  // reported.
  report_quarter(done, plan.total_len, last_percent, status);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return Err(std::string("SHA-256 failed"));
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  return vesk_core::hex_encode(vesk_core::ByteSpan(md, md_len));
}

}  // namespace ormek_top::gguf_repair
