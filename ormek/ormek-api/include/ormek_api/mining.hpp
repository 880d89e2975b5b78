// The node's mining coordinator (`MiningBridge`): the tip miners work on, the challenge
// and difficulty derived from it, the submission check that turns a miner's dual-lane
// solution into a queued block solve or share credit, the share pool, the replay guard,
// the table of live rigs and the counters. The mining handlers reach it through
// `AppState`; the node's produce tick publishes the tip and takes solves and the pool.
//
// Thread-safe: every operation may run on any thread. Each structure has its own lock,
// held for one short step and never across the VDF check; the nestings are the retarget
// lock around a read of the miner table, the credited-set lock around the duplicate
// refusal's counter, and the share-pool lock around the queueing of a solve that takes
// the pool (so the pool is emptied exactly when its weights are queued). No structure is
// left half-updated by an exception: each step either completes or leaves it as it was.
// Every time read goes through the clock given at construction or the `now_ms` argument.
// The mining settings are read from the environment at each use.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ormek_api/shapes/mining.hpp"
#include "ormek_pipeline/mint/solve.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/pow.hpp"

namespace ormek_api::mining {

using Hash32 = std::array<uint8_t, 32>;
using vesk_miner::client::Challenge;
using vesk_miner::client::Submission;
// The verified block solve as the producer's mint consumes it: proof (y, pi, t), payouts
// (`share_credits`), finder wallet, height, frontier (`tip_hash`), nonce, lane-A word and
// the tip's bits (`difficulty_bits`).
using AcceptedSolve = ormek_pipeline::mint::AcceptedSolve;
using MinerKind = shapes::MinerKind;
using MinerEntry = shapes::MinerEntry;
using SharePool = std::map<Hash32, uint64_t>;

// "cpu" and "gpu" (ASCII case-insensitive, nothing trimmed); anything else, an empty
// text or none: Unknown.
MinerKind parse_miner_kind(std::optional<std::string_view> text) noexcept;
// "cpu", "gpu", "unknown".
std::string_view miner_kind_text(MinerKind kind) noexcept;

// Busy is no fault of the submission: the replay guard holds as many shares as it keeps,
// so a share is not checked; it is never counted among the rejects.
enum class RejectKind : uint8_t {
  StaleHeight = 0,
  NonCanonicalWallet = 1,
  Duplicate = 2,
  VerifyMismatch = 3,
  NoTip = 4,
  Busy = 5,
};
// The counter key and wire code: "stale_height", "non_canonical_wallet", "duplicate",
// "verify_mismatch", "no_tip"; "busy" is a wire code only.
std::string_view reject_key(RejectKind kind) noexcept;

// One tip miners can mine on: the next block's frontier and height, and the VDF length
// and difficulty bits in force for it.
struct MiningTip {
  Hash32 frontier{};
  uint64_t height = 0;
  uint64_t vdf_t = 0;
  uint32_t bits = 0;
  bool operator==(const MiningTip&) const = default;
};

struct MiningStats {
  double net_hps = 0;  // sum of the live rigs' reported rates
  uint64_t live_miners = 0;
  uint64_t blocks_accepted = 0;
  uint64_t shares_accepted = 0;
  std::vector<std::pair<std::string, uint64_t>> rejects;  // ascending by key
  bool operator==(const MiningStats&) const = default;
};

// What a submission was worth.
struct BlockSolve {
  uint64_t height = 0;
  bool operator==(const BlockSolve&) const = default;
};
struct Share {
  uint64_t height = 0;
  uint64_t weight = 0;
  bool operator==(const Share&) const = default;
};
struct Rejected {
  std::string reason;  // the message; the wire answer puts reject_key(kind) and ": " before it
  RejectKind kind = RejectKind::VerifyMismatch;
  bool operator==(const Rejected&) const = default;
};
using SubmitOutcome = std::variant<BlockSolve, Share, Rejected>;

// ---- settings, each read from the environment at every call (unset, not UTF-8 or not
// parsable: the default)
uint32_t blake4_bits();             // ORMEK_MINING_BLAKE4_BITS, 16; set at all: no retarget
uint64_t vdf_t();                   // ORMEK_MINING_VDF_T, 600
uint64_t share_vdf_t();             // ORMEK_SHARE_VDF_T, 8
using ormek_pipeline::mint::credit_window;  // ORMEK_MINING_CREDIT_WINDOW, 20 (the mint reads it too)
uint32_t share_ease_bits();         // ORMEK_SHARE_EASE_BITS, 0 (no shares)
double target_win_secs();           // ORMEK_MINING_TARGET_WIN_SECS, 120.0
double vardiff_rate();              // ORMEK_VARDIFF_RATE, 0.5 shares a second a rig
uint64_t share_pool_retain_pct();   // ORMEK_SHARE_POOL_RETAIN_PCT, 95; above 99: 99
double retarget_interval_secs();    // ORMEK_MINING_RETARGET_INTERVAL_SECS, 20.0
// ORMEK_MIN_BLAKE4_BITS (8) and ORMEK_MAX_BLAKE4_BITS (48); a minimum above the maximum
// gives (8, 48) and one warning on standard error.
std::pair<uint32_t, uint32_t> blake4_bits_bounds();

// The challenge input of a tip: BLAKE3("ormek-g0/mining-challenge/v1" | frontier |
// height u64 LE).
Hash32 mining_seed(const Hash32& frontier, uint64_t height) noexcept;
// 2^64 - 1 shifted right by min(bits, 63).
uint64_t target_for_bits(uint32_t bits) noexcept;
// The weights count expected hashes. A block solve at b bits: (2^64 - 1) / its target
// (65,536 at 16 bits). A share: (2^64 - 1) / its word, and 2^64 - 1 for a word of 0 (the
// luckiest word earns the most).
uint64_t block_weight(uint32_t bits) noexcept;
uint64_t share_weight(uint64_t word) noexcept;

// The exact refusal texts of `submit`.
inline constexpr std::string_view kNoTipText = "this node is not producing — no frontier to mine on";
inline constexpr std::string_view kWalletNotHexText = "wallet must be 64-hex";
inline constexpr std::string_view kWalletNotCanonicalText =
    "wallet must be canonical lowercase 64-hex with no 0x prefix — the block header commits to this exact string so "
    "every follower can rebuild and re-verify the work";
inline constexpr std::string_view kDuplicateText = "this (wallet, nonce) already credited at this height";
inline constexpr std::string_view kVerifyFailedText =
    "dual-lane verify failed (wrong frontier, target, VDF, or a blake4_hash that is not what this header+nonce hash to)";
inline constexpr std::string_view kBusyText =
    "too many shares are reserved (65536 at one height, 262144 in all, until their heights leave the credit window); "
    "this share was not checked, block solves still are";

// Caps and windows.
inline constexpr size_t kMaxQueuedSolves = 65536;
inline constexpr uint64_t kLiveRigMs = 30'000;
inline constexpr size_t kMaxRigsPerWallet = 16;
inline constexpr size_t kMaxMinerRows = 65536;
inline constexpr uint64_t kAcceptedWindowSecs = 600;
// Reserved (wallet, nonce) pairs past which a share is refused as busy; block solves are
// reserved and checked whatever the count.
inline constexpr size_t kMaxCreditedPerHeight = 65536;
inline constexpr size_t kMaxCreditedPairs = 262144;

namespace detail {
class RigTable;
}

class MiningBridge final : public ormek_pipeline::mint::SolveSource {
 public:
  // Unix milliseconds; 0 before 1970.
  using Clock = std::function<uint64_t()>;
  static uint64_t system_now_ms() noexcept;

