// Straight-line intake: trust check, encode, apply, append, then the buffered run. A
// block logs the record bytes it arrived in (gossip payload or range record), as the DAG
// road does; only a block that came without one is encoded here.
#include "ormek_node/arms/gossip_blocks.hpp"

#include "fmt/format.h"
#include "ormek_finality/producer_signing.hpp"
#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_node::arms {

namespace {
// Blocks of a range run encoded together ahead of their apply.
constexpr size_t kEncodeRun = 1024;
}  // namespace

// The straight-line road's ledger: the pending map, the tip and the log.
class GossipBlocks::Road final : public ormek_pipeline::intake::Ledger {
 public:
  Road(GossipBlocks& g, ormek_pipeline::block::ChainTip& tip, bool& halted, const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied)
      : g_(g), tip_(tip), halted_(halted), applied_(applied) {}

  ormek_pipeline::intake::Verdict take(ormek_chain_log::block::Block&& b, const vesk_core::Hash32& /*hash*/, vesk_core::Bytes record,
                       const ormek_pipeline::intake::Origin& origin) override {
    const uint64_t h = b.height();
    if (origin.road != ormek_pipeline::intake::Road::Gossip) {
      // An answer's block takes the range road (it passed the gate just now).
      std::vector<ormek_chain_log::block::Block> one;
      one.push_back(std::move(b));
      std::vector<vesk_core::Bytes> recs;
      recs.push_back(std::move(record));
      g_.take_range(std::move(one), origin.peer, tip_, halted_, applied_, std::move(recs),
                    ormek_pipeline::chain::checked_under(g_.intake.gate));
      return g_.outcome_at(h, tip_, halted_);
    }
    ++g_.received;
    const uint64_t n = tip_.next_height();
    if (h < n) return g_.intake.refused(&b, fmt::format("height {} is applied already", h));
    if (h > n) {
      // Only blocks a pinned producer signed wait here or tell us how far behind we are.
      g_.highest_seen = std::max(g_.highest_seen, h);
      g_.ahead = h;
      g_.hold(n, std::move(b), std::move(record), origin.peer);
      return g_.outcome_at(h, tip_, halted_);
    }
    // The block in hand replaces whatever waited at the next height; the record it was
    // read from is its record, so it is not encoded again.
    g_.pending.replace(std::move(b), std::move(record), origin.peer);
    g_.apply_pending(origin.peer, h, false, tip_, halted_, applied_);
    return g_.outcome_at(h, tip_, halted_);
  }

 private:
  GossipBlocks& g_;
  ormek_pipeline::block::ChainTip& tip_;
  bool& halted_;
  const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied_;
};

ormek_pipeline::intake::Verdict GossipBlocks::outcome_at(uint64_t height, const ormek_pipeline::block::ChainTip& tip, bool halted) const {
  if (failure_ && failure_->height == height) return *failure_;
  ormek_pipeline::intake::Verdict v;
  v.height = height;
  if (tip.next_height() > height)
    v.outcome = ormek_pipeline::intake::Outcome::Applied;
  else if (halted)
    v.why = "intake halted";
  else if (pending.contains(height))
    v.outcome = ormek_pipeline::intake::Outcome::Held;
  else
    v.why = "not kept (the waiting blocks are full, a block waits at that height, or the held bytes are spent)";
  return v;
}

ormek_pipeline::intake::Verdict GossipBlocks::offer(vesk_core::ByteSpan record, const ormek_pipeline::intake::Origin& origin, ormek_pipeline::block::ChainTip& tip,
                                    bool& halted, const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied) {
  ahead.reset();
  failure_.reset();
  if (halted) {
    ormek_pipeline::intake::Verdict v;
    v.why = "intake halted";
    return v;
  }
  Road into(*this, tip, halted, applied);
  auto v = intake.offer(record, origin, into);
  if (v.by_gate && refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", v.height, origin.peer, v.why,
               refused);
  failure_.reset();
  return v;
}

