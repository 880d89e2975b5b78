// The exchange queue: swaps, liquidity deposits and withdrawals that wallets sign over
// the API. A submission is checked (forms, amounts, room in the queue, the signature, the
// applied registry of the API's ledger copy, the nonce), turned into an OrmekTx::Swap,
// LpDeposit or LpWithdraw (fee 0) and kept under its request key until a block that
// carries it is applied or the hand-over gives it up. Pool arithmetic, balances and
// slippage are the ledger's, when the block applies the transaction.
//
// Two requests for an equal operation with other nonces are two requests: two entries,
// the same transaction id, both land. One request sent twice is one entry.
//
// Threading: submissions on the API's workers, the hand-over and confirmations on the
// node's main loop and DAG drain. The nonce map and the queue each have one mutex, never
// held together and never with the ledger's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/signed_requests.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::dex {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;

// A refusal of a submission. `height` is that of the block that applied the request
// (AlreadyApplied only).
struct DexSubmitError {
  enum Kind : uint8_t {
    BadFrom,
    BadPool,
    BadToken,
    BadDir,
    ZeroAmount,
    FeeTooHigh,
    QueueFull,
    BadSig,
    SigMismatch,
    AlreadyApplied,
    StaleNonce,
  };
  Kind kind = BadFrom;
  uint64_t height = 0;

  DexSubmitError() = default;
  DexSubmitError(Kind k, uint64_t h = 0) : kind(k), height(h) {}  // NOLINT: a kind is an error
  std::string message() const;
  bool operator==(const DexSubmitError&) const = default;
};

template <class T>
using Submitted = vesk_core::Result<T, DexSubmitError>;

// The queue's name in its full text: "the exchange queue is full — ...".
inline constexpr std::string_view kQueueName = "exchange";

// The strict signature check with the exchange's texts (BadSig or SigMismatch). Pure.
Submitted<void> verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig);
// The nonce rule on the exchange's map; on success the nonce is recorded (StaleNonce).
Submitted<void> check_nonce(signed_requests::NonceMap& nonces, const Hash32& wallet, uint64_t req_nonce);

// The canonical texts of the three actions, fields exactly as sent.
std::string swap_text(std::string_view from, std::string_view pool, std::string_view dir, u128 amount_in,
                      u128 min_out, uint64_t req_nonce);
std::string lp_deposit_text(std::string_view from, std::string_view token_a, std::string_view token_b, u128 amt_a,
                            u128 amt_b, uint16_t fee_bps, uint64_t req_nonce);
std::string lp_withdraw_text(std::string_view from, std::string_view pool, u128 shares, uint64_t req_nonce);

struct Policy {
  static constexpr std::string_view kName = kQueueName;
  using Extra = pending::NoExtra;
  // "✗ dex action gave up after {attempts} attempts / {age:.1}s (still not landed) hash={id}\n"
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
};
using Queue = pending::PendingQueue<Policy>;

class DexBridge {
 public:
  // `now`: the monotonic clock of queue ages; `err`: where give-up lines go.
  explicit DexBridge(Queue::Now now = [] { return pending::Clock::now(); }, std::FILE* err = stderr);
  DexBridge(const DexBridge&) = delete;
  DexBridge& operator=(const DexBridge&) = delete;

  // Each gives the transaction id (OrmekTx::hash) or the first failing check. `ledger`:
  // the API's ledger copy, whose applied registry refuses a request that already landed
  // (null: not looked up). The caller resolves `in_token` from the pool and `dir`.
  Submitted<Hash32> submit_swap(std::string_view from, std::string_view pool, std::string_view dir,
                                const Hash32& in_token, u128 amount_in, u128 min_out, std::string_view sig,
                                uint64_t req_nonce, const ormek_state::OrmekState* ledger = nullptr);
  // (transaction id, pool id = derive_pool_id(token_a, token_b, fee_bps)).
  Submitted<std::pair<Hash32, Hash32>> submit_lp_deposit(std::string_view from, std::string_view token_a,
                                                         std::string_view token_b, u128 amt_a, u128 amt_b,
                                                         uint16_t fee_bps, std::string_view sig, uint64_t req_nonce,
                                                         const ormek_state::OrmekState* ledger = nullptr);
  Submitted<Hash32> submit_lp_withdraw(std::string_view from, std::string_view pool, u128 shares,
                                       std::string_view sig, uint64_t req_nonce,
                                       const ormek_state::OrmekState* ledger = nullptr);