  // An empty bridge: no tip, no retarget state, empty queue, pool and tables. `clock` is
  // every time read the bridge makes on its own (the retarget and the accepted-work
  // window: block and share weights credited in the last 600 s).
  explicit MiningBridge(Clock clock = &MiningBridge::system_now_ms);
  ~MiningBridge() override;
  MiningBridge(const MiningBridge&) = delete;
  MiningBridge& operator=(const MiningBridge&) = delete;

  // Sets the current tip (bits and VDF length re-read on every call). A new height or
  // frontier also prunes the credited set below height - credit_window() and appends the
  // tip to the history (at most max(credit_window() + 16, 32) tips).
  void publish_tip(uint64_t height, const Hash32& frontier);
  // The difficulty bits now; retargets at most once per interval, by at most 2 bits,
  // towards the bits at which the network rate needs target_win_secs() per block. The
  // rate is min(sum of live reports, 2 x accepted weight per second over the last
  // 600 s): reports are anyone's, so they count only as far as credited work backs
  // them, and with no accepted work the bits stay. A product rate x window that is not
  // finite leaves them too.
  uint32_t dynamic_bits();
  // The challenge of the current tip for a miner (share target tuned to its rate);
  // nothing before the first tip. Prunes rigs silent for over 30 s.
  std::optional<Challenge> challenge_for(const std::optional<Hash32>& wallet, std::optional<std::string_view> rig,
                                         uint64_t now_ms);
  // The current tip; nothing before the first publish_tip.
  std::optional<MiningTip> current_tip() const;
  // The newest tip of the history with that height.
  std::optional<MiningTip> tip_at(uint64_t height) const;