void GossipBlocks::on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, ormek_pipeline::block::ChainTip& tip,
                                   bool& halted, const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied) {
  if (!checks) {
    (void)offer(payload, ormek_pipeline::intake::Origin{from, ormek_pipeline::intake::Road::Gossip}, tip, halted, applied);
    return;
  }
  ahead.reset();
  failure_.reset();
  if (halted) return;
  // The cheap checks first, here: a header the gate refuses costs no inflation at all.
  auto front = ormek_pipeline::intake::read_front(payload, intake.gate);
  if (front.refused) {
    auto v = intake.refused(nullptr, std::move(front.refusal.why));
    if (front.refusal.gated) {
      v.height = *front.refusal.gated;
      v.by_gate = true;
      if (refused++ % 1000 == 0)
        fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", v.height, from, v.why, refused);
    }
    return;
  }
  // A height the tip has passed is refused as the road refuses it, without the workers.
  if (front.height && *front.height < tip.next_height()) {
    ++received;
    ormek_chain_log::block::Block probe;
    probe.header.height = *front.height;
    (void)intake.refused(&probe, fmt::format("height {} is applied already", *front.height));
    return;
  }
  if (!checks->submit(vesk_core::Bytes(payload.begin(), payload.end()), from)) ++checks_full;
}

ormek_pipeline::intake::Verdict GossipBlocks::take_checked(BodyChecks::Checked c, ormek_pipeline::block::ChainTip& tip, bool& halted,
                                                           const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied) {
  const auto start = std::chrono::steady_clock::now();
  ahead.reset();
  failure_.reset();
  const ormek_pipeline::intake::Origin origin{c.peer, ormek_pipeline::intake::Road::Gossip};
  ormek_pipeline::intake::Verdict v;
  if (halted) {
    v.why = "intake halted";
    return v;
  }
  const bool undecoded = !c.offered.block && !c.offered.gated;
  if (!c.offered.block) {
    v = unmade_verdict(intake, c.offered);
  } else if (c.events_refused) {
    // The events are not the ones the transition hashes: no ledger makes this body
    // apply, so it is refused wherever its height stands, and blamed on its sender.
    ormek_chain_log::block::Block probe;
    probe.header = std::move(c.offered.block->header);
    const uint64_t h = probe.header.height;
    ++received;
    if (h < tip.next_height()) {
      v = intake.refused(&probe, fmt::format("height {} is applied already", h));
    } else {
      highest_seen = std::max(highest_seen, h);
      const vesk_core::Hash32 hash = ormek_pipeline::chain::header_hash(probe);
      const vesk_core::Hash32 digest = vesk_blake3::hash(vesk_core::ByteSpan(c.record));
      v = body_failed(probe, hash, origin, *c.events_refused, &digest);
      if (refused++ % 1000 == 0)
        fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", h, c.peer, v.why, refused);
    }
  } else {
    Road into(*this, tip, halted, applied);
    v = intake.offer(std::move(*c.offered.block), origin, into, std::move(c.record));
  }
  if (v.by_gate && refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", v.height, c.peer, v.why, refused);
  failure_.reset();
  if ((undecoded || v.outcome == ormek_pipeline::intake::Outcome::RefusedBody) &&
      charge_failed(body_cpu, c, start, now()) && over_cpu)
    over_cpu(c.peer);
  return v;
}

ormek_pipeline::intake::Verdict GossipBlocks::body_failed(const ormek_chain_log::block::Block& b, const vesk_core::Hash32& hash,
                                          const ormek_pipeline::intake::Origin& origin, const std::string& why,
                                          const vesk_core::Hash32* body_digest) {
  auto v = intake.body_failed(b, hash, origin, why, body_digest);
  const bool range = origin.road != ormek_pipeline::intake::Road::Gossip;
  // The node keeps serving and asking whatever the bodies: the operator hears of a header
  // no body reaches, and is alerted when finality certified it.
  if (!v.stuck_line.empty()) fmt::print(err, "⚠ {}\n", v.stuck_line);
  if (v.alert && alert) alert(divergence_record(node_id, v.height, range ? "rr-backfill" : "gossip", why));
  body_refused_from = origin.peer;
  failure_ = v;
  return v;
}

void GossipBlocks::take_range(std::vector<ormek_chain_log::block::Block> blocks, const std::string& from, ormek_pipeline::block::ChainTip& tip,
                              bool& halted, const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied,
                              std::vector<vesk_core::Bytes> records,
                              std::optional<ormek_pipeline::chain::CheckedUnder> checked_under) {
  if (halted) return;
  const uint64_t n = tip.next_height();
  // A record names its block by height only when the answer's heights strictly rise.
  std::map<uint64_t, vesk_core::Bytes> raw;
  if (records.size() == blocks.size()) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint64_t h = blocks[i].height();
      if (i > 0 && h <= blocks[i - 1].height()) {
        raw.clear();
        break;
      }
      if (!records[i].empty()) raw.emplace(h, std::move(records[i]));
    }
  }
  // The producer gate on the whole answer first (in parallel for long runs), unless the
  // request task's check of it already holds under this gate.
  const size_t offered = blocks.size();
  blocks = ormek_pipeline::chain::still_checked({std::move(blocks), checked_under}, intake.gate);
  if (blocks.size() != offered && refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 range answer from {}: {} of {} blocks refused by the producer gate ({} refused)\n", from,
               offered - blocks.size(), offered, refused);
  for (auto& b : blocks) {
    const uint64_t h = b.height();
    if (h < n) continue;
    highest_seen = std::max(highest_seen, h);
    std::optional<vesk_core::Bytes> rec;
    if (auto it = raw.find(h); it != raw.end()) rec = std::move(it->second);
    (void)pending.hold_asked(n, std::move(b), std::move(rec), from);
  }
  apply_pending(from, UINT64_MAX, true, tip, halted, applied);
}

