// Secret files (signing keys and the like): created once, readable by the owner only,
// never overwritten. The bytes go to "<path>.tmp" opened exclusively with mode 0600,
// are fsynced, and the temporary is moved into place with a rename that refuses to
// replace an existing file; the directory is then fsynced. No copy of the secret is
// kept: the caller owns the buffer and wipes it when done (SecretBytes does that).
#pragma once

#include <filesystem>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_core {

// Creates `path` holding `secret`. Fails with errno EEXIST (and writes nothing) when
// `path` already exists; a leftover "<path>.tmp" from an interrupted earlier attempt is
// removed first. On any failure the temporary is removed and `path` is left as it was.
// Thread-safe; two concurrent creators of one path: at most one succeeds.
Result<void, IoError> create_secret_file_once(const std::filesystem::path& path, ByteSpan secret);

// Replaces `path` whole with `secret`, for secrets the person may change (an API key):
// a leftover "<path>.tmp" is removed, the temporary is created exclusively (O_CREAT |
// O_EXCL | O_NOFOLLOW) with mode 0600, written, fsynced and renamed over `path`; then the
// directory is fsynced. A failure before the rename leaves `path` as it was. Errors:
// "<op> <file>: <strerror>" with op create, write, fsync or rename (IoError::errno_value
// set). Two writers at once may collide on the temporary; the loser fails at create.
Result<void, IoError> replace_secret_file(const std::filesystem::path& path, ByteSpan secret);

}  // namespace vesk_core
