// Bulk ingest helpers: building a ready-made version-3 table image in memory, the
// ingest switch, and the sweep of stale table temporaries.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "vesk_db/sst.hpp"

namespace vesk_db::ingest {

// ORMEK_DB_SST_INGEST is exactly "1", "on", "yes", "true" or "TRUE"; read at every call.
bool sst_ingest_enabled();
// A complete table image of pairs given in strictly ascending key order (not checked).
DbResult<Bytes> build_sorted_sst_bytes(const std::vector<std::pair<Bytes, Bytes>>& pairs);
// The same image over pairs the caller keeps.
DbResult<Bytes> build_sorted_sst_spans(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs);
// Deletes "vesk_*.sst.tmp" leftovers in dir. Never fails.
void sweep_stale_tmp(const std::filesystem::path& dir);

}  // namespace vesk_db::ingest
