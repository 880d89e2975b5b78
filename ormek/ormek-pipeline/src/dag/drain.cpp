#include "ormek_pipeline/dag/drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "ormek_chain_log/raw_origin.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_pipeline::dag {

using ormek_deruvarav::Braid;
using ormek_deruvarav::BraidConfig;

ChainLogSink::ChainLogSink(ormek_chain_log::chain_log::ChainLog& log) : log_(log) {
  if (auto h = log_.tip_real_height()) next_ = *h + 1;
}

vesk_core::Result<void, std::string> ChainLogSink::append(vesk_core::ByteSpan record) {
  auto r = log_.append_bytes(record);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  ++next_;
  return {};
}

uint64_t body_retain() {
  static const uint64_t retain = [] {
    auto v = vesk_core::env_unsigned("ORMEK_DAG_BODY_RETAIN");
    return (!v || *v == 0) ? uint64_t{1} : *v;
  }();
  return retain;
}

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

void print_append_failed(uint64_t height, const std::string& why) {
  fmt::print(stderr, "\U0001F534 chain log append FAILED at H={} {} {}\n", height, kDash, why);
}

// Appends the tip's window blocks the log lacks. False when an append failed (the
// failure has been printed) or the log is behind the window.
bool catch_up_log(const ChainTip& tip, RecordSink& sink) {
  while (sink.log_next_height() < tip.next_height()) {
    const uint64_t h = sink.log_next_height();
    const auto* b = tip.at(h);
    if (!b) {
      print_append_failed(h, "the block is no longer in the tip's window");
      return false;
    }
    auto rec = ormek_chain_log::chain_log::encode_record(*b);
    if (!rec.ok()) {
      print_append_failed(h, rec.error().message);
      return false;
    }
    if (auto a = sink.append(*rec); !a.ok()) {
      print_append_failed(h, a.error());
      return false;
    }
  }
  return true;
}

// The record of an applied block: the bytes it arrived in when they describe exactly
// this block, else a fresh encoding. A body stored from the very cache entry still held
// is known to be those bytes' decoding; any other entry is decoded to find out.
vesk_core::Result<vesk_core::Bytes, std::string> record_for(const BodyStore& bodies, const Hash32& hash,
                                                            const Block& body) {
  if (auto raw = ormek_chain_log::chain_log::take_raw_entry(hash)) {
    if (auto o = bodies.raw_origin.find(hash); o != bodies.raw_origin.end() && o->second == raw->number)
      return std::move(raw->bytes);
    if (auto dec = ormek_chain_log::chain_log::decode_record(raw->bytes); dec && *dec == body) return std::move(raw->bytes);
  }
  auto fresh = ormek_chain_log::chain_log::encode_record(body);
  if (!fresh.ok()) return vesk_core::Err(fresh.error().message);
  return std::move(*fresh);
}

void prune_bodies(BodyStore& bodies, const ChainTip& tip, LateFree* late) {
  if (tip.blocks.empty()) return;
  const uint64_t n = tip.next_height(), retain = body_retain();
  const uint64_t floor = n > retain ? n - retain : 0;
  for (auto it = bodies.begin(); it != bodies.end();) {
    if (it->second.header.height >= floor) {
      ++it;
      continue;
    }
    if (late) late->give(std::move(it->second));
    it = bodies.erase(it);
  }
  std::erase_if(bodies.raw_origin, [&](const auto& kv) { return !bodies.contains(kv.first); });
  std::erase_if(bodies.in_window, [&](const Hash32& h) { return !bodies.contains(h); });
}

}  // namespace

