// Block reward attribution: where the miner slice of each block this node minted went (a
// credited mining solve, the share pool, or the producer's own wallet), kept in memory
// for the blocks minted since start, with a summary and a plain-words verdict that raises
// an alarm when the producer wallet is taking most of the emission.
//
// The block producer calls `record` once per minted block from the node's loop and
// `alarm_at` after it; API workers summarise. One process-wide ring of 4,096 rows behind
// one mutex, held for the whole of one call. `Ring` is the same record as a value, for a
// caller (or a test) that wants its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "vesk_core/thread_annotations.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api::attribution {

using u128 = unsigned __int128;

enum class AttributionSource : uint8_t { RealSolve = 0, SharePool = 1, ProducerFallback = 2 };

// One minted block.
struct Entry {
  u128 value = 0;  // emitted to the block's payees, as the producer reports it
  uint64_t height = 0;
  uint32_t payees = 0;
  uint32_t shielded_payees = 0;
  float shielded_pct = 0;  // 0..100
  uint32_t registered_payees = 0;  // at least shielded_payees
  AttributionSource source = AttributionSource::ProducerFallback;
};

struct AttributionSummary {
  uint64_t blocks = 0, height_lo = 0, height_hi = 0;
  uint64_t real_solve_blocks = 0, share_pool_blocks = 0, producer_fallback_blocks = 0;
  u128 real_solve_value = 0, share_pool_value = 0, producer_fallback_value = 0;  // saturating
  double producer_fallback_pct = 0;
  double mean_payees_when_paid = 0;
  uint64_t blocks_with_shielded_payees = 0;
  double shielded_value_pct = 0;
  uint64_t registered_blocks = 0;  // not in the answer; picks the verdict's ending
  bool alarm = false;              // at least 256 blocks and more than half the value to the fallback
};

inline constexpr size_t kRingCapacity = 4096;
inline constexpr uint64_t kAlarmMinBlocks = 256;
inline constexpr uint64_t kAlarmEvery = 512;

class Ring {
 public:
  // Appends one row, dropping the oldest when full. `shielded_pct` is clamped to 0..100
  // (a NaN reads as 0); `registered_payees` is raised to `shielded_payees`.
  void record(uint64_t height, AttributionSource source, uint32_t payees, u128 value, uint32_t shielded_payees,
              float shielded_pct, uint32_t registered_payees);
  // The newest `window` rows; 0, or more than the ring holds, means all of them.
  AttributionSummary summary(uint64_t window) const;
  size_t size() const;

 private:
  mutable vesk_core::Mutex mu_;
  std::deque<Entry> rows_ GUARDED_BY(mu_);
};

// The process-wide ring (created on first use).
Ring& global();

// On the process-wide ring.
void record(uint64_t height, AttributionSource source, uint32_t payees, u128 value, uint32_t shielded_payees,
            float shielded_pct, uint32_t registered_payees);
AttributionSummary summary(uint64_t window);

// The one-paragraph verdict of a summary.
std::string verdict(const AttributionSummary& s);

// After minting `height`: at every 512th height, the verdict of the whole ring when it
// raises the alarm (the producer writes it to standard error with a line end); else none.
std::optional<std::string> alarm_at(const Ring& ring, uint64_t height);
std::optional<std::string> alarm_at(uint64_t height);

// The `data` object of GET /v1/mining/attribution.
std::string answer_json(const AttributionSummary& s);

// GET /v1/mining/attribution[?window=N] over `ring`, the envelope stamped `ts_ms`;
// a bad or repeated `window` is the query decoder's 400.
vesk_http::Response mining_attribution(const Ring& ring, const vesk_http::Request& req, uint64_t ts_ms);
// The same over the process-wide ring, stamped now.
vesk_http::Response mining_attribution(const vesk_http::Request& req);

}  // namespace ormek_api::attribution
