// The DAG-mode road: door checks, braid, body store, drain through the chain-log rule,
// parent fetch, the mint frontier.
#include "ormek_node/arms/dag_road.hpp"

#include "ormek_pipeline/block_intake.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "fmt/format.h"
#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_chain_log/raw_origin.hpp"
#include "ormek_pipeline/dag/topology.hpp"
#include "ormek_pipeline/frontier.hpp"
#include "ormek_node/settings/settings.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node::arms {

namespace {

using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using ormek_deruvarav::BlockView;
using ormek_deruvarav::InsertOutcome;
using vesk_core::Hash32;

double secs_since(Instant a, Instant b) {
  const double s = b < a ? 0.0 : std::chrono::duration<double>(b - a).count();
  return s < 1e-6 ? 1e-6 : s;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string hex8(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), 8)); }
std::string hex4(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), 4)); }

}  // namespace

// The drain's record sink over the chain-log rule. Every record handed over belongs to the
// rule from then on (landed, or held until it lands), so the next record's height moves
// on either way; a held record stops the drain.
class DagRoad::RuleSink final : public ormek_pipeline::dag::RecordSink {
 public:
  RuleSink(ChainLogAppend& log, uint64_t next) : log_(log), next_(next) {}
  uint64_t log_next_height() const override { return next_; }
  vesk_core::Result<void, std::string> append(vesk_core::ByteSpan record) override {
    (void)log_.append(next_++, vesk_core::Bytes(record.begin(), record.end()));
    if (log_.blocked()) return vesk_core::Err(std::string("held until the chain log takes it"));
    return {};
  }
  uint64_t next() const noexcept { return next_; }

 private:
  ChainLogAppend& log_;
  uint64_t next_;
};

DagRoad::DagRoad(DagRoadConfig cfg, ormek_pipeline::chain::ProducerGate gate, ChainLogAppend* log, DagPorts* ports,
                 const ChainTip& tip, std::FILE* err)
    : intake(std::move(gate)),
      braid(ormek_pipeline::dag::dag_seed_braid(tip, settings::read_braid_config())),
      loop_start(ports->now()),
      cfg_(cfg),
      log_(log),
      ports_(ports),
      err_(err),
      log_next_(tip.next_height()) {
  // A header is certified when the braid's certified block is that very header.
  intake.certified = [this](uint64_t height, const Hash32& hash) {
    const auto c = braid.certified();
    return c && c->first == height && c->second == hash;
  };
}

ormek_pipeline::dag::RankFn DagRoad::rank() const {
  return [this](const Hash32& x) {
    return braid.is_parked(x) ? ormek_pipeline::dag::BodyRank::Parked : braid.contains(x) ? ormek_pipeline::dag::BodyRank::Known : ormek_pipeline::dag::BodyRank::Unknown;
  };
}

void DagRoad::store(const Hash32& hash, Block b, ormek_pipeline::dag::RawOrigin origin) {
  ormek_pipeline::dag::dag_store_body_ranked(bodies, cfg_.max_bodies, hash, std::move(b), rank(), origin);
}

bool DagRoad::known_copy(const Hash32& hash, const Block& b) const {
  if (!braid.contains(hash) && !braid.is_parked(hash)) return false;
  return bodies.contains(hash) || ormek_pipeline::dag::refused_version(hash, b);
}

bool DagRoad::topology_check(const Block& b, const std::string& from) {
  auto& t = topo;
  const uint64_t h = b.header.height;
  if (h == 0) {
    t.witnessed = sat_add(t.witnessed, 1);
    ++t.nowindow;
    return true;
  }
  if (t.witnessed < kTopologyWarmup) {
    t.witnessed = sat_add(t.witnessed, 1);
    ++t.insufficient;
    if (!t.warmup_noted) {
      t.warmup_noted = true;
      fmt::print(err_,
                 "\U0001f9f6 QTFT topology check: not yet verifying (need {} live blocks witnessed locally before "
                 "comparing; have {}) \u2014 one-time notice, will start comparing once history fills in\n",
                 kTopologyWarmup, t.witnessed);
    }
    return true;
  }
  t.witnessed = sat_add(t.witnessed, 1);
  const uint64_t s = h > ormek_pipeline::dag::kTopologyWindow ? h - ormek_pipeline::dag::kTopologyWindow : 0;
  if (braid.braid_word(s, h - 1).layers != h - s) {
    ++t.incomplete;
    if (!t.gap_noted) {
      t.gap_noted = true;
      fmt::print(err_,
                 "\U0001f9f6 QTFT topology check: window has a residency gap at height {} (likely bulk-backfill "
                 "catch-up racing eviction) \u2014 skipping comparison for this block rather than risking a false "
                 "accusation; one-time notice\n",
                 h);
    }
    return true;
  }
  if (ormek_pipeline::dag::compute_topology_commitment(&braid, h) == b.header.topology_commitment) {
    ++t.match;
    return true;
  }
  ++t.mismatch;
  fmt::print(err_,
             "\U0001f9f6\u26a0 QTFT topology MISMATCH at height {} from {} \u2014 producer's committed window doesn't "
             "match what we recompute over the same window (totals: {}/{}/{}/{}/{} "
             "match/mismatch/insufficient/nowindow/incomplete)\n",
             h, from, t.match, t.mismatch, t.insufficient, t.nowindow, t.incomplete);
  if (!cfg_.topology_enforce) return true;
  fmt::print(err_, "\U0001f9f6\U0001f6ab QTFT: REJECTING block {} from {} (ORMEK_TOPOLOGY_ENFORCE=1)\n", h, from);
  return false;
}