  // Records a rig's rate (when a wallet and a finite, non-negative rate are given; a new
  // row only while its wallet has under 16 rigs and the table under 65,536 rows), drops
  // rigs silent for over 30 s, and returns the sum of the remaining rates.
  double report_hps_kind(const std::optional<Hash32>& wallet, std::optional<std::string_view> rig,
                         std::optional<double> hps, MinerKind kind, uint64_t now_ms);
  // Every row of the wallet, whatever its age; 0 without a wallet.
  double hps_for_wallet_total(const std::optional<Hash32>& wallet) const;
  // The live rigs, highest rate first (`shielded` left empty).
  std::vector<MinerEntry> miners_snapshot(uint64_t now_ms) const;
  MiningStats stats(uint64_t now_ms) const;

  // The oldest queued solve, exactly as submit queued it.
  std::optional<AcceptedSolve> take_solve() override;
  uint64_t queued_solves() const;
  // A copy of the pool (nothing when empty); what stays is each weight times
  // share_pool_retain_pct() / 100, wallets at 0 removed.
  std::optional<SharePool> take_share_pool();
  void count_reject(RejectKind kind);

  // Checks a miner's solution and credits it as a block solve (queued with the share
  // pool's weights) or a share; otherwise refuses it with a kind and its exact text.
  // The VDF proof must be in its canonical bytes, so only those are ever queued. Past
  // the reservation caps a solution that is no block solve is refused as Busy, unchecked.
  // Never throws for any submission.
  SubmitOutcome submit(const Submission& submission);

 private:
  friend struct MiningBridgeTestPeer;  // tests reach the pool, queue and credited set
  struct RetargetState {
    uint32_t bits = 0;
    uint64_t last_retarget_ms = 0;
  };
  using CreditedPair = std::pair<Hash32, uint64_t>;

  void note_accepted_weight(uint64_t weight);
  double accepted_rate(uint64_t now_ms) const;
  enum class Reserve : uint8_t { Reserved, OverCap, Duplicate };
  // Reserves the pair at the height under the credited-set lock (counting a duplicate
  // there); OverCap when the caps were already reached (the pair is reserved all the same,
  // so a concurrent duplicate is still refused).
  Reserve reserve_pair(uint64_t height, const CreditedPair& pair);
  void release_pair(uint64_t height, const CreditedPair& pair);
  void add_share_weight(const Hash32& wallet, uint64_t weight);

  Clock clock_;

  mutable std::mutex retarget_mu_;
  std::optional<RetargetState> retarget_;

  mutable std::shared_mutex tip_mu_;
  std::optional<MiningTip> tip_;

  mutable std::mutex history_mu_;
  std::deque<MiningTip> history_;

  mutable std::mutex queue_mu_;
  std::deque<AcceptedSolve> queue_;

  mutable std::mutex pool_mu_;
  SharePool pool_;

  mutable std::mutex credited_mu_;
  std::map<uint64_t, std::set<CreditedPair>> credited_;
  size_t credited_total_ = 0;  // pairs over every height of credited_

  mutable std::mutex miners_mu_;
  std::unique_ptr<detail::RigTable> miners_;

  mutable std::mutex counters_mu_;
  uint64_t blocks_accepted_ = 0;
  uint64_t shares_accepted_ = 0;
  std::map<std::string, uint64_t, std::less<>> rejects_;

  // Accepted block and share weights of the last 600 s, one slot a second.
  mutable std::mutex accepted_mu_;
  std::array<std::pair<uint64_t, double>, kAcceptedWindowSecs> accepted_{};
};

}  // namespace ormek_api::mining
