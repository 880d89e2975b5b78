// A read-only handle on a GGUF source file with its own buffer: exact reads and skips for
// the header reader, short reads and seeks for the repaired stream. Errors are texts (the
// system's error text, or kEndOfFile when the file ends first). Not copyable; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vesk_core/result.hpp"

namespace ormek_top::gguf_repair {

inline constexpr const char* kEndOfFile = "unexpected end of file";

class SourceFile {
 public:
  // Opens `path` for reading with a buffer of `buffer_bytes` (allocated at the first read
  // that needs it). The error is the system's text alone, without the path.
  static vesk_core::Result<SourceFile, std::string> open(const std::string& path, size_t buffer_bytes);

  SourceFile(SourceFile&& o) noexcept;
  SourceFile& operator=(SourceFile&& o) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // The file's size now.
  vesk_core::Result<uint64_t, std::string> size() const;
  // Fills `out` completely; kEndOfFile when the file ends first.
  vesk_core::Result<void, std::string> read_exact(std::span<uint8_t> out);
  // Consumes `n` bytes; kEndOfFile when fewer than `n` remain before `limit` (the file's
  // size as the caller knows it).
  vesk_core::Result<void, std::string> skip(uint64_t n, uint64_t limit);
  // Up to out.size() bytes through the buffer; a request at least as large as the buffer,
  // with nothing buffered, reads directly. 0 at the end of the file.
  vesk_core::Result<size_t, std::string> read_some(std::span<uint8_t> out);
  // Moves to absolute offset `at`. Reading on from where the stream already is keeps what
  // is buffered; anywhere else drops it.
  vesk_core::Result<void, std::string> seek(uint64_t at);
  // The offset of the next byte read.
  uint64_t position() const { return file_pos_ - (end_ - begin_); }

 private:
  SourceFile(int fd, size_t buffer_bytes) : fd_(fd), capacity_(buffer_bytes) {}
  vesk_core::Result<size_t, std::string> raw_read(uint8_t* dst, size_t n);
  vesk_core::Result<void, std::string> fill();

  int fd_ = -1;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;  // buffered bytes are buf_[begin_, end_)
  size_t end_ = 0;
  uint64_t file_pos_ = 0;  // the descriptor's offset
};

}  // namespace ormek_top::gguf_repair
