// The node status record the views read (decoded from a node's or the feed's status).
#pragma once

#include <cstdint>
#include <string>

namespace ormek_top {

__extension__ typedef unsigned __int128 status_u128;

struct NodeStatus {
  std::string network;
  std::string version;
  uint64_t height = 0;
  uint64_t peers = 0;
  std::string producer;
  uint64_t uptime_secs = 0;
  status_u128 native_supply = 0;
  std::string wallet_root;
  std::string dex_root;
  std::string event_root;
  std::string contract_root;
  double blocks_per_sec = 0;
  status_u128 wallet_balance = 0;
  uint64_t updated = 0;
  bool index_ready = true;
  double reward_ormek = 0;
};

struct FeedBlock {
  uint64_t height = 0;
  std::string hash;
  std::string producer;
  uint64_t txs = 0;
  uint64_t tip_ms = 0;
};

}  // namespace ormek_top
