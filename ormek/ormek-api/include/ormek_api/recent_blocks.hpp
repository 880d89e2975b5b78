// The newest applied blocks, for GET /v1/blocks/recent: the node adds each block once as
// it applies (height, id, producer, transaction count, header time); the route reads
// copies, newest first.
//
// Threading: one mutex guards the list; held only to change it or copy from it, never
// while anything is encoded. Safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {

struct RecentBlock {
  uint64_t height = 0;
  vesk_core::Hash32 hash{};
  vesk_core::Hash32 producer{};
  uint32_t tx_count = 0;
  uint64_t timestamp_ms = 0;
  bool operator==(const RecentBlock&) const = default;
};

class RecentBlocks {
 public:
  static constexpr size_t kMax = 64;

  // Adds applied blocks, oldest first. A block at or below a held height replaces what
  // is held from that height on (the chain under it was replaced, e.g. by a snapshot);
  // only the newest kMax stay.
  void add(const std::vector<RecentBlock>& oldest_first);
  // The newest `n` (at most kMax), newest first.
  std::vector<RecentBlock> newest(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<RecentBlock> blocks_;  // oldest first, heights rising
};

// The answer's data: a JSON array, newest first, of
// {"height","hash","proposer","tx_count","timestamp_ms"} (ids and keys as 64 hex digits).
std::string recent_blocks_json(const std::vector<RecentBlock>& newest_first);

// GET /v1/blocks/recent?limit=N: the envelope with recent_blocks_json of the newest N
// (default and most: kMax; 0: an empty list); a limit that is not a number is the query
// refusal (400).
vesk_http::Response blocks_recent(const RecentBlocks* blocks, const vesk_http::Request& req);

}  // namespace ormek_api
