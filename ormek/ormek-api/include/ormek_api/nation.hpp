// The nation queue: wallet-signed citizenship attestations, welfare claims, oracle price
// pushes and feeder delegations, gauge readings and cover-contract calls, carried from the
// HTTP routes to the block producer. A submit operation rebuilds the canonical text the
// wallet signed ("ormek-rpc/v1|action|fields...|fee|nonce=N"), checks the strict Ed25519
// signature, refuses a request the applied registry already holds, takes the request
// nonce (one watermark per wallet, shared by the six actions) and queues the built
// transaction under the request key of that text: one request lands once on any node
// and after any restart, and two equal requests with other nonces are two entries.
//
// The bridge decides nothing about who may do what: the ledger's rules do, and the
// routes ask them first through `dry_run_reason`.
//
// Threading: submits run on the API's worker threads, the hand-over and confirmations on
// the node's loop. The nonce map and the queue each have one mutex; no operation holds
// both, nor either together with the ledger copy's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/signed_requests.hpp"
#include "ormek_tx/tx.hpp"
#include "ormek_vm/talus_call.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::nation {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;
using i128 = __int128;
using ormek_vm::contracts::talus_cover::TalusCall;

// A submit's refusal code; the routes answer its text.
enum class NationError : uint8_t {
  BadAddress = 0,
  BadCprHash = 1,
  BadSignatureHex = 2,
  SignatureMismatch = 3,
  StaleNonce = 4,
};
// verify_and_watermark's "accepted".
inline constexpr uint8_t kAccepted = 5;

std::string_view error_text(NationError e);

inline constexpr std::string_view kQueueName = "nation";
inline constexpr std::string_view kQueuedNote = "queued for the next braid block";
inline constexpr std::string_view kFollowerText =
    "this node does not produce blocks \u2014 send wallet-signed requests to a producing node";
inline constexpr std::string_view kValueE6Text = "value_e6 must be a decimal integer string";

// The cover contract's intended owner as the status reports it: the genesis master wallet.
const Hash32& talus_intended_owner();

// ---- canonical texts (fields exactly as the client sent them)
std::string claim_message(std::string_view wallet, u128 fee, uint64_t req_nonce);
std::string attest_message(std::string_view authority, std::string_view citizen, std::string_view cpr_hash, u128 fee,
                           uint64_t req_nonce);
std::string gauge_push_message(std::string_view authority, std::string_view feed, i128 value_e6, uint32_t reading_date,
                               std::string_view attest_blake3, u128 fee, uint64_t req_nonce);
std::string talus_call_message(std::string_view caller, const TalusCall& call, u128 fee, uint64_t req_nonce);
std::string oracle_push_message(std::string_view authority, u128 price_usd_e8, u128 fee, uint64_t req_nonce);
std::string oracle_delegate_message(std::string_view authority, std::string_view feeder, u128 fee, uint64_t req_nonce);

// Signed decimal text: no sign or "-" for a negative value, no leading zeros.
std::string signed_dec(i128 v);
// An optional "+" or "-", then one or more ASCII digits, within the signed 128-bit range;
// nothing else (no space, fraction or exponent).
std::optional<i128> parse_value_e6(std::string_view text);

// The cover contract's call transaction: from the caller, gas limit 0.
ormek_tx::OrmekTx talus_call_tx(const Hash32& caller, const TalusCall& call, u128 fee);

// What the queue writes when it gives an entry up, and its name in the full text.
struct QueuePolicy {
  static constexpr std::string_view kName = kQueueName;
  using Extra = pending::NoExtra;
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
};
using Queue = pending::PendingQueue<QueuePolicy>;

// A refused submit: the code when the refusal is one of the five, and the text answered.
struct Refusal {
  std::optional<NationError> code;
  std::string text;
};
using Submitted = vesk_core::Result<Hash32, Refusal>;  // the transaction id

class NationBridge {
 public:
  // `now`: the queue's clock (ages of entries); `err`: where give-up lines go.
  explicit NationBridge(Queue::Now now = [] { return pending::Clock::now(); }, std::FILE* err = stderr,
                        size_t nonce_wallets = signed_requests::kMaxNonceWallets);
  NationBridge(const NationBridge&) = delete;
  NationBridge& operator=(const NationBridge&) = delete;

