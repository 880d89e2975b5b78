// The stablecoin queue (`UsdsBridge`) and its routes: wallet-signed mints, redemptions and
// transfers of USDS. A submission is checked (forms, queue room, signature, the applied
// registry, the nonce), turned into its transaction at once and queued under its request
// key until a block carrying it is applied or the queue gives it up. The ledger decides
// whether a mint or redemption succeeds; only the transfer is tried against the ledger
// copy first (a dry run, before the signature).
//
// Routes (each also under /api/v1): POST /v1/usds/mint, /v1/usds/redeem, /v1/usds/transfer.
// Answers are bare objects, keys ascending: {"note","ok":true,"tx_hash"} when queued,
// {"error","ok":false} when refused, {"error","height","ok":false} when the dry run
// refused. Bodies that do not decode get the server's plain-text rejections.
//
// Threading: the entries and the nonces each behind a mutex of their own, never both
// held; the signature is checked with no lock held. Handlers run on any API thread; the
// hand-over and the confirmations on the node's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/signed_requests.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::usds {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;

// The stablecoin's token id: 0xD5 thirty-two times.
inline constexpr Hash32 USDS_TOKEN_ID = [] {
  Hash32 h{};
  for (auto& b : h) b = 0xD5;
  return h;
}();

inline constexpr std::string_view kQueuedNote = "queued for the next braid block";
inline constexpr std::string_view kNotProducingText =
    "this node does not produce blocks \u2014 send wallet-signed requests to a producing node";

// A refused submission. The first six kinds keep their codes 0..5.
struct UsdsSubmitError {
  enum class Kind : uint8_t { BadFrom, BadTo, ZeroAmount, BadSig, SigMismatch, StaleNonce, QueueFull, AlreadyApplied };
  Kind kind = Kind::BadFrom;
  uint64_t height = 0;  // AlreadyApplied: where the registry recorded the request

  static UsdsSubmitError of(Kind k, uint64_t h = 0) { return {k, h}; }
  // The text the routes answer.
  std::string message() const;
  bool operator==(const UsdsSubmitError&) const = default;
};

// Ed25519 by `wallet` over `message` (rules of signed_requests::verify_sig).
vesk_core::Result<void, UsdsSubmitError> verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig);
// Takes `req_nonce` for `wallet` when above its last one.
vesk_core::Result<void, UsdsSubmitError> check_nonce(signed_requests::NonceMap& nonces, const Hash32& wallet,
                                                     uint64_t req_nonce);

// The canonical texts the wallet signs.
std::string mint_message(std::string_view from, u128 ormek_amount, uint64_t req_nonce);
std::string redeem_message(std::string_view from, u128 usds_amount, uint64_t req_nonce);
std::string transfer_message(std::string_view from, std::string_view to, u128 amount, uint64_t req_nonce);

struct QueuePolicy {
  static constexpr std::string_view kName = "usds";
  using Extra = pending::NoExtra;
  // "✗ usds action gave up after {n} attempts / {s:.1}s (still not landed) hash={id}"
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
};

class UsdsBridge {
 public:
  using Clock = pending::Clock;
  using Now = std::function<Clock::time_point()>;

  // An empty queue; `now` the monotonic clock of queueing and give-up, `err` where the
  // give-up lines go.
  explicit UsdsBridge(Now now = [] { return Clock::now(); }, std::FILE* err = stderr);
  UsdsBridge(const UsdsBridge&) = delete;
  UsdsBridge& operator=(const UsdsBridge&) = delete;

  // Each returns the queued transaction's id. `applied` is the ledger whose registry says
  // whether the request already landed (null: not consulted).
  vesk_core::Result<Hash32, UsdsSubmitError> submit_mint(std::string_view from, u128 ormek_amount, std::string_view sig,
                                                         uint64_t req_nonce,
                                                         const ormek_state::OrmekState* applied = nullptr);
  vesk_core::Result<Hash32, UsdsSubmitError> submit_redeem(std::string_view from, u128 usds_amount, std::string_view sig,
                                                           uint64_t req_nonce,
                                                           const ormek_state::OrmekState* applied = nullptr);
  vesk_core::Result<Hash32, UsdsSubmitError> submit_transfer(std::string_view from, std::string_view to, u128 amount,
                                                             std::string_view sig, uint64_t req_nonce,
                                                             const ormek_state::OrmekState* applied = nullptr);

