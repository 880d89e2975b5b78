// BlockReader: the read-only view of a block store for the dashboard's pages. Every read
// goes to the engine, so rows written after the reader was made are seen; nothing is
// ever written and no failure is reported (a failed read is "not there").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_db/db.hpp"

namespace ormek_block_store {

struct BlockRow {
  std::string hash;
  std::string producer_short;  // first 6 hex characters of the producer; empty for JSON rows
  std::string key;             // the key that was looked up
  uint64_t height = 0;
  uint32_t tx_count = 0;
  bool verified = false;  // the header still hashes to the stored hash text
  bool operator==(const BlockRow&) const = default;
};

inline constexpr size_t kSearchMaxRows = 12;
inline constexpr uint64_t kSearchMaxHeights = 400;

// The row a stored value gives under `key`: a decoded stored block, or a header-only JSON
// row; none for anything else.
std::optional<BlockRow> block_row_from_value(std::optional<uint64_t> height_hint, std::string_view key,
                                             vesk_core::ByteSpan value);

class BlockReader {
 public:
  BlockReader(vesk_db::Database db, uint64_t base) : db_(std::move(db)), base_(base) {}

  uint64_t best_height() const;
  std::optional<std::string> hash_at_height(uint64_t h) const;
  std::optional<BlockRow> row_for_hash(std::optional<uint64_t> height_hint, std::string_view key) const;
  std::optional<BlockRow> dezuro_verify(std::string_view key) const { return row_for_hash(std::nullopt, key); }
  // Up to `limit` rows downward from `from`, looking at no more than max(4 * limit, 8) heights.
  std::vector<BlockRow> recent_from(uint64_t from, size_t limit) const;
  // At most 12 rows: the height match, the full-hash match, then hash pieces below `tip`.
  std::vector<BlockRow> search(std::string_view query, uint64_t tip) const;
  uint64_t base() const noexcept { return base_; }

  // The hashes of ascending heights read as one walk of the height index: `at(h)`, with h
  // rising from call to call and never below `first`, answers as `hash_at_height(h)` does;
  // a height the walk does not show is read by itself. Not for concurrent use; it holds
  // the reader, which must outlive it.
  class HashWalk {
   public:
    std::optional<std::string> at(uint64_t h);

   private:
    friend class BlockReader;
    HashWalk(const BlockReader& reader, vesk_db::DbIterator it);
    const BlockReader* reader_;
    vesk_db::DbIterator it_;
    std::optional<std::pair<vesk_core::Bytes, vesk_core::Bytes>> entry_;
  };
  HashWalk hashes_from(uint64_t first) const;

 private:
  std::optional<BlockRow> row_at(uint64_t h) const;
  vesk_db::Database db_;
  uint64_t base_ = 0;
};

}  // namespace ormek_block_store
