// libFuzzer target over the meta values a store reads when it opens. The input is a list
// of entries `[kind][len][len bytes]`; kind % 7 picks the best marker, synced, fold anchor,
// verified, genesis, a height index entry (height: first byte % 32, value: the rest) or a
// row under its hash text (a header of that height encoded, or the raw bytes). The entries
// are written to a fresh engine in /dev/shm, which is closed and opened as a block store;
// its record must then keep the open's rules (verified never past the frontier, the
// frontier stepped over every indexed height) and its reader must answer from any best
// height.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ormek_block_store/reader.hpp"
#include "ormek_block_store/row.hpp"
#include "ormek_block_store/store.hpp"

using namespace ormek_block_store;

namespace {

std::filesystem::path scratch_dir() {
  const std::filesystem::path base =
      ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  return base / ("ormek-bs-meta-fuzz-" + std::to_string(::getpid()));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto dir = scratch_dir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  {
    auto db = vesk_db::Database::open(dir);
    if (!db.ok()) std::abort();
    static constexpr const std::array<uint8_t, 2>* kMeta[] = {&kBestKey, &kSyncedKey, &kAnchorKey, &kVerifiedKey,
                                                              &kGenesisKey};
    for (size_t i = 0; i + 2 <= size;) {
      const uint8_t kind = data[i] % 7;
      const size_t len = std::min<size_t>(data[i + 1], size - i - 2);
      const ByteSpan v(data + i + 2, len);
      i += 2 + len;
      if (kind < 5) {
        (void)db->put(ByteSpan(kMeta[kind]->data(), 2), v);
      } else if (kind == 5) {
        if (v.empty()) continue;
        const auto k = height_key(v[0] % 32);
        (void)db->put(ByteSpan(k.data(), k.size()), v.subspan(1));
      } else if (!v.empty()) {
        // A row at height v[0] % 32 under its own hash text (so the index can name it), or
        // the remaining bytes as a row under a text of their own.
        ormek_header::OrmekBlockHeaderV0 h;
        h.height = v[0] % 32;
        h.timestamp_ms = v.size();
        if (v[0] & 0x80) {
          auto row = encode_stored_block(StoredBlock{h, block_hash_text(h)});
          if (row.ok()) (void)db->put(as_bytes(block_hash_text(h)), *row);
        } else {
          const std::string key = "row-" + std::to_string(v.size());
          (void)db->put(as_bytes(key), v.subspan(1));
        }
      }
    }
  }
  {
    auto opened = BlockStore::open_blocking(dir);
    check(opened.ok());
    BlockStore& s = *opened;
    check(s.verified <= s.frontier());
    // The frontier stepped on from the stored one over indexed heights only.
    check(!s.has_height(s.synced) || s.synced == UINT64_MAX);
    auto rows = s.reader().recent_from(s.best_height, 12);
    check(rows.size() <= 12);
    (void)s.get_stored_at_height(s.best_height);
    (void)s.reader().search(s.best_hash, s.best_height);
  }
  std::filesystem::remove_all(dir, ec);
  return 0;
}