  // The produce tick's hand-over (copies; entries stay until confirmed or given up).
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied) {
    return queue_.snapshot_for_mint(frontier, applied);
  }
  std::vector<pending::Handed> snapshot_for_mint() { return queue_.snapshot_for_mint(); }
  // Drops the entries under these request keys (their block was applied).
  void confirm_applied(std::span<const Hash32> keys) { queue_.confirm_applied(keys); }
  size_t pending_len() const { return queue_.pending_len(); }
  const pending::PendingQueue<QueuePolicy>& queue() const { return queue_; }
  const signed_requests::NonceMap& nonces() const { return nonces_; }

 private:
  vesk_core::Result<Hash32, UsdsSubmitError> submit(const Hash32& from, const std::string& message,
                                                    std::string_view sig, uint64_t req_nonce, ormek_tx::OrmekTx tx,
                                                    const ormek_state::OrmekState* applied);

  pending::PendingQueue<QueuePolicy> queue_;
  signed_requests::NonceMap nonces_;
};

// ---- request bodies (amounts and nonces are JSON numbers; also read from an array)
struct UsdsMintRequest {
  std::string from;
  u128 ormek_amount = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const UsdsMintRequest&) const = default;
};
struct UsdsRedeemRequest {
  std::string from;
  u128 usds_amount = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const UsdsRedeemRequest&) const = default;
};
struct UsdsTransferRequest {
  std::string from, to;
  u128 amount = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const UsdsTransferRequest&) const = default;
};

#define ORMEK_USDS_FIELD(T, m, C) vesk_codec::field<&T::m, C>(#m)
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsMintRequest>) {
  using T = UsdsMintRequest;
  using namespace vesk_codec;
  return record<T>("UsdsMintRequest", ORMEK_USDS_FIELD(T, from, Text), ORMEK_USDS_FIELD(T, ormek_amount, NumU128),
                   ORMEK_USDS_FIELD(T, sig, Text), ORMEK_USDS_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsRedeemRequest>) {
  using T = UsdsRedeemRequest;
  using namespace vesk_codec;
  return record<T>("UsdsRedeemRequest", ORMEK_USDS_FIELD(T, from, Text), ORMEK_USDS_FIELD(T, usds_amount, NumU128),
                   ORMEK_USDS_FIELD(T, sig, Text), ORMEK_USDS_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsTransferRequest>) {
  using T = UsdsTransferRequest;
  using namespace vesk_codec;
  return record<T>("UsdsTransferRequest", ORMEK_USDS_FIELD(T, from, Text), ORMEK_USDS_FIELD(T, to, Text),
                   ORMEK_USDS_FIELD(T, amount, NumU128), ORMEK_USDS_FIELD(T, sig, Text),
                   ORMEK_USDS_FIELD(T, req_nonce, U64));
}
#undef ORMEK_USDS_FIELD

// The current height of the stablecoin routes: the tip last published to the miners,
// else the last applied height, else 0.
uint64_t current_height(const AppState& state);

// The answers of decoded requests (the handlers' bodies, for tests and fuzzing).
std::string mint_answer(const AppState& state, const UsdsMintRequest& r);
std::string redeem_answer(const AppState& state, const UsdsRedeemRequest& r);
std::string transfer_answer(const AppState& state, const UsdsTransferRequest& r);

vesk_http::Response usds_mint_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_redeem_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_transfer_handler(const AppState& state, const vesk_http::Request& req);

// The handler of a stablecoin route-table name, when the state carries the queue.
std::optional<vesk_http::SyncHandler> usds_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::usds