// The DAG road's ledger for gossip: the braid, the body store, then the drain.
class DagRoad::GossipLedger final : public ormek_pipeline::intake::Ledger {
 public:
  GossipLedger(DagRoad& road, ChainTip& tip) : road_(road), tip_(tip) {}
  ormek_pipeline::intake::Verdict take(Block&& b, const Hash32& hash, vesk_core::Bytes record, const ormek_pipeline::intake::Origin& origin) override {
    return road_.take_gossip(std::move(b), hash, std::move(record), origin.peer, tip_);
  }

 private:
  DagRoad& road_;
  ChainTip& tip_;
};

ormek_pipeline::intake::Verdict DagRoad::offer(vesk_core::ByteSpan payload, const ormek_pipeline::intake::Origin& origin, ChainTip& tip) {
  // The message's size, its body within the block limits and the message's budget, the
  // header on its own through the gate, and only then the rest of the body.
  GossipLedger into(*this, tip);
  auto v = intake.offer(payload, origin, into);
  // One forger must not flood the console: the 1st and every 1,000th refusal are written.
  if (v.by_gate && counters.precheck_refused++ % 1000 == 0)
    fmt::print(err_, "\u26a0 braid: precheck reject from {}: {}\n", origin.peer, v.why);
  return v;
}

void DagRoad::note_sender(const Hash32& hash, const std::string& from) {
  if (from.empty() || !senders_.try_emplace(hash, from).second) return;
  sender_order_.push_back(hash);
  if (sender_order_.size() > kSendersKept) {
    senders_.erase(sender_order_.front());
    sender_order_.pop_front();
  }
}

void DagRoad::on_gossip_block(vesk_core::ByteSpan payload, const std::string& from, ChainTip& tip) {
  if (!checks) {
    (void)offer(payload, ormek_pipeline::intake::Origin{from, ormek_pipeline::intake::Road::Gossip}, tip);
    return;
  }
  // The cheap checks first, here: a header the gate refuses costs no inflation at all, and
  // the body of one it passes is decoded and checked on a worker.
  auto front = ormek_pipeline::intake::read_front(payload, intake.gate);
  if (front.refused) {
    const auto v = intake.refused(nullptr, std::move(front.refusal.why));
    if (front.refusal.gated && counters.precheck_refused++ % 1000 == 0)
      fmt::print(err_, "\u26a0 braid: precheck reject from {}: {}\n", from, v.why);
    return;
  }
  if (!checks->submit(vesk_core::Bytes(payload.begin(), payload.end()), from)) ++checks_full;
}

ormek_pipeline::intake::Verdict DagRoad::take_checked(BodyChecks::Checked c, ChainTip& tip) {
  const auto start = std::chrono::steady_clock::now();
  const ormek_pipeline::intake::Origin origin{c.peer, ormek_pipeline::intake::Road::Gossip};
  ormek_pipeline::intake::Verdict v;
  const bool undecoded = !c.offered.block && !c.offered.gated;
  if (!c.offered.block) {
    v = unmade_verdict(intake, c.offered);
  } else if (c.events_refused) {
    // The events are not the ones the transition hashes: no ledger makes this body apply,
    // so it never enters the braid or the store (a genuine body under the same header is
    // taken as any other), and it is blamed on its sender.
    Block probe;
    probe.header = std::move(c.offered.block->header);
    ++counters.received;
    highest_seen = std::max(highest_seen, probe.header.height);
    const Hash32 hash = ormek_pipeline::chain::header_hash(probe);
    const Hash32 digest = vesk_blake3::hash(vesk_core::ByteSpan(c.record));
    v = intake.body_failed(probe, hash, origin, *c.events_refused, &digest);
    tell_operator(v, "gossip", v.why);
    last_refusal = v;
    if (bodies_refused++ % 1000 == 0)
      fmt::print(err_, "\u26a0 braid: gossip body H={} from {} refused: {} ({} refused)\n", v.height, c.peer, v.why,
                 bodies_refused);
  } else {
    GossipLedger into(*this, tip);
    v = intake.offer(std::move(*c.offered.block), origin, into, std::move(c.record));
  }
  if (v.by_gate && counters.precheck_refused++ % 1000 == 0)
    fmt::print(err_, "\u26a0 braid: precheck reject from {}: {}\n", c.peer, v.why);
  if ((undecoded || v.outcome == ormek_pipeline::intake::Outcome::RefusedBody) &&
      charge_failed(body_cpu, c, start, ports_->now()) && over_cpu)
    over_cpu(c.peer);
  return v;
}

