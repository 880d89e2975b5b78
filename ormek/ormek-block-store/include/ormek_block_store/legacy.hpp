// Import of an older artifact directory ("manifest" and "shard.{k}" files holding one JSON
// array of block records) into the block store as header-only rows. Progress lines, each
// beginning "[dezuro] ", go to standard error.
#pragma once

#include <filesystem>
#include <string>

#include "ormek_block_store/store.hpp"

namespace ormek_block_store {

inline constexpr size_t kDezuroReserveCap = 200000000;

// New blocks written, or an error text; the store stays usable either way.
vesk_db::DbResult<uint64_t> sync_dezuro_to_veskdb(BlockStore& store, const std::filesystem::path& dir);
// ORMEK_DEZURO_DIR when set and valid UTF-8, else $HOME/ormek-data/dezuro-legacy.
std::filesystem::path dezuro_dir();

}  // namespace ormek_block_store
