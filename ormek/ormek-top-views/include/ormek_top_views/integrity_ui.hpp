// The integrity panel: a background thread that compares, height by height, the block
// hashes this dashboard holds (the hosted node's settled list, else its block store) with
// those other nodes publish, and the shielded pool root of the hosted node with the
// configured node's; the Node tab's card and a log line show the result.
// Threads: the refresher ("integrity") is the only writer of the state; readers take
// `snapshot` (a short lock, a copy) or `try_snapshot` (never waits). Lock order:
// integrity state, then own-node status. No request is made while the lock is held, and
// nothing is read from disk or from the own-node status under it either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_serve/store_slot.hpp"
#include "ormek_top_term/widgets.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::integrity_ui {

using Instant = std::chrono::steady_clock::time_point;
using HashMap = std::map<uint64_t, std::string>;
using Monitor = std::map<std::string, HashMap>;

struct NodeCheck {
  uint64_t height = 0;
  uint64_t tip = 0;
  bool ok = false;
  bool operator==(const NodeCheck&) const = default;
};

struct PoolReading {
  std::string root;  // 64 lower-case hexadecimal digits
  uint64_t height = 0;
  uint64_t activation = 0;
  uint64_t notes = 0;
  uint64_t nullifiers = 0;
  bool in_header = false;
  bool operator==(const PoolReading&) const = default;
};

struct NetworkView {
  uint64_t height = 0;
  uint64_t agree = 0;
  uint64_t total = 0;
  bool operator==(const NetworkView&) const = default;
};

struct Mismatch {
  std::string node;
  uint64_t height = 0;
  std::string ours, theirs;
  bool operator==(const Mismatch&) const = default;
};

struct PoolMismatch {
  std::string own_root;
  uint64_t height = 0;
  std::string base_root;
  bool operator==(const PoolMismatch&) const = default;
};

struct IntegrityState {
  std::map<std::string, NodeCheck> nodes;
  std::map<std::string, uint64_t> compared_to;
  uint64_t compared = 0;
  uint64_t mismatches = 0;
  std::optional<Mismatch> last_mismatch;
  std::string_view source;  // "your node", "archive" or empty
  uint64_t local_top = 0;
  uint64_t certified = 0;
  std::optional<NetworkView> network;
  std::optional<std::string> error;
  std::optional<Instant> last_answer;
  std::optional<PoolReading> pool_base;
  std::optional<PoolReading> pool_own;
  std::optional<uint64_t> pool_compared_at;
  uint64_t pool_compares = 0;
  uint64_t pool_mismatches = 0;
  uint32_t pool_streak = 0;
  std::optional<PoolMismatch> last_pool_mismatch;
  double rate = 0.0;
  std::optional<Instant> rate_sample_at;
  uint64_t rate_sample_height = 0;
};

inline constexpr std::string_view kYourNode = "your node";
inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kNoAnswer = "no node answered (feed + monitor unreachable)";
inline constexpr std::string_view kNoHashSources = "hash sources unreachable (recent + monitor); /v1/integrity answered";

// Bounds on what the outside may make us hold.
inline constexpr size_t kMaxMonitorNodes = 256;
inline constexpr size_t kMaxHeightsPerNode = 65536;
inline constexpr size_t kMaxOutsideText = 256;
// Nodes whose verdicts and marks are kept: one monitor answer's and the reference. Past it,
// the names the latest monitor answer no longer lists are forgotten, so a monitor that
// names new nodes on every pass cannot make the state grow.
inline constexpr size_t kMaxKnownNodes = kMaxMonitorNodes + 1;

// The mutex around the one state (created on first use, never destroyed).
std::mutex& cell();
// Starts the refresher once per process for `api_base`; later calls do nothing.
void spawn(const std::string& api_base, const std::shared_ptr<StoreDbSlot>& store_db);
// Asks the refresher to stop and waits for it (at most about one request time-out).
// Safe without a running refresher; no refresher starts after it.
void stop();
// Only asks it to stop (see panels.hpp: all three are asked first, then joined).
void request_stop();

// A copy for display (the bookkeeping marks and rate samples left empty).
IntegrityState snapshot();
// The same without waiting: none while the refresher holds the lock.
std::optional<IntegrityState> try_snapshot();