ormek_pipeline::intake::Verdict DagRoad::take_gossip(Block&& b, const Hash32& hash, vesk_core::Bytes payload, const std::string& from,
                                     ChainTip& tip) {
  ++counters.received;
  counters.txs += b.header.tx_count;
  const uint64_t h = b.header.height;
  ormek_pipeline::intake::Verdict v;
  v.height = h;
  v.outcome = ormek_pipeline::intake::Outcome::Held;
  // A copy of what we hold, or a version refused before, changes nothing.
  if (known_copy(hash, b)) {
    v.outcome = ormek_pipeline::intake::Outcome::RefusedHeader;
    v.why = "a copy of a block held or refused before";
    return v;
  }
  // The body and its record wait charged to the peer that sent them; past its share (or
  // the node's total) they are not kept.
  if (!held_bodies.keep(hash, from, ormek_relays::held::block_bytes(b, payload.size()))) {
    v.outcome = ormek_pipeline::intake::Outcome::RefusedHeader;
    v.why = "not kept: the held bytes are spent";
    return v;
  }
  const uint64_t raw = ormek_chain_log::chain_log::remember_raw_numbered(hash, std::move(payload));
  note_sender(hash, from);
  highest_seen = std::max(highest_seen, h);
  affinity.note_block(from, b.header.producer, h);
  if (h > sat_add(tip.next_height(), kDagHorizon) || !topology_check(b, from)) {
    held_bodies.drop(hash);
    v.outcome = ormek_pipeline::intake::Outcome::RefusedHeader;
    v.why = h > sat_add(tip.next_height(), kDagHorizon) ? "above the horizon" : "topology commitment mismatch";
    return v;
  }
  auto applied_here = [&] { return tip.next_height() > h && tip.at(h) && tip.at(h)->header.hash() == hash; };
  // The drain may refuse this very body at once: that verdict is the block's.
  drained_refusals_.clear();
  auto refused_now = [&]() -> std::optional<ormek_pipeline::intake::Verdict> {
    for (const auto& [x, verdict] : drained_refusals_)
      if (x == hash) return verdict;
    return std::nullopt;
  };

  const Hash32 producer = b.header.producer;
  auto out = braid.insert(BlockView::from(b.header));
  switch (out.kind) {
    case InsertOutcome::Kind::Accepted: {
      store(hash, std::move(b), raw);
      recent_accepted.push_back(hash);
      while (recent_accepted.size() > 4) recent_accepted.pop_front();
      finality(h, hash, tip);
      drain(tip);
      if (counters.received % 200 == 0) fmt::print(err_, "{}\n", status_line(tip));
      if (applied_here()) v.outcome = ormek_pipeline::intake::Outcome::Applied;
      if (auto r = refused_now()) v = *r;
      return v;
    }
    case InsertOutcome::Kind::Duplicate:
      restore(hash, std::move(b), tip, raw);
      if (applied_here()) v.outcome = ormek_pipeline::intake::Outcome::Applied;
      if (auto r = refused_now()) v = *r;
      return v;
    case InsertOutcome::Kind::Parked:
      store(hash, std::move(b), raw);
      // The parents by hash, and the heights below by range: a block parked far above the
      // chain is caught up faster by a run than by one parent per round trip.
      ask_missing(std::move(out.missing), producer);
      ports_->braid_gap(h, producer);
      return v;
    case InsertOutcome::Kind::BelowFinal:
      ++counters.below_final;
      held_bodies.drop(hash);
      v.outcome = ormek_pipeline::intake::Outcome::RefusedHeader;
      v.why = "below the final height";
      return v;
    case InsertOutcome::Kind::Rejected:
      held_bodies.drop(hash);
      on_rejected(from, h, out.reason, tip);
      v.outcome = ormek_pipeline::intake::Outcome::RefusedHeader;
      v.why = out.reason;
      return v;
  }
  return v;
}

void DagRoad::on_rejected(const std::string& from, uint64_t height, const std::string& reason, const ChainTip& tip) {
  if (counters.rejected++ % 1000 == 0)
    fmt::print(err_, "\u26a0 braid: reject from {} at H={}: {} ({} total)\n", from, height, reason, counters.rejected);
  const uint64_t since = counters.rejected >= reanchor_rejected_ ? counters.rejected - reanchor_rejected_ : 0;
  if (since >= kReanchorRejects && braid.record_count() > 0 && tip.next_height() > reanchor_next_) {
    reanchor_rejected_ = counters.rejected;
    reanchor_next_ = tip.next_height();
    fmt::print(err_, "\U0001f578 braid re-anchor after catch-up progress ({} rejects, tip H={})\n", counters.rejected,
               tip.next_height());
    braid = ormek_pipeline::dag::dag_seed_braid(tip, settings::read_braid_config());
  }
}

void DagRoad::restore(const Hash32& hash, Block b, ChainTip& tip, ormek_pipeline::dag::RawOrigin origin) {
  // A different body for a block whose body was refused lifts the refusal: the block
  // and what was built on it compete again, and may settle now.
  if (ormek_pipeline::dag::dag_restore_block(braid, bodies, cfg_.max_bodies, hash, std::move(b), origin)) drain(tip);
}

