// The bridges' lock feeds on disk: an append-only file of JSON lines, one lock record a
// line, each a JSON object whose "id" member is an unsigned 64-bit number, ids strictly
// ascending. A record is on disk (written and fsynced) before the lock is answered, so a
// relayer never learns of a lock that a restart forgets, and ids continue after one.
//
// Opening reads every whole line back. A last line without its line end is what a crash
// in the middle of an append leaves: it is dropped and the file cut back to the last
// whole line (that lock was never answered). Any other bad line is an error naming the
// file and the line; nothing is cut then.
//
// The file knows lines and ids only; each bridge reads and writes its own record shape.
//
// Threading: none inside. The owner serialises append (the bridges append while holding
// the lock of their lock list, so ids are taken and written in one order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_api::lock_feed {

// A longer line is refused by append and reported by open as a bad line.
inline constexpr size_t kMaxLineBytes = size_t(1) << 16;

struct FeedLine {
  uint64_t id = 0;
  std::string text;  // the JSON object, without the line end
};

class LockFeedFile {
 public:
  // Opens `path`, creating it (mode 0600, the directory fsynced) when absent. Errors:
  // "{path}: {why}" for the file, "{path}: line {n}: {why}" for a bad whole line.
  static vesk_core::Result<LockFeedFile, std::string> open(const std::filesystem::path& path);

  LockFeedFile(LockFeedFile&& o) noexcept;
  LockFeedFile& operator=(LockFeedFile&& o) noexcept;
  LockFeedFile(const LockFeedFile&) = delete;
  LockFeedFile& operator=(const LockFeedFile&) = delete;
  ~LockFeedFile();

  // The whole lines read at open, in file order (handed over once; empty afterwards).
  std::vector<FeedLine> take_lines() { return std::move(lines_); }
  // The id of the last line (read or appended), 0 when the file has none.
  uint64_t last_id() const { return last_id_; }
  // Lines dropped at open because they were torn (0 or 1).
  size_t torn_dropped() const { return torn_dropped_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes `line` and its line end, then fsyncs, before returning. `line` must be one
  // JSON object whose "id" is `id`, id above last_id(), without a line end, at most
  // kMaxLineBytes. On a failed write the file is cut back to what it held; after a failed
  // fsync the file is not trusted again and every later append fails.
  vesk_core::Result<void, std::string> append(uint64_t id, std::string_view line);

 private:
  LockFeedFile() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes of whole lines in the file
  uint64_t last_id_ = 0;
  size_t torn_dropped_ = 0;
  bool broken_ = false;
  std::vector<FeedLine> lines_;
};

// Why `line` is not a feed line: "" when it is a JSON object with an unsigned 64-bit "id"
// (stored in *id), else the reason. Pure.
std::string check_line(std::string_view line, uint64_t* id);

}  // namespace ormek_api::lock_feed
