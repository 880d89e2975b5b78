// libFuzzer target: arbitrary bytes replayed as a write-ahead log.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "wal.hpp"

// Copies the input into an anonymous in-memory file, rewinds it and replays it; a replay error is
// an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("wal", 0);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  ::lseek(fd, 0, SEEK_SET);
  uint64_t total = 0;
  auto r = vesk_db::wal::replay(
      fd, size, [&](vesk_core::ByteSpan k, vesk_core::ByteSpan v) { total += k.size() + v.size(); }, nullptr);
  // The clean length may not exceed the input: with 10 bytes, 10 passes and 11 traps, which
  // libFuzzer records as a crash.
  if (r.ok() && r->clean_len > size) __builtin_trap();
  ::close(fd);
  return 0;
}
