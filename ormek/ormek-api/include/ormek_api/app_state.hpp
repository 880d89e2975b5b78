// AppState: the shared handles every API handler reads. Built once by the node (or the
// fake node); copying it copies handles only. Each handle's object carries its own
// lock; no handler holds one across a suspension point, and the ledger copy's lock is
// always taken before a slot's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ormek_api/dag_snapshot.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/events.hpp"
#include "ormek_api/network_view.hpp"
#include "ormek_api/webhooks.hpp"
#include "ormek_finality/json_slot.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api {

namespace search {
class SharedSearch;
}
namespace mining {
class MiningBridge;
}
namespace mining_history {
class MiningHistoryStore;
}
namespace send {
class SendBridge;
}
namespace dex {
class DexBridge;
}
namespace usds {
class UsdsBridge;
}
namespace bridge {
class BridgeBridge;
}
namespace usds_bridge {
class UsdsBridgeBridge;
}
namespace nation {
class NationBridge;
}
namespace dezuro {
class DezuroStore;
}
namespace court {
class CourtBridge;
}

// The API's copy of the ledger: one immutable snapshot, replaced whole. Readers take a
// handle under the mutex and read it with no lock held; the writer swaps the handle.
// After applied blocks the writer installs the snapshot and the applied height
// (height::APPLIED) under the same mutex, so `load_at` never pairs a height with the
// ledger of another block.
class LedgerCopy {
 public:
  // A snapshot with the applied height it belongs to (height::UNSET: none yet).
  struct At {
    std::shared_ptr<const ormek_state::OrmekState> ledger;
    uint64_t height = UINT64_MAX;
  };
  explicit LedgerCopy(std::shared_ptr<const ormek_state::OrmekState> initial);
  std::shared_ptr<const ormek_state::OrmekState> load() const;
  // The snapshot and the applied height, read together.
  At load_at() const;
  // Replaces the snapshot; the applied height stays as it is.
  void store(std::shared_ptr<const ormek_state::OrmekState> next);
  // Replaces the snapshot and sets the applied height to `height`, as one step for `load_at`.
  void store(std::shared_ptr<const ormek_state::OrmekState> next, uint64_t height);

 private:
  mutable vesk_core::Mutex mu_;
  std::shared_ptr<const ormek_state::OrmekState> cur_ GUARDED_BY(mu_);
};

// A slot holding an optional JSON value as text (finality certificate, tip proof): the
// finality side's slot type, which the node fills.
using JsonSlot = ormek_finality::JsonSlot;

// The unsigned 64-bit member "height" of a slot's JSON object; with
// `look_inside_certificate`, failing that the "height" of its member "certificate".
std::optional<uint64_t> slot_height(std::string_view json, bool look_inside_certificate);

// What the node's mempool offers the API (the node adapts its backend to it).
class MempoolPort {
 public:
  virtual ~MempoolPort() = default;
  // Hands one batch over; returns how many were admitted.
  virtual uint64_t ingest(std::vector<ormek_tx::SignedTx> txs) = 0;
  virtual bool contains(const Hash32& id) const = 0;
  // The final height at which the mempool first admitted `id`, while it still holds it.
  virtual std::optional<uint64_t> first_seen_height(const Hash32& /*id*/) const { return std::nullopt; }

  // What became of one transaction handed over with `ingest_kept`.
  enum class Kept {
    admitted,  // in the mempool, and kept where the node keeps what it accepts
    refused,   // the mempool did not admit it
    unkept,    // admitted, but it could not be kept, so it was taken back out
  };
  using KeptDone = std::function<void(Kept)>;
  // Hands one transaction over; `done` runs once it is settled which of the three it is,
  // at once on the caller or later on another thread. A node with a mempool journal
  // answers `admitted` only once the transaction is on stable storage; this default, for
  // a mempool with nothing to keep, answers from `ingest` at once.
  virtual void ingest_kept(ormek_tx::SignedTx tx, KeptDone done);
};

// A shielded submission's state as the shielded bridge knows it.
struct ShieldedStatus {
  enum class Kind { Queued, Applied, Rejected } kind = Kind::Queued;
  uint32_t offers = 0;
  uint32_t refusals = 0;
  bool in_frontier = false;
  std::string reason;  // Rejected
};

class ShieldedStatusPort {
 public:
  virtual ~ShieldedStatusPort() = default;
  virtual std::optional<ShieldedStatus> status(const Hash32& id) const = 0;
};

class RecentBlocks;  // recent_blocks.hpp

struct AppState {
  std::shared_ptr<MempoolPort> mempool;
  std::shared_ptr<LedgerCopy> state;
  std::shared_ptr<JsonSlot> finality_certificate;
  std::shared_ptr<JsonSlot> tip_proof;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<events::WebhookRegistry> webhooks;
  std::shared_ptr<ShieldedStatusPort> shielded;  // may be null until the bridge exists

  // --- search: the engine behind its mutex, shared with the node's indexer (search.hpp);
  // with_defaults gives an empty in-memory engine.
  std::shared_ptr<search::SharedSearch> search;
  // --- end search

  // ---- DAG, network and finality views
  // The recent-DAG holder, shared with the node's loop (which calls update every 5 s).
  std::shared_ptr<deruvarav::DagSnapshotBridge> dag_snapshot;
  // The newest applied blocks (GET /v1/blocks/recent); the node adds to it as it applies.
  std::shared_ptr<RecentBlocks> recent_blocks;
  // The swarm's summary and peers; null when the node gives the API no peer-to-peer layer.
  std::shared_ptr<NetworkView> network;
  // ---- end of DAG, network and finality views

  // ---- mining
  // The node's one mining bridge, shared with its produce tick; null on a node that
  // does not mine (the mining routes then stay unmounted).
  std::shared_ptr<mining::MiningBridge> mining;
  // The durable hash-rate series; null until the node opens it.
  std::shared_ptr<mining_history::MiningHistoryStore> mining_history;
  // ---- end of mining

  // ---- assets: the wallet-signed queues and the two bridges, one each for the process,
  // shared with the produce tick; null where the node built none (their routes then
  // answer as unmounted).
  std::shared_ptr<send::SendBridge> send;
  std::shared_ptr<dex::DexBridge> dex;
  std::shared_ptr<usds::UsdsBridge> usds;
  std::shared_ptr<bridge::BridgeBridge> bridge;
  std::shared_ptr<usds_bridge::UsdsBridgeBridge> usds_bridge;
  std::shared_ptr<nation::NationBridge> nation;
  // Whether this node produces blocks: queue submissions on a follower are refused.
  bool produces = false;
  // ---- end of assets

  // The node's artifact store, opened once at the API's launch (open_from_env); the
  // artifact routes are mounted when it is set.
  std::shared_ptr<dezuro::DezuroStore> dezuro;
  // The node's one privacy court (court.hpp), built once at start-up and fed by the block
  // pipeline; null in a state without one (the court routes then stay unmounted).
  std::shared_ptr<court::CourtBridge> court;

  // A state with every handle live: an empty ledger, empty slots, a new bus, a webhook
  // registry from the environment, an empty DAG snapshot holder (no network view).
  static AppState with_defaults(std::shared_ptr<MempoolPort> mempool);
};

// After blocks apply: diff the stored copy against `next` when a stream wants balance or
// note events and the height rose by 1..64, install `next` with `height` as the applied
// height (LedgerCopy::store), then publish the events.
void publish_state_change(events::EventBus& bus, LedgerCopy& copy,
                          std::shared_ptr<const ormek_state::OrmekState> next, uint64_t height);

}  // namespace ormek_api