void DagRoad::take_fetched(std::vector<Block> blocks, ChainTip& tip) {
  const size_t got = blocks.size();
  uint64_t inserted = 0, parked = 0, noop = 0;
  std::vector<Hash32> still;
  std::optional<Hash32> producer;
  // The header checks (a signature each, most of an answer's cost on the loop) run on the
  // pool first: a verdict depends on the header and the gate alone, not on the braid. A
  // block the road already held before the answer needs none.
  enum : char { kUnchecked, kPassed, kFailed };
  std::vector<Hash32> hashes(got);
  std::vector<char> verdict(got, kUnchecked);
  tbb::parallel_for(size_t(0), got, [&](size_t i) {
    hashes[i] = blocks[i].header.hash();
    if (!known_copy(hashes[i], blocks[i]))
      verdict[i] = ormek_pipeline::chain::check_header(blocks[i], intake.gate, &hashes[i]).ok() ? kPassed : kFailed;
  });
  // A block held before the answer whose body an earlier block's drain let go is checked
  // here, as any other.
  auto header_passed = [&](size_t i) {
    if (verdict[i] == kUnchecked) verdict[i] = ormek_pipeline::chain::check_header(blocks[i], intake.gate, &hashes[i]).ok() ? kPassed : kFailed;
    return verdict[i] == kPassed;
  };
  for (size_t i = 0; i < got; ++i) {
    auto& b = blocks[i];
    producer = b.header.producer;
    const Hash32& hash = hashes[i];
    // Answered: the hash may be asked for again at once if it is still missing.
    in_flight.stamp(hash, ormek_relays::parent_fetch::Clock::time_point{});
    if (known_copy(hash, b) || !header_passed(i)) {
      ++noop;
      continue;
    }
    auto out = braid.insert(BlockView::from(b.header));
    switch (out.kind) {
      case InsertOutcome::Kind::Accepted:
        ++inserted;
        store(hash, std::move(b));
        break;
      case InsertOutcome::Kind::Parked:
        ++parked;
        store(hash, std::move(b));
        still.insert(still.end(), out.missing.begin(), out.missing.end());
        break;
      case InsertOutcome::Kind::Duplicate:
        ++noop;
        restore(hash, std::move(b), tip);
        break;
      case InsertOutcome::Kind::BelowFinal:
      case InsertOutcome::Kind::Rejected:
        ++noop;
        break;
    }
  }
  std::erase_if(still, [&](const Hash32& h) { return braid.is_parked(h) || braid.contains(h); });
  std::sort(still.begin(), still.end());
  still.erase(std::unique(still.begin(), still.end()), still.end());
  if (still.empty() && braid.parked_count() > 0) still = braid.missing_parents();
  const uint64_t n = counters.fetched_answers++;
  if (n % 64 == 0) {
    std::string first;
    for (size_t i = 0; i < still.size() && i < 4; ++i) {
      if (i) first += ' ';
      first += hex8(still[i]);
    }
    fmt::print(err_,
               "\u21e9 by-hash: got {} \u2192 {} inserted, {} parked, {} no-op, {} still missing [{}] ({} answers so "
               "far)\n",
               got, inserted, parked, noop, still.size(), first, n + 1);
  }
  ask(still, producer);
  if (inserted > 0) drain(tip);
}

void DagRoad::ask(const std::vector<Hash32>& hashes, const std::optional<Hash32>& producer) {
  if (hashes.empty()) return;
  auto want = in_flight.take_new(hashes, ports_->now());
  if (want.empty()) return;
  const auto peers = ports_->connected_peers();
  if (peers.empty()) return;
  const uint64_t attempt = counters.parent_asks++;
  if (auto peer = affinity.for_parent_fetch(peers, producer, attempt)) ports_->fetch_parents(*peer, std::move(want));
}

void DagRoad::ask_missing(std::vector<Hash32> missing, const std::optional<Hash32>& producer) {
  std::erase_if(missing, [&](const Hash32& h) { return braid.is_parked(h); });
  if (missing.empty()) missing = braid.missing_parents();
  // A refused block that others built on may have a body that applies.
  for (const auto& r : braid.refused_built_on()) missing.push_back(r);
  ask(missing, producer);
}

void DagRoad::hold_range_block(uint64_t next, Block b, std::optional<vesk_core::Bytes> record, bool replace,
                               const std::string& from) {
  if (replace)
    range_pending.replace(std::move(b), std::move(record), from);
  else
    (void)range_pending.hold_asked(next, std::move(b), std::move(record), from);
}

void DagRoad::hold_range(std::vector<Block>& blocks, std::vector<vesk_core::Bytes>& records, const ChainTip& tip,
                         const std::string& from) {
  const uint64_t n = tip.next_height();
  const bool with_records = records.size() == blocks.size();
  // The candidates (within reach of the next height, not waiting yet) are buffered; the
  // first copy of a height stays.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t h = blocks[i].height();
    if (h < n || h - n > ormek_pipeline::dag::kPendingSpan || range_pending.contains(h)) continue;
    std::optional<vesk_core::Bytes> rec;
    if (with_records && !records[i].empty()) rec = std::move(records[i]);
    hold_range_block(n, std::move(blocks[i]), std::move(rec), false, from);
  }
}