void GossipBlocks::hold(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                        const std::string& from) {
  // Past its sender's share (or the node's total) it waits nowhere.
  (void)pending.hold(next, std::move(b), std::move(record), from);
}

void GossipBlocks::count_applied(uint64_t height, uint64_t arrived, uint64_t tip_next, size_t buffered) {
  ++applied_count;
  if (height != arrived) ++backfilled;
  if (applied_count % 100 == 0) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
    if (s < 1e-6) s = 1e-6;
    fmt::print(err,
               "\u2713 applied {} blocks ({:.1f}/s) \u2014 recv {} \u2014 backfilled {} \u2014 tip H={} \u2014 "
               "buffered {}\n",
               applied_count, double(applied_count) / s, received, backfilled, tip_next, buffered);
  }
}

bool GossipBlocks::trusted(const ormek_chain_log::block::Block& b, const std::string& from) {
  // The header's verdict is remembered by its hash: the header read ahead of its body and
  // the block's later checks cost one signature check between them.
  const vesk_core::Hash32 hash = ormek_pipeline::chain::header_hash(b);
  auto g = ormek_pipeline::chain::check_header(b, intake.gate, &hash);
  if (g.ok()) return true;
  if (refused++ % 1000 == 0)
    fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", b.height(), from,
               g.error().to_string(), refused);
  return false;
}

uint64_t GossipBlocks::apply_range_runs(const std::string& from, ormek_pipeline::block::ChainTip& tip, bool& halted) {
  uint64_t applied_now = 0;
  while (!halted && !log->blocked()) {
    // The next consecutive waiting blocks, out of `pending`, each with the record it came
    // in when it has one; the others are encoded together on the pool.
    const uint64_t start = tip.next_height();
    auto run = pending.take_run(start, kEncodeRun);
    if (run.blocks.empty()) break;
    // Encode before apply: the run ends before a block the log could not hold, which is
    // dropped; the blocks after it wait again.
    const size_t usable = ormek_pipeline::intake::HeldBlocks::encode(run);
    const bool cut = usable < run.blocks.size();
    if (cut) {
      ++apply_failed;
      const auto& bad = *run.records[usable];
      fmt::print(err, "\u26a0 gossip block H={} from {} refused: no chain-log record ({})\n",
                 run.blocks[usable].height(), run.sender(usable, from),
                 bad.ok() ? std::string("empty") : bad.error().message);
      pending.put_back(run, usable + 1, start, false);
      run.blocks.resize(usable);
    }
    // The window takes the run's own blocks (the applied ones leave `run`): copying each
    // and freeing the originals after cost the loop thread a free a block.
    auto out = tip.apply_run_with_schedule(std::move(run.blocks), ormek_state::MASTER_WALLET_ROTATIONS, intake.gate);
    for (size_t i = 0; i < out.applied; ++i) {
      const uint64_t h = start + i;
      // A record behind a failed append waits in order; applying stops after this run.
      if (!log->blocked())
        (void)log->append(h, std::move(**run.records[i]));
      else
        log->queue(h, std::move(**run.records[i]));
      ++applied_now;
      // What waited once this block was applied: the rest of the run (the dropped block
      // included) had not left `pending` yet.
      count_applied(h, UINT64_MAX, h + 1, pending.size() + (usable - 1 - i) + (cut ? 1 : 0));
    }
    if (out.error) {
      const uint64_t h = out.applied < run.blocks.size() ? run.blocks[out.applied].height() : tip.next_height();
      const std::string why = out.error->to_string();
      // The header passed the gate, but the body is the sender's word: it is dropped and
      // the height asked again of another peer, however many peers sent it.
      const size_t f = out.failed_at;
      const bool has_block = f < run.blocks.size() && f < out.hashes.size();
      // The run may hold blocks of several answers and of gossip: the fault is the failing
      // block's own sender's, not the answer's whose turn applies it.
      const std::string& sender = run.sender(f, from);
      if (has_block && ormek_pipeline::intake::body_fault(tip, run.blocks[f], intake.gate, out.hashes[f])) {
        (void)body_failed(run.blocks[f], out.hashes[f], ormek_pipeline::intake::Origin{sender, ormek_pipeline::intake::Road::Range}, why);
        ++body_refused;
      } else if (has_block) {
        failure_ = intake.refused(&run.blocks[f], why);
      }
      refused_range_height = std::min(refused_range_height.value_or(UINT64_MAX), h);
      fmt::print(err, "\u26a0 range block H={} from {} refused: {} \u2014 asked again of another peer ({} refused)\n",
                 h, sender, why, body_refused);
      // The blocks after it wait again for the height to be filled.
      pending.put_back(run, f + 1, tip.next_height(), false);
      break;
    }
    if (cut) break;
  }
  return applied_now;
}

