// Import of an older artifact directory ("manifest" and "shard.{k}" files holding one JSON
// array of block records) into the block store as header-only rows. Progress lines, each
// beginning "[dezuro] ", go to standard error.
#pragma once

#include <filesystem>
#include <string>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

inline constexpr size_t kDezuroReserveCap = 200000000;

struct DezuroManifest {
  uint64_t bytes = 0;   // field 1
  uint64_t shards = 0;  // field 4
  uint64_t chain = 0;   // field 5
};
DezuroManifest parse_dezuro_manifest(std::string_view text);

// (height, hash text) of the blocks of a repaired chain text, in array order; for a torn
// text the complete elements before the damage, with `torn` set to the parse error.
// The error text when nothing parses.
vesk_db::DbResult<std::vector<std::pair<uint64_t, std::string>>> parse_dezuro_chain(std::string_view text,
                                                                                   std::string* torn);

// New blocks written, or an error text; the store stays usable either way.
vesk_db::DbResult<uint64_t> sync_dezuro_to_veskdb(BlockStore& store, const std::filesystem::path& dir);
// ORMEK_DEZURO_DIR when set and valid UTF-8, else $HOME/ormek-data/dezuro-legacy.
std::filesystem::path dezuro_dir();

}  // namespace ormek_block_store
