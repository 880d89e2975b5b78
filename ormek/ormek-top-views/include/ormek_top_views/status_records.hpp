// The status records the dashboard reads: a node's status answer (NodeStatus) and the
// operators' status feed (Feed, FeedStatus, FeedBlock, Tip, TipRoots). Decoded from JSON
// text in one pass with strict rules: unknown keys skipped, a field given twice (under any
// of its accepted keys) an error, wrong JSON types an error, absent fields defaulted, and
// a JSON array accepted in place of an object (the fields in table order). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::status_records {

using Root = std::array<uint8_t, 32>;

struct TipRoots {
  Root wallet_state_root{};
  Root dex_state_root{};
  Root event_log_root{};
  Root contract_state_root{};
};

struct Tip {
  uint64_t height = 0;
  std::string hash;
  TipRoots roots;
};

struct NodeStatus {
  std::string network;
  std::string version;
  uint64_t height = 0;
  uint64_t peers = 0;
  std::string producer;
  uint64_t uptime_secs = 0;
  unsigned __int128 native_supply = 0;
  std::string wallet_root;
  std::string dex_root;
  std::string event_root;
  std::string contract_root;
  std::optional<Tip> tip;
  double blocks_per_sec = 0;
  unsigned __int128 wallet_balance = 0;
  uint64_t updated = 0;
  bool index_ready = true;
  double reward_ormek = 0;
};

struct FeedStatus {
  uint64_t height = 0;
  uint64_t peers = 0;
  uint64_t agents = 0;
  std::string supply;
  double reward_ormek = 0;
  std::string network_id;
  bool live = false;
  double blocks_per_sec = 0;
};

struct FeedBlock {
  uint64_t height = 0;
  std::string hash;
  std::string producer;
  uint64_t txs = 0;
  uint64_t tip_ms = 0;
};

struct Feed {
  FeedStatus status;
  std::optional<Tip> tip;
  std::vector<FeedBlock> blocks;
};

// Each: the record, or the decoder's error text. Input over 16 MiB or nested deeper than
// 128 levels is refused.
vesk_core::Result<NodeStatus, std::string> decode_node_status(std::string_view json);
vesk_core::Result<Feed, std::string> decode_feed(std::string_view json);
vesk_core::Result<FeedStatus, std::string> decode_feed_status(std::string_view json);
vesk_core::Result<FeedBlock, std::string> decode_feed_block(std::string_view json);
vesk_core::Result<Tip, std::string> decode_tip(std::string_view json);
vesk_core::Result<TipRoots, std::string> decode_tip_roots(std::string_view json);

}  // namespace ormek_top::status_records
