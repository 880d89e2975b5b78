// The producer's tick: gates, mint, encode, then apply, append and publish (straight
// line) or hand the block to the DAG road and publish it.
#include "ormek_node/arms/produce_tick.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "ormek_emission/coinbase.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/chain_log.hpp"
#include "ormek_node/coinbase/body.hpp"
#include "ormek_node/genesis.hpp"
#include "ormek_node/mint/mint.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/roots.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node::arms {

namespace {

double secs_since(Instant a, Instant b) {
  const double s = b < a ? 0.0 : std::chrono::duration<double>(b - a).count();
  return s < 1e-6 ? 1e-6 : s;
}

uint64_t minus1(uint64_t h) { return h ? h - 1 : 0; }

std::string short_hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), 4)); }

}  // namespace

void SyncGate::count_wait(std::FILE* err, const std::string& line) {
  const uint64_t before = waits_++;
  if (before % 256 == 0) fmt::print(err, "{}\n", line);
}

bool SyncGate::pass(const NetView& net, uint64_t next, Instant now, std::FILE* err) {
  if (!net.best_reported) {
    if (now - boot_ >= std::chrono::seconds(wait_s_)) return true;
    count_wait(err, fmt::format("\u23f3 not minting yet: no peer has told us its height ({} ticks)", waits_ + 1));
    return false;
  }
  const uint64_t best = *net.best_reported;
  const uint64_t lag = best > next ? best - next : 0;
  if (lag <= margin_) return true;
  if (gave_up_ && best <= gave_up_best_) return true;
  if (!progress_next_ || *progress_next_ != next || (gave_up_ && best > gave_up_best_)) {
    progress_next_ = next;
    progress_at_ = now;
    gave_up_ = false;
  }
  if (now - progress_at_ >= std::chrono::seconds(wait_s_)) {
    fmt::print(err, "\u26a0 network height {} not reachable (no progress in {}s) \u2014 minting on our chain\n", best,
               wait_s_);
    gave_up_ = true;
    gave_up_best_ = best;
    return true;
  }
  count_wait(err, fmt::format("\u23f3 not minting: our settled H={} is {} behind the network's {} \u2014 catching up "
                              "first ({} ticks)",
                              minus1(next), lag, minus1(best), waits_ + 1));
  return false;
}

ProduceTick::ProduceTick(ProduceConfig c, chain::ProducerGate g, Instant boot, ChainLogAppend* l, std::FILE* o,
                         std::FILE* e)
    : cfg(std::move(c)),
      gate(std::move(g)),
      log(l),
      out(o),
      err(e),
      sync(boot, cfg.sync_margin, cfg.sync_wait_s),
      loop_start(boot) {
  if (cfg.feed_every == 0) cfg.feed_every = 1;
}

std::string ProduceTick::block_line(const block::Block& b, const vesk_core::Hash32& hash, const std::string& prod_tag) {
  std::string parents;
  auto add = [&](const vesk_core::Hash32& p) {
    if (!parents.empty()) parents += ',';
    parents += '"' + short_hex(p) + '"';
  };
  for (const auto& p : b.header.merge_parents) add(p);
  if (b.header.height > 0) add(b.header.parent_hash);
  ormek_state::StateRoots roots{b.header.wallet_state_root, b.header.dex_state_root, b.header.event_log_root,
                                b.header.contract_state_root};
  std::string line = fmt::format("\U0001f4e6{{\"h\":{},\"hash\":\"{}\",\"parents\":[{}],\"prod\":\"{}\",\"tiphash\":\"{}\"",
                                 b.header.height, short_hex(hash), parents, prod_tag, vesk_core::hex_encode(hash));
  line += ",\"roots\":" + vesk_codec::to_json_string(roots) + "}";
  return line;
}

void ProduceTick::publish_records(const std::vector<ChainLogAppend::Record>& recs, ProducePorts& ports) {
  for (const auto& [h, bytes] : recs) {
    if (auto p = ports.publish(kBlocksTopic, bytes); !p.ok())
      fmt::print(err, "\u26a0 publish block H={} failed: {}\n", h, p.error());
  }
}

