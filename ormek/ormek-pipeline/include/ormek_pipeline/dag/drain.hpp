// The ordered drain: turns braid finality into ledger state. It walks the braid's
// selected chain back to the applied tip, applies the final blocks on it lowest first
// through the tip's door, hands each applied block's record to the record sink (the
// chain log) and lets the feature bridges forget the work a locally minted block
// settled. A block that fails is refused and its body dropped. `dag_seed_braid` builds
// the braid at boot from the tip's window.
//
// Runs on the node's main task, which owns the braid, the store, the tip and tracking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ormek_deruvarav/braid.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_pipeline/dag/late_free.hpp"

namespace ormek_pipeline::dag {

using block::ChainTip;

struct DrainOutcome {
  DrainOutcome() = default;
  DrainOutcome(uint64_t a, uint64_t s, uint64_t r) : applied(a), skipped(s), refused(r) {}
  uint64_t applied = 0;
  uint64_t skipped = 0;
  uint64_t refused = 0;
  // Each refused block's hash, height and why (its header continued the tip: the body
  // failed), for the road to blame whoever sent it.
  struct Refusal {
    vesk_core::Hash32 hash{};
    uint64_t height = 0;
    std::string why;
    vesk_core::Hash32 body{};  // the refused body's fingerprint, as the refused-body registry keeps it
  };
  std::vector<Refusal> refusals;
  // The counts alone.
  bool operator==(const DrainOutcome& o) const {
    return applied == o.applied && skipped == o.skipped && refused == o.refused;
  }
};

// Where applied records go. The drain first appends what the log lacks below the tip's
// next height (from the tip's window), so a failed append is made good by the next drain.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The height the next appended record must carry (0 for an empty log).
  virtual uint64_t log_next_height() const = 0;
  virtual vesk_core::Result<void, std::string> append(vesk_core::ByteSpan record) = 0;
};

// The node's sink: the chain log.
class ChainLogSink final : public RecordSink {
 public:
  explicit ChainLogSink(ormek_chain_log::chain_log::ChainLog& log);
  uint64_t log_next_height() const override { return next_; }
  vesk_core::Result<void, std::string> append(vesk_core::ByteSpan record) override;

 private:
  ormek_chain_log::chain_log::ChainLog& log_;
  uint64_t next_ = 0;
};

// A feature bridge's side of a settled block: drop the work the block carried.
class SettleBridge {
 public:
  virtual ~SettleBridge() = default;
  virtual void confirm_applied(const std::vector<SettledRef>& settled) = 0;
};

// ORMEK_DAG_BODY_RETAIN, read once per process: decimal, optional "+"; 0/unset/bad give 1.
uint64_t body_retain();

// `bridges` in the order send, bridge, exchange, stablecoin, stablecoin bridge, shielded.
// `late`, when given, destroys the pruned bodies and the ledger versions the applied
// blocks replace, off this thread.
DrainOutcome dag_drain_apply(ormek_deruvarav::Braid& braid, BodyStore& bodies, ChainTip& tip, RecordSink& sink,
                             std::span<SettleBridge* const> bridges, MintTracking& tracking,
                             const chain::ProducerGate& gate, LateFree* late = nullptr);

// `cfg`: the braid's parameters, which the node reads from its settings.
ormek_deruvarav::Braid dag_seed_braid(const ChainTip& tip, const ormek_deruvarav::BraidConfig& cfg);

// A block whose stored body failed to apply (the drain, or the mint frontier's
// "apply-err"): the body is refused (`refuse_body`) and the braid stops offering the block,
// and every block built on it, as its selected tip, so neither the frontier nor the drain
// keeps returning to it. The header stays in the braid. No effect on a hash without a
// stored body.
void dag_refuse_block(ormek_deruvarav::Braid& braid, BodyStore& bodies, const Hash32& hash);
// A received body for a block the braid already knows: kept only as `restore_body` rules
// (wanted, and unlike every refused version); a kept body lifts the braid's refusal, so
// the block and its descendants compete again. True when kept.
bool dag_restore_block(ormek_deruvarav::Braid& braid, BodyStore& bodies, uint64_t capacity, const Hash32& hash,
                       Block block, RawOrigin origin = std::nullopt);

}  // namespace ormek_pipeline::dag