// Readers of the answers (bodies as text; none when it is not an answer).
std::optional<HashMap> read_recent(std::string_view body);
std::optional<uint64_t> read_certified(std::string_view body);
std::optional<Monitor> read_monitor(std::string_view body);
std::optional<PoolReading> read_integrity(std::string_view body);

// The fetchers: GET through the shared client (8 s), bodies of at most 4 MiB; the
// monitor file (ORMEK_INTEGRITY_MONITOR_URL) of at most 16 MiB.
std::optional<HashMap> fetch_recent(const std::string& base);
std::optional<uint64_t> fetch_certified(const std::string& base);
std::optional<Monitor> fetch_monitor();
std::optional<PoolReading> fetch_integrity(const std::string& base);
std::string monitor_url();

std::optional<NetworkView> network_view(const Monitor& monitor);

// Where local hashes come from: the own node's settled list, then the block store.
struct LocalChain {
  std::function<uint64_t()> settled_top;
  std::function<std::optional<std::string>(uint64_t)> settled_hash;  // 64 lower-case hex digits
  std::function<std::optional<uint64_t>()> store_best;                // none without a store
  std::function<std::optional<std::string>(uint64_t)> store_hash;
  // Optional: a lookup for rising heights from the given first one, with the answers of
  // `store_hash` but read as one walk of the store; absent, `store_hash` serves.
  std::function<std::function<std::optional<std::string>(uint64_t)>(uint64_t first)> store_walk;
  // The hosted node's status and the store slot.
  static LocalChain of(std::shared_ptr<StoreDbSlot> slot);
};

// (height, source) of the local chain.
std::pair<uint64_t, std::string_view> local_top(const LocalChain& local);

// What one node's comparison found, worked out without the state lock.
struct NodeCompare {
  std::string name;
  uint64_t tip = 0;
  bool walked = false;  // the cap was above the node's mark
  uint64_t mark = 0;    // the new mark
  uint64_t compared = 0, mismatches = 0;
  std::optional<Mismatch> last_mismatch;
  std::optional<NodeCheck> check;  // set when at least one height was compared
  std::string_view source;
};
NodeCompare compare_node(const LocalChain& local, uint64_t prev, const std::string& name, const HashMap& theirs,
                         uint64_t cap);
// Folds a comparison into the state (memory only).
void apply_compare(IntegrityState& st, const NodeCompare& c);
// Both steps at once, for a state the caller holds.
void compare(IntegrityState& st, const LocalChain& local, const std::string& name, const HashMap& theirs,
             uint64_t cap);

// 2 not comparable, 1 equal, 0 different.
uint8_t note_pool_compare(IntegrityState& st, const PoolReading& own, const PoolReading& base);

// One pass's answers.
struct PassAnswers {
  std::optional<uint64_t> certified;
  std::optional<HashMap> recent;
  std::optional<Monitor> monitor;
  std::optional<PoolReading> base;
  std::optional<PoolReading> own;
};
// Runs the comparisons of one pass and publishes them into the state behind `mu`,
// locking it only to copy the marks and to fold in the results. `held`, when given,
// receives how long the lock was held in all.
void run_pass(std::mutex& mu, IntegrityState& st, const PassAnswers& answers, const LocalChain& local, Instant now,
              std::chrono::nanoseconds* held = nullptr);
// The process-wide state that `cell` guards (tests run passes on it).
IntegrityState& state_for_tests();
void reset_for_tests();

// The dashboard log's line for a state ("[integrity] …"), outside texts filtered.
std::string log_line(const IntegrityState& st);
// The text itself under 8 bytes, else its first 8 bytes (back to a character boundary) and "…".
std::string short_(std::string_view s);

// The Node tab's card, from `snapshot` (the App is not read).
ormek_top_term::Paragraph render_card(const app::App& app);
// The card of a given state at `now`.
ormek_top_term::Paragraph card_of(const IntegrityState& st, Instant now);
// The gate estimate: "—", "~{}s", "~{}m", "~{}h" or "~{}d".
std::string gate_eta(uint64_t remaining, double rate);

}  // namespace ormek_top::integrity_ui
