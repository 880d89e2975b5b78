// The HTTP API launch: the API's own copy of the ledger, its shared state over the node's
// mempool, the webhook dispatcher and the server on the node's runtime. A bind failure is
// written and the node runs on without an API; nothing here stops the node.
//
// Threads: launch on the node body's task; the returned handle belongs to the main loop,
// which refreshes the ledger copy after applied blocks (`refresh`).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "ormek_api/app_state.hpp"
#include "ormek_api/mining_history.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_relays/dandelion_relay.hpp"

namespace boost::asio {
class io_context;
}
namespace vesk_http {
class Server;
}
namespace ormek_narwhal_mempool {
class MempoolBackend;
}
namespace ormek_api::shielded {
class ShieldedBridge;
}
namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_api::mining {
class MiningBridge;
}
namespace ormek_node::mempool_journal {
class Journal;
}

namespace ormek_node::arms {

struct MoneyApi {
  ormek_api::AppState state;
  std::shared_ptr<vesk_http::Server> server;  // empty when the bind failed
  std::shared_ptr<void> delivery;             // the webhook delivery pool

  // After applied blocks: the applied height and a fresh ledger copy (with its events).
  void refresh(const ormek_pipeline::block::ChainTip& tip) const;
  // The bound port (0 without a server).
  uint16_t port() const;
};

// What the node shares with the API beyond the ledger: the slots its finality gate and
// tip-proof signer write (null: the API keeps empty slots of its own), the swarm behind
// the topology view (null: no network view) and the shielded queue.
struct ApiFeeds {
  std::shared_ptr<ormek_api::JsonSlot> finality_certificate;
  std::shared_ptr<ormek_api::JsonSlot> tip_proof;
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
  // The node's one shielded queue: the API answers status lookups from it and it
  // announces its events on the API's bus (null: the API has none).
  std::shared_ptr<ormek_api::shielded::ShieldedBridge> shielded;
  // The node's ledger copy, which the shielded queue's pool view reads on every node
  // (null: the API keeps a copy of its own).
  std::shared_ptr<ormek_api::LedgerCopy> ledger;
  // The node's one mining bridge, shared with its producer (null: no mining routes).
  std::shared_ptr<ormek_api::mining::MiningBridge> mining;
  // The hashrate history the API serves (null: the history route is not mounted) and what
  // its sampler samples once a minute (empty: no sampler, the store only serves).
  std::shared_ptr<ormek_api::mining_history::MiningHistoryStore> mining_history;
  ormek_api::mining_history::SampleSource mining_sample;
  // The wallet-signed queues and the two bridges, shared with the producer (null: none).
  std::shared_ptr<ormek_api::send::SendBridge> send;
  std::shared_ptr<ormek_api::dex::DexBridge> dex;
  std::shared_ptr<ormek_api::usds::UsdsBridge> usds;
  std::shared_ptr<ormek_api::bridge::BridgeBridge> bridge;
  std::shared_ptr<ormek_api::usds_bridge::UsdsBridgeBridge> usds_bridge;
  std::shared_ptr<ormek_api::nation::NationBridge> nation;
  // Whether this node produces blocks (a follower refuses queue submissions).
  bool produces = false;
  // The node's search engine, shared with its chain indexer (null: the API's own empty one).
  std::shared_ptr<ormek_api::search::SharedSearch> search;
  // The node's one privacy court (null: the court routes stay unmounted).
  std::shared_ptr<ormek_api::court::CourtBridge> court;
  // The mempool journal of the data directory: what POST /v1/transactions accepts is on
  // stable storage in it first (null: accepted means admitted to the mempool only).
  std::shared_ptr<mempool_journal::Journal> journal;
};

// `bind` is ORMEK_MONEY_API's text ("host:port"); the tip is the node's chain after boot.
// A transaction the API admits to the mempool is also handed to `relay` as this node's
// own, so it travels (stem, then fluff) to the producer from any node's API.
std::shared_ptr<MoneyApi> launch_money_api(boost::asio::io_context& io, const std::string& bind,
                                           const ormek_pipeline::block::ChainTip& tip,
                                           std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool,
                                           std::FILE* err, ormek_relays::dandelion_relay::CmdSender relay = {},
                                           ApiFeeds feeds = {});

// The API's mempool port: admission by the node's mempool, then, for each admitted
// transaction, its JSON text as a relayed transaction to `relay` (a default sender
// relays nothing). With a journal, a transaction handed over by `ingest_kept` is
// admitted, then appended to the journal, and relayed and answered admitted once it is
// durable (a failed append takes it back out of the mempool). Thread-safe (the backend,
// the sender and the journal are).
std::shared_ptr<ormek_api::MempoolPort> relaying_mempool_port(
    std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, ormek_relays::dandelion_relay::CmdSender relay,
    std::shared_ptr<mempool_journal::Journal> journal = {});

}  // namespace ormek_node::arms
