// Files that must not be torn: the contents go to a ".tmp" sibling, which is
// fsynced, renamed over the target, and the directory is fsynced so the rename
// survives a crash. Readers see the old file or the new one, never a mix.
#pragma once

#include <filesystem>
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

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, ByteSpan contents);
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents);
// fsync of a directory, so that renames and creations in it are durable.
Result<void, IoError> fsync_dir(const std::filesystem::path& dir);
// Creates `dir` and every missing parent, each with mode 0700 (whatever the umask), so
// that a data directory is never readable by other users. Directories that already exist
// are left as they are. Errors: "creating <path>: <strerror>" (ENOTDIR: "not a directory").
Result<void, IoError> create_private_dir(const std::filesystem::path& dir);
// Reads a whole file. Not for files larger than memory.
Result<Bytes, IoError> read_file(const std::filesystem::path& path);

}  // namespace vesk_core
