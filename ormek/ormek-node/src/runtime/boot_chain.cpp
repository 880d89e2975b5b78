// Boot: genesis check, snapshot plus tail, or full replay.
#include "ormek_node/runtime/boot_chain.hpp"

#include "fmt/format.h"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_node/runtime/boot_progress.hpp"
#include "ormek_node/runtime/replay_step.hpp"
#include "ormek_pipeline/snapshot.hpp"

namespace ormek_node::runtime {

namespace {

using vesk_core::Err;
using Out = vesk_core::Result<BootedChain, BootEnd>;

BootEnd body_error(std::string text) { return BootEnd{1, std::move(text)}; }

double secs_since(early_stop::Instant a, early_stop::Instant b) {
  return b < a ? 0.0 : std::chrono::duration<double>(b - a).count();
}

std::string opt_form(std::optional<uint64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// The master wallet a genesis block names, in hex ("none" without one).
std::string genesis_master_text(const ormek_chain_log::block::Block& b) {
  for (const auto& m : b.transition.mutations)
    if (const auto* set = std::get_if<ormek_state::SetMasterWallet>(&static_cast<const ormek_state::StateMutation::variant&>(m)))
      return ormek_pipeline::hex_fmt::hex_full(set->wallet);
  return "none";
}

// The genesis of an empty log: encoded first, so the log never gets a partial record.
Out init_genesis(const BootChainEnv& env, ormek_chain_log::chain_log::ChainLog& log, ormek_chain_log::block::Block genesis) {
  const auto hash = genesis.hash();
  auto rec = ormek_chain_log::chain_log::encode_record(genesis);
  if (!rec.ok()) return Err(body_error("encode genesis record: " + rec.error().message));
  ormek_pipeline::block::ChainTip tip;
  if (auto e = env.apply(tip, std::move(genesis))) return Err(body_error("apply genesis: " + *e));
  if (auto a = log.append_bytes(*rec); !a.ok()) return Err(body_error("append genesis: " + a.error().message));
  if (auto s = log.sync(); !s.ok()) return Err(body_error("sync chain.log: " + s.error().message));
  fmt::print(env.err, "\u2713 chain initialised at H=0 \u2014 genesis hash {}\n", ormek_pipeline::hex_fmt::hex_short_block(hash));
  return BootedChain{std::move(tip), BootedChain::Path::Genesis};
}

// Runs one replay with the step; returns (records read) or the replay's error text.
template <class ReplayFn>
vesk_core::Result<uint64_t, std::string> run_replay(const BootChainEnv& env, ReplayStep& step, ReplayFn&& replay) {
  step.begin(env.now());
  return replay([&step](ormek_chain_log::block::Block&& b) { step(std::move(b)); });
}

// Step 6: the snapshot boot; none means "fall back to the full replay".
std::optional<BootedChain> try_snapshot_boot(const BootChainEnv& env, ormek_chain_log::chain_log::ChainLog& log, uint64_t n,
                                             early_stop::Instant boot_start) {
  auto snap = ormek_pipeline::snapshot::load_state(env.dir);
  if (!snap) {
    fmt::print(env.err, "\u2139 no usable state snapshot at {} ({}) \u2014 full replay\n",
               (env.dir / ormek_pipeline::snapshot::kFileName).string(), ormek_pipeline::snapshot::diagnose_state(env.dir));
    return std::nullopt;
  }
  const uint64_t s = snap->snapshot_height;
  if (s >= n) {
    fmt::print(env.err,
               "\u26a0 snapshot @H={} is AHEAD of chain.log (height {}) \u2014 log truncated? ignoring snapshot, full "
               "replay\n",
               s, n);
    return std::nullopt;
  }
  std::optional<vesk_core::Hash32> snap_hash;
  if (!snap->blocks.empty()) snap_hash = snap->blocks.back().hash();
  std::optional<vesk_core::Hash32> log_hash;
  if (auto b = log.get_by_height(s)) log_hash = b->hash();
  if (snap_hash != log_hash) {
    fmt::print(env.err, "\u26a0 snapshot tip @H={} does not match chain.log at that height \u2014 falling back to full replay\n",
               s);
    return std::nullopt;
  }
  ormek_pipeline::block::ChainTip tip = ormek_pipeline::snapshot::restore(std::move(*snap));
  const uint64_t target = log.tip_real_height().value_or(s);
  ReplayStep step{tip, env.dir, env.apply, tail_replay_phase(s, target),
                  rebuild_interval_secs(env.snapshot_min_gap_secs()), *env.stop};
  auto r = run_replay(env, step,
                      [&](auto&& cb) { return ormek_chain_log::chain_log::ChainLog::replay_from(env.dir, s + 1, cb, env.prepare); });
  if (!r.ok()) {
    fmt::print(env.err, "\u26a0 snapshot tail replay failed: {} \u2014 falling back to full replay\n", r.error());
    return std::nullopt;
  }
  const auto last = log.tip_real_height();
  if (last && tip.next_height() == *last + 1) {
    fmt::print(env.err, "\u26a1 snapshot boot: H={} + tail {} blocks ({:.1f}s) \u2192 resuming at H={} (window base {})\n",
               s, *r, secs_since(boot_start, env.now()), tip.next_height(), tip.base_height);
    return BootedChain{std::move(tip), BootedChain::Path::Snapshot};
  }
  fmt::print(env.err,
             "\u26a0 snapshot boot incomplete: chain H={} vs log real-tip-next {} (tail read {}, applied {}) \u2014 "
             "falling back to full replay\n",
             tip.next_height(), opt_form(last ? std::optional<uint64_t>(*last + 1) : std::nullopt), *r, step.applied);
  return std::nullopt;
}

Out full_replay(const BootChainEnv& env, ormek_chain_log::chain_log::ChainLog& log) {
  ormek_pipeline::block::ChainTip tip;
  const uint64_t target = log.tip_real_height().value_or(0);
  ReplayStep step{tip, env.dir, env.apply, full_replay_phase(target),
                  rebuild_interval_secs(env.snapshot_min_gap_secs()), *env.stop};
  auto r = run_replay(env, step, [&](auto&& cb) -> vesk_core::Result<uint64_t, std::string> {
    auto x = ormek_chain_log::chain_log::ChainLog::replay(env.dir, cb, env.prepare);
    if (!x.ok()) return Err(x.error().message);
    return *x;
  });
  if (!r.ok()) return Err(body_error(r.error()));
  const uint64_t read = *r, applied = step.applied, h = tip.next_height();
  if (read > 0 && (applied == 0 || h == 0)) {
    fmt::print(env.err,
               "\n\U0001f6d1 FATAL: replay read {} blocks but applied {} (chain at H={}).\n"
               "   Every block was REJECTED \u2014 binary incompatible with chain data.\n"
               "   Refusing to re-genesis over the existing log.\n\n",
               read, applied, h);
    return Err(BootEnd{1, {}});
  }
  fmt::print(env.err,
             "\u267b\ufe0f  RECOVERED {} blocks from chain.log (streamed, {} applied) \u2192 resuming at H={} (window "
             "base {})\n",
             read, applied, h, tip.base_height);
  return BootedChain{std::move(tip), BootedChain::Path::FullReplay};
}

// Records at or above the next height were not applied; appending behind them would give
// the log two records of one height.
vesk_core::Result<void, BootEnd> cut_unapplied(const BootChainEnv& env, ormek_chain_log::chain_log::ChainLog& log, uint64_t next) {
  const auto last = log.tip_real_height();
  if (!last || *last < next || next == 0) return {};
  const uint64_t before = log.record_count();
  if (auto c = log.cut_to_height(next - 1); !c.ok()) return Err(body_error("cut chain.log: " + c.error().message));
  fmt::print(env.err,
             "\u26a0 chain.log: cut {} record(s) at or above H={} that did not apply (kept aside as chain.log.cut-*)\n",
             before - log.record_count(), next);
  return {};
}

}  // namespace

vesk_core::Result<BootedChain, BootEnd> boot_chain(const BootChainEnv& given, std::unique_ptr<ormek_chain_log::chain_log::ChainLog>& slot) {
  auto genesis = given.build_genesis();
  if (!genesis.ok()) return Err(body_error(genesis.error()));
  const auto genesis_hash = genesis->hash();
  BootChainEnv env = given;
  if (env.gate) {
    ormek_pipeline::chain::ProducerGate gate = *env.gate;
    gate.genesis_hash = genesis_hash;
    auto door = ormek_pipeline::intake::replay_road(std::move(gate), ormek_pipeline::intake::Road::BootReplay);
    env.apply = std::move(door.apply);
    env.prepare = std::move(door.prepare);
  }
  auto opened = ormek_chain_log::chain_log::ChainLog::open(env.dir);
  if (!opened.ok()) return Err(body_error("open chain.log: " + opened.error().message));
  slot = std::make_unique<ormek_chain_log::chain_log::ChainLog>(std::move(*opened));
  ormek_chain_log::chain_log::ChainLog& log = *slot;

  const uint64_t n = log.record_count();
  std::optional<BootedChain> booted;
  if (n == 0) {
    auto g = init_genesis(env, log, std::move(*genesis));
    if (!g.ok()) return g;
    booted = std::move(*g);
    // A fresh chain has no replay to stop, but the services are wired after this (the
    // court derives its seal key, stores open): a Ctrl-C meanwhile is kept for the loop,
    // which stops with a snapshot, instead of ending the process unhandled.
    if (env.install_console_handler) env.install_console_handler();
  } else {
    auto first = log.get(0);
    if (!first) {
      fmt::print(env.err, "\n\U0001f6d1 FATAL: chain.log reports height {} but block 0 is unreadable \u2014 refusing to start.\n\n",
                 n);
      return Err(BootEnd{1, {}});
    }
    if (first->hash() != genesis_hash) {
      fmt::print(env.err,
                 "\n\U0001f6d1 FATAL: genesis mismatch \u2014 refusing to start. chain.log left UNTOUCHED.\n"
                 "   expected (this binary): {}\n"
                 "   on disk (chain.log):    {}\n"
                 "   This binary is INCOMPATIBLE with the existing chain.\n"
                 "   \u2192 use a matching binary, restore a backup, or archive chain.log to start fresh.\n\n",
                 ormek_pipeline::hex_fmt::hex_short_block(genesis_hash), ormek_pipeline::hex_fmt::hex_short_block(first->hash()));
      return Err(BootEnd{1, {}});
    }
    // The header does not commit to the genesis master, so a log started under another
    // devnet master passes the hash check; replaying it would silently keep that master.
    if (first->transition != genesis->transition) {
      fmt::print(env.err,
                 "\n\U0001f6d1 FATAL: genesis master mismatch \u2014 refusing to start. chain.log left UNTOUCHED.\n"
                 "   expected (this node's settings): {}\n"
                 "   on disk (chain.log):             {}\n"
                 "   \u2192 start it with the ORMEK_DEVNET_MASTER_WALLET its chain began with, or archive chain.log "
                 "to start fresh.\n\n",
                 genesis_master_text(*genesis), genesis_master_text(*first));
      return Err(BootEnd{1, {}});
    }
    const auto boot_start = env.now();
    if (env.install_console_handler) env.install_console_handler();
    booted = try_snapshot_boot(env, log, n, boot_start);
    if (!booted) {
      auto f = full_replay(env, log);
      if (!f.ok()) return f;
      booted = std::move(*f);
    }
    if (auto c = cut_unapplied(env, log, booted->tip.next_height()); !c.ok()) return Err(std::move(c).error());
  }
  clear_boot_progress(env.dir);
  env.stop->flags->booted.store(true);
  return std::move(*booted);
}

}  // namespace ormek_node::runtime