void DagRoad::take_range(std::vector<Block> blocks, uint64_t target, ChainTip& tip,
                         std::vector<vesk_core::Bytes> records, const std::string& from, const MoreRange& more,
                         size_t max_runs) {
  hold_range(blocks, records, tip, from);
  // The answers that came meanwhile join the buffer before each run, each block with its
  // own sender.
  auto take_more = [&] {
    if (!more) return;
    std::vector<Block> b;
    std::vector<vesk_core::Bytes> r;
    std::string peer;
    while (more(b, r, peer)) {
      hold_range(b, r, tip, peer);
      b.clear();
      r.clear();
      peer.clear();
    }
  };
  const uint64_t before = counters.applied;
  // The sender of the block whose parent did not match, when one did not.
  std::optional<std::string> mismatch;
  // Until the log holds every applied block, nothing more is applied.
  if (retry_log(tip)) {
    take_more();
    for (size_t runs = 0; runs < max_runs && apply_range_run(target, tip, mismatch, from); ++runs) take_more();
  }
  if (mismatch) follower_reorg(tip, *mismatch);
  range_pending.drop_below(tip.next_height());
  // The state is published once the log has the runs' records (drain does it).
  if (counters.applied > before) publish_owed_ = true;

  const uint64_t next = tip.next_height();
  const uint64_t backlog = target > next ? target - next : 0;
  if (backlog < kDeepCatchUp) {
    if (deep_catch_up) {
      deep_catch_up = false;
      fmt::print(err_, "\U0001f578 braid re-seeded after deep catch-up: H={}, network tip {}\n", next, target);
      reseed(tip);
    } else if (braid.config().cert_fork_choice && !tip.blocks.empty()) {
      const auto sel = braid.selected_tip();
      const uint64_t sh = sel ? braid.known_height(*sel).value_or(0) : 0;
      if (sh + kBraidBehindReseed < next) {
        fmt::print(err_, "\U0001f578 braid re-seeded: settled H={} is past the braid tip H={}\n", next - 1, sh);
        reseed(tip);
      }
    }
  }
  const uint64_t since = counters.rejected >= reanchor_rejected_ ? counters.rejected - reanchor_rejected_ : 0;
  if (since >= kReanchorRejects && next > reanchor_next_) {
    reanchor_rejected_ = counters.rejected;
    reanchor_next_ = next;
    fmt::print(err_, "\U0001f578 braid re-anchor after catch-up progress ({} rejects, tip H={})\n", counters.rejected,
               next);
    reseed(tip);
  }
  const uint64_t drained_before = counters.applied;
  drain(tip);
  counters.backfilled += counters.applied - drained_before;
}

bool DagRoad::range_run_ready(const ChainTip& tip) const {
  return !log_->blocked() && range_pending.contains(tip.next_height());
}

void DagRoad::follower_reorg(ChainTip& tip, const std::string& from) {
  if (!reorg) return;
  auto& ring = *reorg;
  if (ring.strike(from) < kReorgStrikes) return;
  // Records the log still owes belong to the chain being left: cut nothing until they landed.
  if (log_->blocked()) return;
  const uint64_t settled = tip.blocks.empty() ? 0 : tip.tip_height();
  const auto target = ring.target(tip);
  if (!target && ring.finalized) {
    fmt::print(err_,
               "\U0001f9ca follower reorg: forked at tip H={} but no checkpoint stands at or above the finalized "
               "H={} \u2014 staying\n",
               settled, *ring.finalized);
    return;
  }
  if (!target) {
    const uint64_t span = ring.cadence > UINT64_MAX / ring.depth ? UINT64_MAX : ring.cadence * ring.depth;
    fmt::print(err_,
               "\U0001f9ca follower reorg: forked at tip H={} but ring is exhausted (fork deeper than ~{} blocks) "
               "\u2014 needs a peer re-sync\n",
               settled, span);
    return;
  }
  // The log loses the abandoned records first: a tip rolled back over a log that kept
  // them would append the canonical blocks behind the forked ones.
  if (auto cut = ports_->rewind_log(*target); !cut.ok()) {
    fmt::print(err_, "\u26a0 follower reorg: cannot cut the chain log back to H={} \u2014 {}; staying at H={}\n",
               *target, cut.error(), settled);
    return;
  }
  log_next_ = *target + 1;
  const auto restored = ring.reorg(tip);
  if (!restored) {
    // The checkpoint did not decode: the tip stays, and the drain appends what the log
    // lost again from the tip's window.
    fmt::print(err_, "\u26a0 follower reorg: checkpoint H={} does not decode; staying at H={}\n", *target, settled);
    return;
  }
  log_next_ = *restored + 1;
  fmt::print(err_,
             "\U0001f9ca follower reorg: forked at tip H={} \u2014 rolled back to checkpoint H={}; resuming canonical "
             "catch-up\n",
             settled, *restored);
  range_pending.clear();
  // A header kept for an applied block has its body in the window that was just replaced.
  for (const Hash32& h : bodies.in_window) {
    bodies.erase(h);
    bodies.raw_origin.erase(h);
  }
  bodies.in_window.clear();
  reseed(tip);
  publish_owed_ = true;
}

void DagRoad::tell_operator(const ormek_pipeline::intake::Verdict& v, std::string_view from, const std::string& why) {
  if (!v.stuck_line.empty()) fmt::print(err_, "\u26a0 {}\n", v.stuck_line);
  if (v.alert && alert) alert(divergence_record(node_id, v.height, from, why));
}

void DagRoad::reseed(ChainTip& tip) { braid = ormek_pipeline::dag::dag_seed_braid(tip, settings::read_braid_config()); }