  // Each: decode the id fields (code 0, cpr_hash code 1), the queue's bounds (full text),
  // the signature (2, 3), the applied registry of `applied` when given ("already applied
  // at height {H}", nonce untouched), the nonce (4), then the queue under the request key.
  Submitted submit_claim(std::string_view wallet, u128 fee, std::string_view sig, uint64_t req_nonce,
                         const ormek_state::OrmekState* applied = nullptr);
  Submitted submit_attest(std::string_view authority, std::string_view citizen, std::string_view cpr_hash, u128 fee,
                          std::string_view sig, uint64_t req_nonce, const ormek_state::OrmekState* applied = nullptr);
  Submitted submit_gauge_push(std::string_view authority, std::string_view feed, i128 value_e6, uint32_t reading_date,
                              std::string_view attest_blake3, u128 fee, std::string_view sig, uint64_t req_nonce,
                              const ormek_state::OrmekState* applied = nullptr);
  Submitted submit_talus_call(std::string_view caller, const TalusCall& call, u128 fee, std::string_view sig,
                              uint64_t req_nonce, const ormek_state::OrmekState* applied = nullptr);
  Submitted submit_oracle_push(std::string_view authority, u128 price_usd_e8, u128 fee, std::string_view sig,
                               uint64_t req_nonce, const ormek_state::OrmekState* applied = nullptr);
  Submitted submit_oracle_delegate(std::string_view authority, std::string_view feeder, u128 fee, std::string_view sig,
                                   uint64_t req_nonce, const ormek_state::OrmekState* applied = nullptr);

  // Signature, then the watermark in one step: 2, 3, 4 or kAccepted. A refusal leaves
  // the watermark where it was.
  uint8_t verify_and_watermark(const Hash32& wallet, std::string_view message, std::string_view sig,
                               uint64_t req_nonce);

  // ---- the producer's side
  // Copies of the live entries for the next block (keys `applied` holds leave, keys
  // `frontier` holds are skipped, entries offered 30,000 times or 2,400 s old are given up).
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied);
  // Drops the entries under these request keys (a block carrying them was applied).
  void confirm_applied(std::span<const Hash32> keys);
  size_t pending_len() const;

  const Queue& queue() const { return queue_; }
  Queue& queue() { return queue_; }
  std::optional<uint64_t> last_nonce(const Hash32& wallet) const { return nonces_.last(wallet); }

 private:
  Submitted finish(const Hash32& signer, const std::string& message, std::string_view sig, uint64_t req_nonce,
                   ormek_tx::OrmekTx tx, const ormek_state::OrmekState* applied);

  Queue queue_;
  signed_requests::NonceMap nonces_;
};

// ---- module operations over the API state
// The height the nation reads judge at: the tip published to the mining bridge, else the
// node's applied height, else 0 (known_tip: nothing then).
std::optional<uint64_t> known_tip(const AppState& state);
uint64_t tip_height(const AppState& state);
// Nothing when the ledger copy would accept `tx` now (at tip_height), else the refusal's
// display text.
std::optional<std::string> dry_run_reason(const AppState& state, const ormek_tx::OrmekTx& tx);
// The pass-through submission: kind, the transaction's own signature, the applied
// registry, the dry run, then the mempool. The envelope with SubmitResponse data.
vesk_http::Response submit_nation_tx(const AppState& state, const ormek_tx::SignedTx& stx, std::string_view label,
                             bool kind_matches);

// ---- request bodies (fee 0 when left out; the array form in declaration order)
struct WalletAttestRequest {
  std::string authority, citizen, cpr_hash;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletAttestRequest&) const = default;
};
struct WalletClaimRequest {
  std::string wallet;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletClaimRequest&) const = default;
};
struct WalletOracleDelegateRequest {
  std::string authority, feeder;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletOracleDelegateRequest&) const = default;
};
struct WalletOraclePushRequest {
  std::string authority;
  uint64_t price_usd_e8 = 0;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletOraclePushRequest&) const = default;
};
struct WalletGaugePushRequest {
  std::string authority, feed, value_e6;
  uint32_t reading_date = 0;
  std::string attest_blake3;
  uint64_t fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const WalletGaugePushRequest&) const = default;
};

