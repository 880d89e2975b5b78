// Where the dashboard's view of the chain comes from: the operators' status feed, a node's
// status document and its recent blocks, and the tip check that rebuilds a tip proof from
// the tip a status states. The network reads go through `Sources` so tests can answer them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_views/config.hpp"
#include "ormek_top_host/node_values.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::feed {

// A feed or recent-blocks body above this is refused ("body over {} bytes").
inline constexpr size_t kMaxBodyBytes = 4u << 20;
// Rows kept of a feed's block list or a node's recent blocks.
inline constexpr size_t kMaxRows = 500;
// Texts taken from outside and kept (memo, producers) are cut to this many bytes.
inline constexpr size_t kMaxKeptText = 1024;
inline constexpr auto kFeedTimeout = std::chrono::seconds(6);
inline constexpr auto kRecentTimeout = std::chrono::seconds(8);
inline constexpr std::string_view kTipMismatch = "tip hash does not match the fingerprint of its height and roots";

struct Eclipse {
  uint32_t k = 0;
  std::vector<std::pair<std::string, bool>> sources;
};

struct RefreshOutcome {
  std::optional<Eclipse> eclipse;
  NodeStatus status;  // all-empty when no source answered
  std::optional<std::vector<FeedBlock>> blocks;
  bool online = false;
  bool blocks_from_node = false;
  bool from_own_node = false;  // every figure is the hosted node's own answer
};

struct TipVerify {
  unsigned __int128 micros = 0;
  std::string fingerprint;  // 64 lower-case hex digits
  std::string stated_hash;
  std::optional<std::string> error;
  uint64_t height = 0;
  bool ok = false;       // the proof verified and the stated hash is its fingerprint
  bool matches = false;  // the stated hash equals the fingerprint, ASCII case ignored
  bool pq_verified = false;
};

struct FeedReading {
  NodeStatus status;
  std::vector<FeedBlock> blocks;
};

struct Best {
  NodeStatus status;
  bool have_status = false;  // online
  std::string source;        // "feed", "feed-stale", "local" or "offline"
};

// The network reads, replaceable by tests. `get` is one GET with its own time-out;
// `api_status` reads a node's status document (nothing unless a 2xx answer decodes);
// `eclipse` counts the tip sources for (height, verified); `now_unix` is the wall clock.
struct Sources {
  std::function<vesk_core::Result<top_core::SharedAnswer, std::string>(const std::string&, std::chrono::milliseconds)>
      get;
  std::function<std::optional<NodeStatus>(const std::string&)> api_status;
  std::function<Eclipse(uint64_t, bool)> eclipse;
  std::function<uint64_t()> now_unix;
  // The API base of the node this dashboard hosts and runs (empty or unset: none).
  std::function<std::string()> own_api;

  static Sources production();
};

// The feed's `supply` text as base units: its ASCII digits only, as whole coins up to
// 21,000,000 (times 10^10), else base units; 0 when empty or beyond 128 bits; capped at
// 21,000,000 coins.
unsigned __int128 supply_from_text(std::string_view text);
// The feed in the dashboard's status record (rows are not carried, `producer` aside).
NodeStatus convert_feed(const status_records::Feed& feed);

// One element of a node's recent-blocks array as a row, or nothing (no usable height).
std::optional<FeedBlock> recent_block_row(std::string_view element_json);
// The rows of a whole recent-blocks answer: its "blocks" array, else its "data" array;
// at most kMaxRows. Empty on any fault.
std::vector<FeedBlock> recent_rows(std::string_view body);

// `url` with any user-info shown as "***@" (for texts a person or the log sees).
std::string redact_url(std::string_view url);

TipVerify verify_tip(const status_records::Tip& tip);

std::optional<FeedReading> fetch_feed(const std::string& url, const Sources& sources = Sources::production());
// The hosted node's own figures from its API base: height and state roots (with the tip
// statement they make), supply from /v1/integrity; peers from /v1/network/topology; the
// block rows from /v1/blocks/recent. Nothing when /v1/integrity gives no height.
std::optional<FeedReading> fetch_own_node(const std::string& api, const Sources& sources);
// Refresh: with a hosted node answering, its own figures alone; otherwise the feed, then
// the status API, with the node's recent blocks when the feed carried none.
RefreshOutcome fetch_refresh(const std::string& feed_url, const std::string& api_url, bool full,
                             uint64_t verified_height, const Sources& sources = Sources::production());

// The plain-text modes' best status: the configured feed, then the built-in mirrors, then
// the node at `config.api`.
Best fetch_best(const Config& config, const Sources& sources = Sources::production());
// The built-in mirrors, in the order fetch_best tries them (not when a feed base is named).
const std::vector<std::string>& builtin_mirrors();
// The status-feed base the user named: ORMEK_FEED_URL when it is text and not blank, its
// trailing "/" dropped; none otherwise. Its "/ormek-status.json" is then the options' feed
// and the only one asked.
std::optional<std::string> named_feed_base();
// The height of the last feed reading fetch_best returned (0 at start).
uint64_t last_feed_height();
void reset_last_feed_height_for_tests();

// The feed-error memo: the text of the last failed feed fetch, empty before any.
void set_feed_err(std::string text);
std::string last_feed_err();

}  // namespace ormek_top::feed