bool DagRoad::apply_range_run(uint64_t target, ChainTip& tip, std::optional<std::string>& mismatch,
                              const std::string& from) {
  const uint64_t n = tip.next_height();
  auto held = range_pending.take_run(n, kRangeRun);
  auto& run = held.blocks;
  if (run.empty()) return false;
  const uint64_t backlog = target > n ? target - n : 0;
  const bool deep = backlog >= kDeepCatchUp;
  if (deep) deep_catch_up = true;

  // Encode before apply. A block that came with its record keeps those bytes: they are
  // what it was decoded from, so they describe exactly the block applied and need no
  // second encoding. The others are encoded together on the pool. The run ends before
  // the first block the log could not hold (that block is dropped and asked for again).
  const size_t usable = ormek_pipeline::intake::HeldBlocks::encode(held);
  auto& recs = held.records;
  // Puts the run's blocks from `from` on back where they waited, a received record with
  // its block.
  auto put_back = [&](size_t from) { range_pending.put_back(held, from, n, true); };
  if (usable < run.size()) {
    ++counters.apply_failed;
    fmt::print(err_, "\u26a0 range block H={} refused: no chain-log record ({})\n", run[usable].height(),
               recs[usable]->ok() ? std::string("empty") : recs[usable]->error().message);
    put_back(usable + 1);
    run.resize(usable);
  }
  const bool cut = usable < recs.size();
  // A deep catch-up keeps no block of the run but the window's (it leaves the braid and
  // the store alone), so the window takes the run's own blocks instead of copies made
  // beside the commit (a copy and a free a block); the refused block and those after it
  // stay in `run` as they came.
  auto out = deep ? tip.apply_run_with_schedule(std::move(run), ormek_state::MASTER_WALLET_ROTATIONS, intake.gate)
                  : tip.apply_run_with_schedule(run, ormek_state::MASTER_WALLET_ROTATIONS, intake.gate);
  for (size_t i = 0; i < out.applied; ++i) {
    const uint64_t h = n + i;  // the run passed continuity from the tip, block by block
    (void)log_->append(h, std::move(**recs[i]));
    log_next_ = h + 1;
    ++counters.applied;
    ++counters.backfilled;
    if (reorg && reorg->strikes != 0) reorg->clear_strikes();
    if (deep) continue;  // a deep catch-up leaves the braid alone
    const Block& b = run[i];
    auto trust = [&](const Hash32& p) {
      if (!braid.is_parked(p)) braid.anchor_trusted(p, h ? h - 1 : 0);
    };
    if (h > 0) trust(b.header.parent_hash);
    for (const auto& mp : b.header.merge_parents) trust(mp);
    const Hash32 hash = i < out.hashes.size() ? out.hashes[i] : b.header.hash();
    // The tip holds its own copy now: the run's block itself goes into the store (only
    // the blocks after the applied prefix are looked at again).
    if (braid.insert(BlockView::from(b.header)).kind == InsertOutcome::Kind::Accepted) store(hash, std::move(run[i]));
  }
  if (out.error) {
    const size_t f = out.failed_at;
    put_back(f + 1);
    ++counters.apply_failed;
    const std::string why = out.error->to_string();
    // A genuine header that continues the chain over a body that fails is its sender's
    // fault: the block is dropped, the sender blamed, and the height asked again of
    // another peer (unless the intake finds the node's own view is what differs).
    // The failing block's own sender: the run may hold blocks of several answers.
    const std::string& sender = held.sender(f, from);
    if (f < run.size() && f < out.hashes.size() && ormek_pipeline::intake::body_fault(tip, run[f], intake.gate, out.hashes[f])) {
      auto v = intake.body_failed(run[f], out.hashes[f], ormek_pipeline::intake::Origin{sender, ormek_pipeline::intake::Road::Range}, why);
      tell_operator(v, "rr-backfill", why);
      body_refused_from = sender;
      last_refusal = v;
    }
    refused_range_height = std::min(refused_range_height.value_or(UINT64_MAX), run[std::min(f, run.size() - 1)].height());
    if (why.find("parent_hash mismatch") != std::string::npos) mismatch = sender;
    if (counters.range_errors++ % kRangeErrorLineEvery == 0)
      fmt::print(err_, "\U0001f534 rr-backfill(braid): cannot extend tip at H={} (chain.height={}) \u2014 {}\n",
                 f < run.size() ? run[f].height() : n, tip.next_height(), why);
    return false;
  }
  return !cut && !log_->blocked();
}

std::optional<std::string> DagRoad::settle_step(ChainTip& tip, uint64_t elapsed_ms, uint64_t grace_ms) {
  drain(tip);
  std::optional<uint64_t> selected;
  if (auto sel = braid.selected_tip())
    if (auto it = bodies.find(*sel); it != bodies.end()) selected = it->second.header.height;
  const uint64_t next = tip.next_height();
  const bool unapplied = selected && (tip.blocks.empty() || next <= *selected);
  if (unapplied && elapsed_ms < grace_ms) return std::nullopt;
  const uint64_t h = next ? next - 1 : 0;
  if (selected && *selected + 1 > next)
    return fmt::format(
        "\u23f9 graceful shutdown: {} frontier block(s) above H={} were NOT certified within {} ms \u2014 they will "
        "be re-minted on restart; a follower that applied them needs ORMEK_FOLLOWER_REORG=1 to rejoin",
        *selected + 1 - next, h, grace_ms);
  return fmt::format("\u23f9 graceful shutdown: frontier fully settled at H={} ({:.1f}s)", h,
                     double(elapsed_ms) / 1000.0);
}

