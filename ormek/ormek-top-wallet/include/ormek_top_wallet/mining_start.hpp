// The legacy share miner started for this node's wallet: the node host's miner thread with
// the wallet's shielded keeper and scanner of the mining seed.
#pragma once

#include <atomic>
#include <memory>

#include "ormek_top_base/line_channel.hpp"

namespace ormek_top::top_core {

// Starts the legacy share miner on a background thread with mine_url(), miner_keypair()
// and `stop`, and returns the receiving end of its report lines. A thread that cannot be
// started ends the process ("failed to spawn thread").
lines::Receiver start_mining(std::shared_ptr<std::atomic<bool>> stop);

}  // namespace ormek_top::top_core
