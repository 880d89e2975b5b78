// The gossip block drain and the mesh event log, run once a pass by the driver.
#pragma once

#include "ormek_top_sync/block_sync/driver.hpp"

namespace ormek_top_sync::block_sync {

void drain_gossip(DriverContext& ctx, SyncInstant now);

}  // namespace ormek_top_sync::block_sync
