// What the node hands the API and calls on it, in one place: its mempool behind the
// API's port, and the pushes after blocks apply. The node runtime and the fake node use
// these; handlers never reach the node's own objects.
#pragma once

#include <memory>

#include "ormek_api/app_state.hpp"

namespace ormek_narwhal_mempool {
class MempoolBackend;
}
namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_api {

// The node's mempool backend as the API's port (shared; the backend locks itself).
std::shared_ptr<MempoolPort> mempool_port(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend);

// After a batch of applied blocks: the applied height, then the new ledger copy (and its
// balance and note events).
void blocks_applied(const AppState& state, std::shared_ptr<const ormek_state::OrmekState> ledger, uint64_t height);

// ---- DAG, network and finality views
// The swarm handle as the API's network view (shared; the manager takes its own read
// lock on each call). The node's loop also calls `state.dag_snapshot->update(blocks, k)`
// every 5 s while it has a braid, and its finality gate and tip-proof signer store into
// `state.finality_certificate` and `state.tip_proof`.
std::shared_ptr<NetworkView> network_view(std::shared_ptr<vesk_p2p::network::NetworkManager> manager);
// ---- end of DAG, network and finality views

// ---- receipts, search, sync queue
// The node's range tasks report into the process-wide sync queue: `sync_queue::started`
// when a range request goes to a peer, `busy` on each busy reply, `finished` once with
// the blocks received (0: failed) (sync_queue.hpp). The node shares its search engine as
// `state.search` (a `search::SharedSearch`; its indexer takes the same mutex to add
// documents). The shielded handlers sign receipts with `receipt::global().mint`.
// ---- end of receipts, search, sync queue

}  // namespace ormek_api