void GossipBlocks::apply_pending(const std::string& from, uint64_t arrived, bool range, ormek_pipeline::block::ChainTip& tip, bool& halted,
                                 const std::function<void(const ormek_pipeline::block::ChainTip&)>& applied) {
  // A log that still lacks an applied block takes nothing new until it has it.
  if (log->blocked()) {
    (void)log->retry();
    if (log->blocked()) return;
  }
  uint64_t applied_now = range ? apply_range_runs(from, tip, halted) : 0;
  while (!range && !halted) {
    auto one = pending.take_run(tip.next_height(), 1);
    if (one.blocks.empty()) break;
    ormek_chain_log::block::Block cur = std::move(one.blocks[0]);
    const uint64_t ch = cur.height();
    // Past the block in hand, the blocks that follow waited from whoever sent them.
    const std::string& sender = one.sender(0, from);
    // Producer trust first: a refused block is dropped, never a divergence. A range
    // answer passed the same gate as a whole in take_range.
    if (!trusted(cur, sender)) break;
    // A block that waited with the record it came in keeps those bytes.
    if (ormek_pipeline::intake::HeldBlocks::encode(one) == 0) {
      ++apply_failed;
      const auto& bad = *one.records[0];
      fmt::print(err, "\u26a0 gossip block H={} from {} refused: no chain-log record ({})\n", ch, sender,
                 bad.ok() ? std::string("empty") : bad.error().message);
      break;
    }
    auto& rec = *one.records[0];
    // The header is all a refusal needs: gossip bodies are never compared across peers.
    ormek_chain_log::block::Block probe;
    probe.header = cur.header;
    if (auto a = tip.apply_with_schedule(std::move(cur), ormek_state::MASTER_WALLET_ROTATIONS, intake.gate); !a.ok()) {
      const std::string why = a.error().to_string();
      highest_seen = std::max(highest_seen, ch);
      // The header commits to the body only through the roots, so a genuine signed
      // header over a forged body fails here exactly as a real divergence would: one
      // message must not halt the node. The block is dropped, its sender blamed, and the
      // height stays wanted; catch-up asks another peer for it.
      const vesk_core::Hash32 hash = ormek_pipeline::chain::header_hash(probe);
      if (ormek_pipeline::intake::body_fault(tip, probe, intake.gate, hash)) {
        // The probe has no body: the record it came in tells the bodies apart.
        const vesk_core::Hash32 digest = vesk_blake3::hash(vesk_core::ByteSpan(*rec));
        (void)body_failed(probe, hash, ormek_pipeline::intake::Origin{sender, ormek_pipeline::intake::Road::Gossip}, why, &digest);
      } else {
        failure_ = intake.refused(&probe, why);
      }
      if (refused++ % 1000 == 0)
        fmt::print(err, "\u26a0 gossip block H={} from {} refused: {} ({} refused)\n", ch, sender, why, refused);
      break;
    }
    (void)log->append(ch, std::move(*rec));
    ++applied_now;
    count_applied(ch, arrived, tip.next_height(), pending.size());
    if (log->blocked()) break;  // the record waits; applying stops until it lands
  }
  // Heights the tip has passed are of no use any more.
  pending.drop_below(tip.next_height());
  if (applied_now > 0 && applied) applied(tip);
}

}  // namespace ormek_node::arms