#define ORMEK_NATION_FIELD(T, m, C, ...) vesk_codec::field<&T::m, C>(#m __VA_OPT__(, ) __VA_ARGS__)
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletAttestRequest>) {
  using T = WalletAttestRequest;
  using namespace vesk_codec;
  return record<T>("WalletAttestRequest", ORMEK_NATION_FIELD(T, authority, Text),
                   ORMEK_NATION_FIELD(T, citizen, Text), ORMEK_NATION_FIELD(T, cpr_hash, Text),
                   ORMEK_NATION_FIELD(T, fee, U64, Presence::Defaulted), ORMEK_NATION_FIELD(T, sig, Text),
                   ORMEK_NATION_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletClaimRequest>) {
  using T = WalletClaimRequest;
  using namespace vesk_codec;
  return record<T>("WalletClaimRequest", ORMEK_NATION_FIELD(T, wallet, Text),
                   ORMEK_NATION_FIELD(T, fee, U64, Presence::Defaulted), ORMEK_NATION_FIELD(T, sig, Text),
                   ORMEK_NATION_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletOracleDelegateRequest>) {
  using T = WalletOracleDelegateRequest;
  using namespace vesk_codec;
  return record<T>("WalletOracleDelegateRequest", ORMEK_NATION_FIELD(T, authority, Text),
                   ORMEK_NATION_FIELD(T, feeder, Text), ORMEK_NATION_FIELD(T, fee, U64, Presence::Defaulted),
                   ORMEK_NATION_FIELD(T, sig, Text), ORMEK_NATION_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletOraclePushRequest>) {
  using T = WalletOraclePushRequest;
  using namespace vesk_codec;
  return record<T>("WalletOraclePushRequest", ORMEK_NATION_FIELD(T, authority, Text),
                   ORMEK_NATION_FIELD(T, price_usd_e8, U64), ORMEK_NATION_FIELD(T, fee, U64, Presence::Defaulted),
                   ORMEK_NATION_FIELD(T, sig, Text), ORMEK_NATION_FIELD(T, req_nonce, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WalletGaugePushRequest>) {
  using T = WalletGaugePushRequest;
  using namespace vesk_codec;
  return record<T>("WalletGaugePushRequest", ORMEK_NATION_FIELD(T, authority, Text),
                   ORMEK_NATION_FIELD(T, feed, Text), ORMEK_NATION_FIELD(T, value_e6, Text),
                   ORMEK_NATION_FIELD(T, reading_date, U32), ORMEK_NATION_FIELD(T, attest_blake3, Text),
                   ORMEK_NATION_FIELD(T, fee, U64, Presence::Defaulted), ORMEK_NATION_FIELD(T, sig, Text),
                   ORMEK_NATION_FIELD(T, req_nonce, U64));
}
#undef ORMEK_NATION_FIELD

// ---- answers
// The status, citizen, gauge and cover answers' data objects (compact, declared order).
std::string nation_status_json(const AppState& state);
// Nothing when `wallet` is not 64 hex digits after an optional "0x".
std::optional<std::string> citizen_json(const AppState& state, std::string_view wallet);
std::string gauge_status_json(const AppState& state);
std::string talus_status_json(const AppState& state);

// ---- routes
vesk_http::Response nation_status(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_citizen(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_attest(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_welfare_claim(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_attest_wallet(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_claim_wallet(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_oracle_delegate_wallet(const AppState& state, const vesk_http::Request& req);
vesk_http::Response nation_oracle_push_wallet(const AppState& state, const vesk_http::Request& req);
vesk_http::Response gauge_status(const AppState& state, const vesk_http::Request& req);
vesk_http::Response gauge_push_wallet(const AppState& state, const vesk_http::Request& req);
vesk_http::Response talus_status(const AppState& state, const vesk_http::Request& req);
vesk_http::Response talus_call_wallet(const AppState& state, const vesk_http::Request& req);

// The handler of a nation route-table name, when the state carries the bridge (every
// node builds one; on a node that does not produce, the wallet-signed routes answer the
// follower text).
std::optional<vesk_http::SyncHandler> nation_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::nation