bool DagRoad::retry_log(ChainTip& tip) {
  if (!log_->blocked()) return true;
  (void)log_->retry();
  if (log_->blocked()) return false;
  if (publish_owed_) {
    publish_owed_ = false;
    ports_->applied(tip);
  }
  return true;
}

void DagRoad::drain(ChainTip& tip) {
  // Until the log holds every applied block, nothing more is applied.
  if (!retry_log(tip)) return;
  RuleSink sink(*log_, log_next_);
  const auto out = ormek_pipeline::dag::dag_drain_apply(braid, bodies, tip, sink, bridges, tracking, intake.gate, &late_free);
  log_next_ = sink.next();
  counters.applied += out.applied;
  counters.order_skipped += out.skipped;
  counters.apply_failed += out.refused;
  // A body that failed under a header that continued the chain is its sender's fault;
  // the block is asked for again (ask_missing) and may come from another peer.
  // Bodies applied (moved to the window), evicted or refused give their charges back at
  // once: a drain that applied or refused any looks, as does every 32nd drain and one
  // that finds more charged than stored (evictions). An honest peer's applied blocks
  // must not eat into its share.
  if (held_bodies.size() > 0 && (out.applied > 0 || out.refused > 0 || ++held_sweeps_ % 32 == 0 ||
                                 held_bodies.size() > bodies.size()))
    held_bodies.sweep([this](const Hash32& x) { return bodies.contains(x) && !bodies.header_only(x); });
  if (drained_refusals_.size() > 256) drained_refusals_.clear();  // none is read outside a gossip call
  for (const auto& r : out.refusals) {
    auto s = senders_.find(r.hash);
    if (s == senders_.end()) continue;
    Block probe;
    probe.header.height = r.height;
    const auto v = intake.body_failed(probe, r.hash, ormek_pipeline::intake::Origin{s->second, ormek_pipeline::intake::Road::Gossip}, r.why,
                                      &r.body);
    tell_operator(v, "gossip", r.why);
    last_refusal = v;
    drained_refusals_.emplace_back(r.hash, v);
    senders_.erase(s);
  }
  if (out.refused > 0) ask_missing({}, std::nullopt);
  if (out.applied == 0 && !publish_owed_) return;
  // Append before publish: a state whose records the log lacks is published once they land.
  if (log_->blocked()) {
    publish_owed_ = true;
    return;
  }
  publish_owed_ = false;
  ports_->applied(tip);
}

std::optional<MintBase> DagRoad::mint_base(const ChainTip& tip) {
  if (log_->blocked()) return std::nullopt;
  auto f = ormek_pipeline::frontier::dag_build_frontier(tip, braid, bodies, intake.gate);
  // A body that fails on the frontier is refused and the frontier built again on the best
  // tip left, so one bad body never holds minting at its height.
  bool refused = false;
  for (int k = 0; k < kFrontierRefusals && f.reason == "apply-err" && f.refused; ++k) {
    ormek_pipeline::dag::dag_refuse_block(braid, bodies, *f.refused);
    ++counters.frontier_refused;
    refused = true;
    f = ormek_pipeline::frontier::dag_build_frontier(tip, braid, bodies, intake.gate);
  }
  if (refused) ask_missing({}, std::nullopt);
  last_frontier = FrontierReport{f.reason, f.selected_height, f.walked, f.applied, f.tip.next_height()};
  if (f.reason && !cfg_.mint_on_broken_spine) {
    if (f.missing_parent) ask({*f.missing_parent}, std::nullopt);
    const uint64_t before = counters.broken++;
    if (before % 256 == 0) {
      const std::string fetching = f.missing_parent ? fmt::format(", fetching {}", hex4(*f.missing_parent)) : "";
      fmt::print(err_,
                 "\u26d4 not minting: our path to the selected tip H={} is broken ({}; walked {}, applied {}, frontier "
                 "H={}){} \u2014 {} ticks skipped\n",
                 f.selected_height, *f.reason, f.walked, f.applied, f.tip.next_height(), fetching, counters.broken);
    }
    return std::nullopt;
  }
  MintBase base;
  base.tip = std::move(f.tip);
  if (base.tip.tip_hash) base.merge_parents = braid.merge_tips(*base.tip.tip_hash, kMergeTipsMax);
  base.topology = ormek_pipeline::dag::compute_topology_commitment(&braid, base.tip.next_height());
  return base;
}

void DagRoad::own_block(Block b, const Hash32& hash, std::vector<ormek_pipeline::dag::SettledRef> settled, ChainTip& tip) {
  own_block(std::move(b), hash, std::move(settled), tip, ormek_chain_log::chain_log::raw_number(hash));
}

