// TEMPORARY: stand-in bodies of the answer side and the gossip drain, until their own
// module lands; deleted then. They keep the driver's books balanced and store nothing.
#include "ormek_top_sync/block_sync/answers.hpp"
#include "ormek_top_sync/block_sync/gossip_drain.hpp"

namespace ormek_top_sync::block_sync {

void take_chunk_answers(DriverContext& ctx, std::vector<ChunkAnswer> answers) {
  for (const auto& a : answers) {
    if (ctx.book.inflight > 0) --ctx.book.inflight;
    if (a.bytes) ctx.book.bytes += a.bytes->size();
    ctx.sync_store->release(a.start);
    ctx.book.sent_at.erase(a.start);
  }
}

uint64_t take_crawl_answer(DriverContext&, const std::vector<uint8_t>&) { return 0; }

void frontier_bookkeeping(DriverContext& ctx, SyncInstant) {
  ctx.book.synced = ctx.store->synced;
  std::lock_guard lock(ctx.shared->mu);
  ctx.shared->state.set_peers(static_cast<uint32_t>(ctx.swarm->connected_peers().size()));
}

void drain_gossip(DriverContext&, SyncInstant) {}

}  // namespace ormek_top_sync::block_sync
