// Test support of the mining bridge: the mining settings set for one test (all others
// unset), a clock the test moves, solutions built the way a miner builds them, and a
// peer that reaches the bridge's pool, queue, credited set and accepted work.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace ormek_api::mining {

struct MiningBridgeTestPeer {
  static SharePool& pool(MiningBridge& b) { return b.pool_; }
  static std::deque<AcceptedSolve>& queue(MiningBridge& b) { return b.queue_; }
  static std::vector<uint64_t> credited_heights(MiningBridge& b) {
    std::vector<uint64_t> out;
    for (const auto& [h, set] : b.credited_) out.push_back(h);
    return out;
  }
  static size_t history_size(MiningBridge& b) { return b.history_.size(); }
  // Work accepted now (on the bridge's clock), as a credited share or solve leaves it.
  static void accept_work(MiningBridge& b, uint64_t weight) { b.note_accepted_weight(weight); }
  static double accepted_rate(MiningBridge& b, uint64_t now_ms) { return b.accepted_rate(now_ms); }
  // Reserves `count` pairs of `wallet` at the height, nonces from `first_nonce` on, as
  // pending or credited submissions leave them.
  static void reserve(MiningBridge& b, uint64_t height, const Hash32& wallet, uint64_t count,
                      uint64_t first_nonce = 0) {
    for (uint64_t i = 0; i < count; ++i) b.reserve_pair(height, {wallet, first_nonce + i});
  }
  static size_t credited_total(MiningBridge& b) {
    std::lock_guard lock(b.credited_mu_);
    size_t n = 0;
    for (const auto& [h, set] : b.credited_) n += set.size();
    EXPECT_EQ(n, b.credited_total_);
    return n;
  }
};

}  // namespace ormek_api::mining

namespace mining_test {

using namespace ormek_api::mining;
using ormek_api::hex_lower;

inline constexpr const char* kSettings[] = {
    "ORMEK_MINING_BLAKE4_BITS",   "ORMEK_MINING_VDF_T",           "ORMEK_SHARE_VDF_T",
    "ORMEK_MINING_CREDIT_WINDOW", "ORMEK_SHARE_EASE_BITS",        "ORMEK_MINING_TARGET_WIN_SECS",
    "ORMEK_VARDIFF_RATE",         "ORMEK_SHARE_POOL_RETAIN_PCT",  "ORMEK_MINING_RETARGET_INTERVAL_SECS",
    "ORMEK_MIN_BLAKE4_BITS",      "ORMEK_MAX_BLAKE4_BITS",
};

// Every mining setting unset but the ones given; restored (unset) at the end.
class MiningEnv {
 public:
  MiningEnv(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
    for (const char* n : kSettings) ::unsetenv(n);
    for (const auto& [n, v] : values) set(n, v);
  }
  ~MiningEnv() {
    for (const char* n : kSettings) ::unsetenv(n);
  }
  void set(const char* n, const char* v) { ::setenv(n, v, 1); }
  void unset(const char* n) { ::unsetenv(n); }
  MiningEnv(const MiningEnv&) = delete;
  MiningEnv& operator=(const MiningEnv&) = delete;
};

// A clock the test moves, shared with the bridge it builds.
struct TestClock {
  std::shared_ptr<uint64_t> ms = std::make_shared<uint64_t>(1'000'000);
  MiningBridge::Clock fn() const {
    return [p = ms] { return *p; };
  }
  uint64_t now() const { return *ms; }
  void advance_ms(uint64_t d) { *ms += d; }
};

inline Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline std::string wallet_text(uint8_t b) { return hex_lower(filled(b)); }

inline const vesk_vdf::ModSquaring& group() {
  static const vesk_vdf::ModSquaring g = vesk_vdf::ModSquaring::bench_2048();
  return g;
}

inline vesk_core::Bytes header_for(const Hash32& frontier, uint64_t height, const std::string& wallet) {
  vesk_miner::client::Challenge c;
  c.height = height;
  c.vdf_input = mining_seed(frontier, height);
  return vesk_miner::client::build_header(c, wallet);
}

// A solution for (frontier, height, wallet) with this nonce and delay.
inline Submission solution(const Hash32& frontier, uint64_t height, const std::string& wallet, uint64_t nonce,
                           uint64_t t) {
  Submission s{height, wallet, {}};
  s.block = vesk_miner::block_for_nonce(header_for(frontier, height, wallet), nonce, group(), t);
  return s;
}

// The first nonce from `from` whose word lies in [lo, hi].
inline uint64_t nonce_with_word(const Hash32& frontier, uint64_t height, const std::string& wallet, uint64_t lo,
                                uint64_t hi, uint64_t from = 0) {
  const auto header = header_for(frontier, height, wallet);
  for (uint64_t n = from;; ++n) {
    const uint64_t w = vesk_miner::pow::lane_a_word(header, n);
    if (w >= lo && w <= hi) return n;
  }
}

inline bool is_block(const SubmitOutcome& o) { return std::holds_alternative<BlockSolve>(o); }
inline bool is_share(const SubmitOutcome& o) { return std::holds_alternative<Share>(o); }
inline std::optional<Rejected> rejection(const SubmitOutcome& o) {
  if (auto* r = std::get_if<Rejected>(&o)) return *r;
  return std::nullopt;
}

}  // namespace mining_test
