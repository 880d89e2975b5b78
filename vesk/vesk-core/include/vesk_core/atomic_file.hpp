// Files that must not be torn: the contents go to a ".tmp" sibling, which is
// fsynced, renamed over the target, and the directory is fsynced so the rename
// survives a crash. Readers see the old file or the new one, never a mix.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_core {

struct IoError {
  std::string message;  // "<operation> <path>: <strerror>"
  int errno_value = 0;
  const std::string& to_string() const { return message; }
};

// The sibling used while writing: "<path>.tmp".
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// How a file is written whole. The defaults are the common case: mode 0644 (less the
// umask), the "<path>.tmp" sibling, file and directory fsynced.
struct AtomicWrite {
  unsigned mode = 0644;        // permission bits the new file is created with (the umask applies)
  std::filesystem::path tmp;   // the temporary written first; empty: tmp_sibling(path)
  // A leftover temporary is removed and the new one created exclusively without following
  // a link, so a planted file or link at the temporary's name is never written through.
  bool exclusive = false;
  // false: no fsync of the file or the directory, for advisory files rewritten often; the
  // rename alone still keeps readers from seeing a torn version.
  bool durable = true;
};

// Writes `contents` to the temporary, fsyncs it, renames it over `path` and fsyncs the
// directory. On failure the temporary is removed and `path` is as it was (apart from a
// failed directory fsync, which comes after the rename). Errors: "<op> <file>: <strerror>"
// with op one of create, write, fsync, rename, open; a device, pipe or socket at `path` is
// refused untouched ("write <path>: not a regular file …", EINVAL).
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, ByteSpan contents,
                                        const AtomicWrite& how = {});
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                        const AtomicWrite& how = {});
// The same with the contents handed over in pieces, each written as it comes so that
// making the next one overlaps the writing: `next` sets the next piece and returns true,
// or returns false at the end (a piece must stay valid until the next call).
Result<void, IoError> write_file_atomic_pieces(const std::filesystem::path& path,
                                               const std::function<bool(ByteSpan&)>& next,
                                               const AtomicWrite& how = {});
// The same with only the mode changed (0600 for files only the owner may read).
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, ByteSpan contents, unsigned mode);
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents, unsigned mode);
// fsync of a directory, so that renames and creations in it are durable.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);
// Creates `dir` and every missing parent, each with mode 0700 (whatever the umask), so
// that a data directory is never readable by other users. Directories that already exist
// are left as they are. Errors: "creating <path>: <strerror>" (ENOTDIR: "not a directory").
Result<void, IoError> create_private_dir(const std::filesystem::path& dir);
// Reads a whole file. Not for files larger than memory.
Result<Bytes, IoError> read_file(const std::filesystem::path& path);
// The same for a file that must hold at most max_bytes: the read stops one byte past
// them, so a device or a pipe that never ends (no size to check first) is refused too,
// with "read <path>: more than <max_bytes> bytes" and errno_value EFBIG.
Result<Bytes, IoError> read_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace vesk_core
