// What the node hands the API and calls on it, in one place: its mempool behind the
// API's port, and the pushes after blocks apply. The node runtime and the fake node use
// these; handlers never reach the node's own objects.
#pragma once

#include <memory>

#include "ormek_api/app_state.hpp"

namespace ormek_narwhal_mempool {
class MempoolBackend;
}

namespace ormek_api {

// The node's mempool backend as the API's port (shared; the backend locks itself).
std::shared_ptr<MempoolPort> mempool_port(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend);

// After a batch of applied blocks: the applied height, then the new ledger copy (and its
// balance and note events).
void blocks_applied(const AppState& state, std::shared_ptr<const ormek_state::OrmekState> ledger, uint64_t height);

}  // namespace ormek_api
