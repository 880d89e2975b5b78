// The chain as the views show it: the status folded with the light-verified ledger, the
// block list's order, the fleet list and its health check, and the `hash-at` report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_views/status_feed.hpp"

namespace ormek_top::top_core {

// Folds the light-verified ledger height into `status` when `use_ledger` and the check
// has a height other than 0: (true, that height), else (false, 0). An uptime of 0 becomes
// the whole seconds since the first call in this process, at least 1.
std::pair<bool, uint64_t> one_chain_view(NodeStatus& status, bool use_ledger);

// For display: sorted by height, highest first (stable), entries whose height equals the
// one just before dropped, then at most `limit` kept.
void merge_block_stream(std::vector<FeedBlock>& blocks, size_t limit);

// One node of the dashboard's fleet list.
struct FleetNode {
  std::string name;
  std::string host;
  std::string version;
  uint64_t height = 0;
  uint64_t uptime = 0;
  uint16_t port = 9501;
  bool reachable = false;
};

// Refreshes each node in order: a TCP connect to host:port within 3 s marks it reachable
// and changes nothing else; otherwise GET https://{host}:8181/api/v1/status (3 s): no
// answer gives (unreachable, height 0, version ""), an answer marks it reachable and, when
// JSON, sets height (block_height, else tip_height), version and uptime.
void check_fleet_health(std::vector<FleetNode>& fleet);
// The dashboard's built-in fleet list: the operators' node, or the one ORMEK_TOP_FLEET_NODE
// names as "host:port" (port 1-65535; a blank value: no node, so nothing is checked; any
// other value: the operators' node).
std::vector<FleetNode> builtin_fleet();

// The `hash-at` report. Text: "synced_to N\n" then "H HASH\n" per row ("—" for none).
// JSON: {"synced_to":N,"blocks":[{"height":H,"hash":"..."|null},...]} and a line end;
// the hash is inserted as given (hashes are hex).
std::string format_hash_rows(uint64_t synced_to, const std::vector<std::pair<uint64_t, std::optional<std::string>>>& rows,
                             bool json);

}  // namespace ormek_top::top_core