// The mint's own block on the DAG road: into the braid and the store, then the drain.
class DagRoad::OwnLedger final : public ormek_pipeline::intake::Ledger {
 public:
  OwnLedger(DagRoad& road, ChainTip& tip, std::vector<ormek_pipeline::dag::SettledRef>& settled, ormek_pipeline::dag::RawOrigin origin)
      : road_(road), tip_(tip), settled_(settled), origin_(origin) {}
  ormek_pipeline::intake::Verdict take(Block&& b, const Hash32& hash, vesk_core::Bytes, const ormek_pipeline::intake::Origin&) override {
    ormek_pipeline::intake::Verdict v;
    v.height = b.header.height;
    v.outcome = ormek_pipeline::intake::Outcome::Held;
    road_.take_own(std::move(b), hash, std::move(settled_), tip_, origin_);
    if (tip_.next_height() > v.height && tip_.tip_hash == hash) v.outcome = ormek_pipeline::intake::Outcome::Applied;
    return v;
  }

 private:
  DagRoad& road_;
  ChainTip& tip_;
  std::vector<ormek_pipeline::dag::SettledRef>& settled_;
  ormek_pipeline::dag::RawOrigin origin_;
};

void DagRoad::own_block(Block b, const Hash32& /*hash: the intake hashes the header itself*/,
                        std::vector<ormek_pipeline::dag::SettledRef> settled, ChainTip& tip, ormek_pipeline::dag::RawOrigin origin) {
  OwnLedger into(*this, tip, settled, origin);
  const auto v = intake.offer(std::move(b), ormek_pipeline::intake::Origin{{}, ormek_pipeline::intake::Road::Mint}, into);
  if (v.outcome == ormek_pipeline::intake::Outcome::RefusedHeader)
    fmt::print(err_, "\u26a0 braid: own block H={} refused: {}\n", v.height, v.why);
}

void DagRoad::take_own(Block b, const Hash32& hash, std::vector<ormek_pipeline::dag::SettledRef> settled, ChainTip& tip,
                       ormek_pipeline::dag::RawOrigin origin) {
  auto out = braid.insert(BlockView::from(b.header));
  if (out.kind == InsertOutcome::Kind::Rejected)
    fmt::print(err_, "\u26a0 braid: own block H={} rejected: {}\n", b.header.height, out.reason);
  store(hash, std::move(b), origin);
  if (!settled.empty()) {
    tracking.insert_or_assign(hash, std::move(settled));
    if (tracking.size() >= ormek_pipeline::dag::kTrackingPruneAt) ormek_pipeline::dag::prune_mint_hash_tracking(tracking, bodies);
  }
  drain(tip);
}

void DagRoad::finality(uint64_t height, const Hash32& hash, ChainTip& tip) {
  if (grandpa_preferred) {
    grandpa_preferred(braid, tip);
    (void)ormek_grandpa::grandpa_node::apply_final(braid, pending_final,
                                    [this](const std::string& line) { fmt::print(err_, "{}\n", line); });
  } else if (auto v = ports_->vote(braid, bodies, tip, height, hash)) {
    if (auto p = ports_->publish(kFinalityVotesTopic, std::move(*v)); !p.ok())
      fmt::print(err_, "\u26a0 publish finality vote H={} failed: {}\n", height, p.error());
  }
  ports_->finality_gate(braid, bodies);
}

ormek_api::shapes::DagSnapshot DagRoad::summary(uint64_t now_ms) const {
  ormek_api::shapes::DagSnapshot s;
  for (auto& b : braid.recent_summary(kDagSummaryBlocks))
    s.blocks.push_back({b.hash, b.parent, b.merge_parents, b.height, b.producer, b.blue_score, b.is_blue});
  s.k = braid.config().ghostdag_k;
  s.updated_at_ms = now_ms;
  return s;
}

std::string DagRoad::status_line(const ChainTip& tip) const {
  const double s = secs_since(loop_start, ports_->now());
  const auto st = braid.stats();
  return fmt::format(
      "\U0001f578 braid: recv {} ({:.1f}/s) \u00b7 applied {} \u00b7 ord-skipped {} \u00b7 below-final {} \u00b7 "
      "rejected {} \u00b7 apply-fail {} \u00b7 window {} pending {} final H={} tip H={} \u00b7 order_hash {} \u00b7 "
      "{} txs ({:.0f} TPS)",
      counters.received, double(counters.received) / s, counters.applied, counters.order_skipped,
      counters.below_final, counters.rejected, counters.apply_failed, st.records, st.parked, st.final_height,
      tip.next_height(), hex8(braid.order_hash()), counters.txs, double(counters.txs) / s);
}

std::optional<Block> DagRoad::lookup(const Hash32& hash, const ChainTip& tip) const {
  if (auto it = bodies.find(hash); it != bodies.end() && !bodies.header_only(hash)) return it->second;
  // Applied blocks leave the store (the newest keeps its header there); the window names
  // each one's hash in its successor's parent link (the newest in the tip hash), so no
  // header is hashed again.
  if (tip.blocks.empty()) return std::nullopt;
  if (tip.tip_hash == hash) return tip.blocks.back();
  for (size_t i = 1; i < tip.blocks.size(); ++i)
    if (tip.blocks[i].header.parent_hash == hash) return tip.blocks[i - 1];
  return std::nullopt;
}

}  // namespace ormek_node::arms
