// The node status record the views read, as the status records decode it (one type: the
// views and the status fetch share it).
#pragma once

#include "ormek_top_views/status_records.hpp"

namespace ormek_top {

__extension__ typedef unsigned __int128 status_u128;

using NodeStatus = status_records::NodeStatus;
using FeedBlock = status_records::FeedBlock;

}  // namespace ormek_top