DrainOutcome dag_drain_apply(Braid& braid, BodyStore& bodies, ChainTip& tip, RecordSink& sink,
                             std::span<SettleBridge* const> bridges, MintTracking& tracking,
                             const chain::ProducerGate& gate, LateFree* late) {
  const bool order_log = vesk_core::env_is_one("ORMEK_DAG_ORDER_LOG");
  const bool retain_one = body_retain() == 1;
  DrainOutcome out;
  (void)braid.drain_ordered();
  if (!catch_up_log(tip, sink)) return out;

  const uint64_t final_h = braid.computed_final().value_or(0);
  const uint64_t n = tip.next_height();
  const size_t kept = tip.blocks.size();
  std::vector<Hash32> chain;
  if (auto cur = braid.selected_tip()) {
    Hash32 h = *cur;
    // Bounded by the store: a parent cycle cannot exist among distinct header hashes,
    // but the walk also stops after visiting every stored body once.
    for (size_t steps = 0; steps <= bodies.size(); ++steps) {
      auto it = bodies.find(h);
      if (it == bodies.end()) break;
      const uint64_t height = it->second.header.height;
      if (kept > 0 && height < n) break;
      if (height <= final_h) chain.push_back(h);
      h = it->second.header.parent_hash;
    }
  }
  std::reverse(chain.begin(), chain.end());

  for (const Hash32& hash : chain) {
    auto it = bodies.find(hash);
    if (it == bodies.end() || it->second.header.parent_hash != tip.expected_parent() ||
        it->second.header.height != tip.next_height()) {
      ++out.skipped;
      continue;
    }
    const uint64_t height = it->second.header.height;
    if (order_log)
      fmt::print(stderr, "\u26D3 ord #{} {}\n", height, vesk_core::hex_encode(vesk_core::ByteSpan(hash).first(12)));
    auto record = record_for(bodies, hash, it->second);
    // The store's mark names the record the body is the decoding of: the door adopts the
    // ledger our own mint committed for this block only for the body of the mint's record.
    RawOrigin origin;
    if (auto o = bodies.raw_origin.find(hash); o != bodies.raw_origin.end()) origin = o->second;
    // A refused body is needed after the failure, so the door only reads the stored one.
    // Once it applied, the newest applied block stays in the store for ORMEK_DAG_BODY_RETAIN,
    // whose readers take its header alone: at the default of one the window takes the
    // body's lists out of the store instead of a copy (the entry keeps the header); a
    // longer retention keeps whole bodies and the window a copy, made beside the commit.
    std::optional<ormek_state::OrmekState> replaced;
    bool taken = false;
    auto applied = retain_one ? tip.apply_taking_with_schedule(it->second, ormek_state::MASTER_WALLET_ROTATIONS, gate,
                                                               origin, late ? &replaced : nullptr, taken)
                              : tip.apply_copy_with_schedule(it->second, ormek_state::MASTER_WALLET_ROTATIONS, gate,
                                                             origin, late ? &replaced : nullptr);
    if (taken) bodies.in_window.insert(hash);
    if (replaced) late->give(std::move(*replaced));
    if (!applied.ok()) {
      fmt::print(stderr, "\U0001F534 braid spine apply FAILED at H={} {} {}\n", height, kDash,
                 applied.error().to_string());
      out.refusals.push_back({hash, height, applied.error().to_string(), {}});
      dag_refuse_block(braid, bodies, hash);
      // The refusal fingerprinted the body; that names it among the header's bodies.
      if (auto fps = refused_fingerprints(hash); !fps.empty()) out.refusals.back().body = fps.back();
      ++out.refused;
      continue;
    }
    ++out.applied;
    forget_wanted(hash);
    if (auto t = tracking.find(hash); t != tracking.end()) {
      const auto settled = std::move(t->second);
      tracking.erase(t);
      for (auto* b : bridges) b->confirm_applied(settled);
    }
    // The block is in the ledger; a record that cannot be written stops the drain and the
    // next drain appends it from the window first.
    if (!record.ok()) {
      print_append_failed(height, record.error());
      break;
    }
    if (sink.log_next_height() > height) continue;  // the log already holds this height
    if (sink.log_next_height() < height) break;      // the log lags: caught up next drain
    if (auto a = sink.append(*record); !a.ok()) {
      print_append_failed(height, a.error());
      break;
    }
  }
  prune_bodies(bodies, tip, late);
  return out;
}

void dag_refuse_block(Braid& braid, BodyStore& bodies, const Hash32& hash) {
  if (!bodies.contains(hash)) return;
  refuse_body(bodies, hash);
  (void)braid.refuse(hash);
}

bool dag_restore_block(Braid& braid, BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block,
                       RawOrigin origin) {
  if (!restore_body(bodies, capacity, hash, std::move(block), origin)) return false;
  (void)braid.readmit(hash);
  return true;
}

Braid dag_seed_braid(const ChainTip& tip, const BraidConfig& cfg) {
  fmt::print(stderr,
             "\U0001F578 braid config: final_depth={} max_window={} max_pending={} max_merge_parents={} ghostdag_k={}\n",
             cfg.final_depth, cfg.max_window, cfg.max_pending, cfg.max_merge_parents,
             cfg.ghostdag_k ? std::to_string(*cfg.ghostdag_k) : std::string("off (v1)"));
  const uint64_t base = tip.base_height;
  uint64_t start = base;
  std::optional<Braid> braid;
  if (base > 0 && !tip.blocks.empty()) {
    fmt::print(stderr, "\U0001F578 braid base-anchored at H={} (pruned window; pre-window ancestry trusted-local)\n",
               base);
    // The anchor is trusted at its height and blue scores start above it.
    braid.emplace(Braid::new_with_base(cfg, tip.blocks.front().hash(), base));
    start = base == UINT64_MAX ? base : base + 1;
  } else {
    braid.emplace(cfg);
  }
  uint64_t seeded = 0;
  if (!tip.blocks.empty()) {
    for (uint64_t h = start; h <= tip.tip_height() && h >= start; ++h) {
      const Block* b = tip.at(h);
      if (!b) break;
      auto view = ormek_deruvarav::BlockView::from(b->header);
      for (const auto& mp : b->header.merge_parents) braid->anchor_trusted(mp, h == 0 ? 0 : h - 1);
      if (braid->insert(std::move(view)).kind == ormek_deruvarav::InsertOutcome::Kind::Accepted) ++seeded;
      if (h == UINT64_MAX) break;
    }
  }
  fmt::print(stderr, "\U0001F578 braid seeded with {} local window blocks\n", seeded);
  if (vesk_core::env_is_one("ORMEK_DAG_ANCHOR_SEED") && cfg.cert_fork_choice && !tip.blocks.empty()) {
    const auto& last = tip.blocks.back();
    auto outcome = braid->set_certified(last.header.height, last.hash());
    static constexpr const char* kNames[] = {"Raised",    "AlreadyCovered", "AheadOfTip",
                                             "NotOnSpine", "Followed",       "ConflictsWithFinal"};
    fmt::print(stderr, "\U0001F578 braid anchored at the settled tip H={} ({})\n", last.header.height,
               kNames[size_t(outcome)]);
  }
  return std::move(*braid);
}

}  // namespace ormek_pipeline::dag