std::optional<ormek_emission::u128> ProduceTick::emission_reward(const block::ChainTip& chain,
                                                                 const block::ChainTip& tip, bool chainwide,
                                                                 uint64_t now_s) {
  if (!emission) return std::nullopt;
  if (cfg.emission_chainwide) {
    const uint64_t settled_ts = chain.blocks.empty() ? now_s : chain.blocks.back().header.timestamp_ms / 1000;
    emission->feed_settled_height(emission_fed, chain.next_height(), settled_ts, now_s);
  }
  if (!chainwide) return emission->calculate_block_reward(now_s, tip.state.native_supply);
  // The block rate the controller has seen: samples over their time span (at least 1 s).
  const auto& samples = emission->rate_samples();
  double rate = 1.0;
  if (samples.size() >= 2) {
    const uint64_t span = samples.back().first > samples.front().first ? samples.back().first - samples.front().first : 0;
    rate = std::clamp(double(samples.size()) / double(std::max<uint64_t>(span, 1)), 0.001, 100'000.0);
  }
  return emission->chainwide_reward(now_s, tip.state.cap_supply(), rate);
}

void ProduceTick::steer_rate(ProducePorts& ports) {
  if (!governor) return;
  auto offer = [&](std::chrono::microseconds p) {
    if (p == period) return;
    period = p;
    new_period_ = p;
  };
  // No payment queues feed this node's blocks, so the settlement boost sees none pending.
  if (governor->settlement)
    if (auto p = governor->on_block(0)) offer(*p);
  if (produced % 16 == 0) offer(governor->update(ports.mempool_len()));
}

std::optional<uint64_t> ProduceTick::tick(block::ChainTip& tip, bool& minting_open, ProducePorts& ports) {
  const Instant now = ports.now();
  const NetView net = ports.net_view();
  bool gated = true;
  if (ports.solo_mint()) {
    if (!minting_open) {
      minting_open = true;
      fmt::print(err, "\U0001f3ed SOLO_MINT \u2014 dev proof, minting without a peer\n");
    }
    gated = false;
  } else if (net.connected > 0) {
    if (!grace_start) {
      grace_start = now;
      fmt::print(err, "\U0001f91d peer connected \u2014 minting block 1 in {}ms (mesh-graft grace)\n", cfg.grace_ms);
    } else if (!minting_open && now - *grace_start >= std::chrono::milliseconds(cfg.grace_ms)) {
      minting_open = true;
      fmt::print(err, "\U0001f3ed grace elapsed \u2014 streaming blocks now\n");
    }
  } else {
    grace_start.reset();
    minting_open = false;
  }
  if (gated && cfg.sync_gate && minting_open && !sync.pass(net, tip.next_height(), now, err)) return std::nullopt;
  if (!minting_open || !may_mint) return std::nullopt;
  // What an earlier failed append left behind goes first; until it lands nothing is minted.
  if (dag) {
    if (!dag->retry_log(tip)) return std::nullopt;
  } else if (log->blocked()) {
    publish_records(log->retry(), ports);
    if (log->blocked()) return std::nullopt;
  }
  // DAG mode mints on the frontier (the chain carried through the selected tip's
  // unsettled bodies); a broken path to it ends the tick (the road asked for what it lacks).
  std::optional<MintBase> base;
  if (dag) {
    base = dag->mint_base(tip);
    if (!base) return std::nullopt;
  }
  const block::ChainTip& on = base ? base->tip : tip;

  const uint64_t pull = cfg.txgen > 0 ? cfg.txgen : kDefaultMempoolPull;
  std::vector<coinbase::Candidate> txs;
  for (auto& stx : ports.pull_mempool(pull)) {
    const auto id = ormek_tx::OrmekTx::hash(stx.tx);
    txs.push_back({std::move(stx), id});
  }
  const uint64_t now_s = ports.unix_ms() / 1000;
  const bool chainwide = ports.emission_chainwide();
  const auto reward = emission_reward(tip, on, chainwide, now_s);
  auto minted = mint::mint_next_block_with_schedule(
      on, base ? base->merge_parents : std::vector<vesk_core::Hash32>{}, txs, reward, nullptr,
      base ? base->topology : std::nullopt, std::nullopt, ormek_state::MASTER_WALLET_ROTATIONS, gate, ports.unix_ms());
  (void)coinbase::take_rejections();
  if (!minted.ok()) {
    fmt::print(err, "\u26a0 mint_next_block failed: {}\n", minted.error());
    return std::nullopt;
  }
  block::Block b = std::move(minted->block);
  const uint64_t h = b.header.height;
  const auto hash = b.header.hash();
  // Encode before apply: a block the log cannot hold is never applied.
  auto rec = chain_log::encode_record(b);
  if (!rec.ok() || rec->empty()) {
    fmt::print(err, "\u26a0 producer self-apply H={} failed: {}\n", h,
               rec.ok() ? std::string("empty chain-log record") : rec.error().message);
    return std::nullopt;
  }
  chain_log::remember_raw(hash, *rec);
  const std::string line = block_line(b, hash, cfg.prod_tag);
  std::vector<ChainLogAppend::Record> landed;
  if (dag) {
    // The block settles through the braid: the drain applies it once it is final and
    // the log takes its record then. Peers get it now.
    dag->own_block(std::move(b), hash, std::move(minted->settled), tip);
    landed.emplace_back(h, std::move(*rec));
  } else {
    if (auto a = tip.apply_with_schedule(std::move(b), ormek_state::MASTER_WALLET_ROTATIONS, gate); !a.ok()) {
      fmt::print(err, "\u26a0 producer self-apply H={} failed: {}\n", h, a.error().to_string());
      return std::nullopt;
    }
    landed = log->append(h, std::move(*rec));
    ports.applied(tip);
  }
  if (reward && emission) {
    emission->add_paid_reward(*reward);
    if (!chainwide) emission->add_block(h, now_s, now_s);
    if (h % 32 == 0) ormek_emission::coinbase::save_controller(emission_dir, *emission);
  }
  ++produced;
  steer_rate(ports);
  txs_total += txs.size();
  if (produced == 1 || produced % cfg.feed_every == 0) {
    fmt::print(out, "{}\n", line);
    std::fflush(out);
  }
  if (produced == 1) fmt::print(err, "\U0001f4cb egress policy: block gossip = HotMesh \u2192 {} (bulk never rides Tor)\n", "Mesh");
  // Append before publish: a straight-line block the log lacks stays unpublished until it
  // lands.
  publish_records(landed, ports);
  if (dag) {
    dag->finality(h, hash, tip);
  } else if (auto v = ports.vote(h, hash)) {
    if (auto p = ports.publish(kFinalityVotesTopic, std::move(*v)); !p.ok())
      fmt::print(err, "\u26a0 publish finality vote H={} failed: {}\n", h, p.error());
  }
  if (produced % 100 == 0) {
    const double s = secs_since(loop_start, now);
    fmt::print(err, "\U0001f3ed produced {} blocks ({:.1f}/s) \u00b7 {} txs ({:.0f} TPS verify-once) \u2014 tip H={}\n",
               produced, double(produced) / s, txs_total, double(txs_total) / s, tip.next_height());
  }
  return h;
}

}  // namespace ormek_node::arms