  size_t pending_len() const { return queue_.pending_len(); }
  // The produce tick's hand-over (see PendingQueue::snapshot_for_mint).
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied) {
    return queue_.snapshot_for_mint(frontier, applied);
  }
  std::vector<pending::Handed> snapshot_for_mint() { return queue_.snapshot_for_mint(); }
  // The request keys of an applied block's transactions.
  void confirm_applied(std::span<const Hash32> keys) { queue_.confirm_applied(keys); }

  Queue& queue() { return queue_; }
  const Queue& queue() const { return queue_; }
  const signed_requests::NonceMap& nonces() const { return nonces_; }

 private:
  // Admission, signature, registry, nonce, then the queue under the text's key.
  Submitted<Hash32> finish(const Hash32& wallet, const std::string& text, std::string_view sig, uint64_t req_nonce,
                           const ormek_state::OrmekState* ledger, ormek_tx::OrmekTx tx);

  signed_requests::NonceMap nonces_;
  Queue queue_;
};

// ---- the routes (answers: bare JSON objects, keys ascending, status 200)

inline constexpr std::string_view kQueuedNote = "queued for the next braid block";
inline constexpr std::string_view kNoSuchPool = "no such pool";
inline constexpr std::string_view kFollowerText =
    "this node does not produce blocks \u2014 send wallet-signed requests to a producing node";

struct SwapRequest {
  std::string from, pool, dir;
  u128 amount_in = 0, min_out = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const SwapRequest&) const = default;
};
struct AddLiquidityRequest {
  std::string from, token_a, token_b;
  u128 amt_a = 0, amt_b = 0;
  uint16_t fee_bps = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const AddLiquidityRequest&) const = default;
};
struct RemoveLiquidityRequest {
  std::string from, pool;
  u128 shares = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const RemoveLiquidityRequest&) const = default;
};

// Members by name in any order (or by position in an array), all required, unknown ones
// skipped; amounts bare JSON numbers of up to 128 bits.
#define ORMEK_DEX_FIELD(T, m, C) vesk_codec::field<&T::m, C>(#m)

constexpr auto vesk_codec_describe(vesk_codec::Tag<SwapRequest>) {
  using T = SwapRequest;
  using namespace vesk_codec;
  return record<T>("SwapRequest", ORMEK_DEX_FIELD(T, from, Text), ORMEK_DEX_FIELD(T, pool, Text),
                   ORMEK_DEX_FIELD(T, dir, Text), ORMEK_DEX_FIELD(T, amount_in, NumU128),
                   ORMEK_DEX_FIELD(T, min_out, NumU128), ORMEK_DEX_FIELD(T, sig, Text),
                   ORMEK_DEX_FIELD(T, req_nonce, U64));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<AddLiquidityRequest>) {
  using T = AddLiquidityRequest;
  using namespace vesk_codec;
  return record<T>("AddLiquidityRequest", ORMEK_DEX_FIELD(T, from, Text), ORMEK_DEX_FIELD(T, token_a, Text),
                   ORMEK_DEX_FIELD(T, token_b, Text), ORMEK_DEX_FIELD(T, amt_a, NumU128),
                   ORMEK_DEX_FIELD(T, amt_b, NumU128), ORMEK_DEX_FIELD(T, fee_bps, U16),
                   ORMEK_DEX_FIELD(T, sig, Text), ORMEK_DEX_FIELD(T, req_nonce, U64));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<RemoveLiquidityRequest>) {
  using T = RemoveLiquidityRequest;
  using namespace vesk_codec;
  return record<T>("RemoveLiquidityRequest", ORMEK_DEX_FIELD(T, from, Text), ORMEK_DEX_FIELD(T, pool, Text),
                   ORMEK_DEX_FIELD(T, shares, NumU128), ORMEK_DEX_FIELD(T, sig, Text),
                   ORMEK_DEX_FIELD(T, req_nonce, U64));
}

#undef ORMEK_DEX_FIELD

// Body decoding with the API's rules (amounts bare JSON numbers); for the fuzz target.
vesk_core::Result<SwapRequest, vesk_http::BodyRejection> decode_swap(const vesk_http::Request& req);
vesk_core::Result<AddLiquidityRequest, vesk_http::BodyRejection> decode_add_liquidity(const vesk_http::Request& req);
vesk_core::Result<RemoveLiquidityRequest, vesk_http::BodyRejection> decode_remove_liquidity(
    const vesk_http::Request& req);

// POST /v1/swap, /v1/add_liquidity, /v1/remove_liquidity (and their /api/v1 aliases).
vesk_http::Response swap_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response add_liquidity_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response remove_liquidity_handler(const AppState& state, const vesk_http::Request& req);

// The handler of an exchange route-table name, when the state carries an exchange queue.
std::optional<vesk_http::SyncHandler> dex_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::dex
