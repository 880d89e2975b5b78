// Straight-line intake: trust check, encode, apply, append, then the buffered run.
#include "ormek_node/arms/gossip_blocks.hpp"

#include <tbb/parallel_for.h>

#include "fmt/format.h"
#include "ormek_finality/producer_signing.hpp"
#include "ormek_node/chain_log.hpp"
#include "ormek_state/commit.hpp"

namespace ormek_node::arms {

namespace {
// Blocks of a range run encoded together ahead of their apply.
constexpr size_t kEncodeRun = 1024;
}  // namespace

void GossipBlocks::on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, block::ChainTip& tip,
                                   bool& halted, const std::function<void(const block::ChainTip&)>& applied) {
  ahead.reset();
  if (halted) return;
  auto decoded = chain_log::decode_record(payload);
  if (!decoded) return;
  ++received;
  const uint64_t h = decoded->height();
  const uint64_t n = tip.next_height();
  if (h < n) return;
  if (h > n) {
    // Only blocks a pinned producer signed may wait here or tell us how far behind we are.
    if (!trusted(*decoded, from)) return;
    highest_seen = std::max(highest_seen, h);
    ahead = h;
    dag::pending_insert(pending, n, h, std::move(*decoded));
    return;
  }
  // The block in hand replaces whatever waited at the next height.
  pending.insert_or_assign(h, std::move(*decoded));
  apply_pending(from, h, false, tip, halted, applied);
}

void GossipBlocks::take_range(std::vector<block::Block> blocks, const std::string& from, block::ChainTip& tip,
                              bool& halted, const std::function<void(const block::ChainTip&)>& applied) {
  if (halted) return;
  const uint64_t n = tip.next_height();
  // The producer gate on the whole answer first (in parallel for long runs).
  const size_t offered = blocks.size();
  blocks = chain::checked_blocks(std::move(blocks), gate);
  if (blocks.size() != offered && refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 range answer from {}: {} of {} blocks refused by the producer gate ({} refused)\n", from,
               offered - blocks.size(), offered, refused);
  for (auto& b : blocks) {
    const uint64_t h = b.height();
    if (h < n) continue;
    highest_seen = std::max(highest_seen, h);
    dag::pending_insert(pending, n, h, std::move(b));
  }
  apply_pending(from, UINT64_MAX, true, tip, halted, applied);
}

bool GossipBlocks::trusted(const block::Block& b, const std::string& from) {
  auto g = ormek_finality::producer_signing::check_producer_on_apply(b.header, gate.pins, gate.genesis_hash);
  if (g.ok()) return true;
  if (refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", b.height(), from, g.error(), refused);
  return false;
}

void GossipBlocks::apply_pending(const std::string& from, uint64_t arrived, bool range, block::ChainTip& tip, bool& halted,
                                 const std::function<void(const block::ChainTip&)>& applied) {
  // A log that still lacks an applied block takes nothing new until it has it.
  if (log->blocked()) {
    (void)log->retry();
    if (log->blocked()) return;
  }
  uint64_t applied_now = 0;
  // A range answer's run is encoded on the pool before it is applied in order: the same
  // records, without the loop paying for each compression in turn.
  using Encoded = decltype(chain_log::encode_record(std::declval<const block::Block&>()));
  std::vector<std::optional<Encoded>> encoded;
  const uint64_t run_start = tip.next_height();
  if (range) {
    std::vector<const block::Block*> run;
    for (auto it = pending.find(run_start); it != pending.end() && it->first == run_start + run.size() &&
                                            run.size() < kEncodeRun;
         ++it)
      run.push_back(&it->second);
    if (run.size() > 1) {
      encoded.resize(run.size());
      tbb::parallel_for(size_t(0), run.size(), [&](size_t i) { encoded[i].emplace(chain_log::encode_record(*run[i])); });
    }
  }
  while (!halted) {
    auto it = pending.find(tip.next_height());
    if (it == pending.end()) break;
    block::Block cur = std::move(it->second);
    pending.erase(it);
    const uint64_t ch = cur.height();
    // Producer trust first: a refused block is dropped, never a divergence. A range
    // answer passed the same gate as a whole in take_range.
    if (!range && !trusted(cur, from)) break;
    const uint64_t k = ch - run_start;
    auto rec = k < encoded.size() && encoded[k] ? std::move(*encoded[k]) : chain_log::encode_record(cur);
    if (!rec.ok() || rec->empty()) {
      ++apply_failed;
      fmt::print(err, "\u26a0 gossip block H={} from {} refused: no chain-log record ({})\n", ch, from,
                 rec.ok() ? std::string("empty") : rec.error().message);
      break;
    }
    if (auto a = tip.apply_with_schedule(std::move(cur), ormek_state::MASTER_WALLET_ROTATIONS, gate); !a.ok()) {
      const std::string why = a.error().to_string();
      if (!range) {
        // The header commits to the body only through the roots, so a genuine signed
        // header over a forged body fails here exactly as a real divergence would: one
        // message must not halt the node. The block is dropped and the height stays
        // wanted; catch-up asks another peer for it, and a range copy that fails too is
        // the divergence.
        body_refused_from = from;
        highest_seen = std::max(highest_seen, ch);
        if (refused++ % 1000 == 0)
          fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", ch, from, why, refused);
        break;
      }
      fmt::print(err, "\U0001f534 STATE DIVERGENCE at H={} (rr-backfill) \u2014 {}\n", ch, why);
      halted = true;
      if (alert) alert(divergence_record(node_id, ch, "rr-backfill", why));
      break;
    }
    (void)log->append(ch, std::move(*rec));
    ++applied_now;
    ++applied_count;
    if (ch != arrived) ++backfilled;
    if (applied_count % 100 == 0) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
      if (s < 1e-6) s = 1e-6;
      fmt::print(err,
                 "\u2713 applied {} blocks ({:.1f}/s) \u2014 recv {} \u2014 backfilled {} \u2014 tip H={} \u2014 "
                 "buffered {}\n",
                 applied_count, double(applied_count) / s, received, backfilled, tip.next_height(), pending.size());
    }
    if (log->blocked()) break;  // the record waits; applying stops until it lands
  }
  // Heights the tip has passed are of no use any more.
  while (!pending.empty() && pending.begin()->first < tip.next_height()) pending.erase(pending.begin());
  if (applied_now > 0 && applied) applied(tip);
}

}  // namespace ormek_node::arms
