// The answer side of the backfill download, as the driver calls it once a pass: the
// chunk answers (decode, classification, rests, commit), the crawl answers' header
// ingest, and the frontier bookkeeping with the regular status publication.
#pragma once

#include <cstdint>
#include <vector>

#include "ormek_top_sync/block_sync/driver.hpp"

namespace ormek_top_sync::block_sync {

void take_chunk_answers(DriverContext& ctx, std::vector<ChunkAnswer> answers);
// Stores the headers of one crawl answer; the number stored (raises the tip within the
// plausibility rule).
uint64_t take_crawl_answer(DriverContext& ctx, const std::vector<uint8_t>& answer);
void frontier_bookkeeping(DriverContext& ctx, SyncInstant now);

}  // namespace ormek_top_sync::block_sync
