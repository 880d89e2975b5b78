// The native send queue, the retired native send route, and the wrapper every operation
// queue of the API uses to hand an already checked transaction to the block producer.
//
// Transparent native sends are retired: POST /v1/send answers every body that decodes
// with a fixed refusal pointing at the shielded routes, and no route fills the queue.
// The queue stays because the produce tick, the rate governor and the DAG drain treat
// every queue alike (it hands over, confirms and gives up as the others do).
//
// Threading: the queue has one mutex (PendingQueue); the route takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_state {
class OrmekState;
}
namespace vesk_http {
struct Request;
struct Response;
}  // namespace vesk_http

namespace ormek_api {
struct AppState;
namespace pending {
struct Handed;  // pending_queue.hpp
}
}  // namespace ormek_api

namespace ormek_api::send {

// The record a block carries for a transaction whose wallet signature the API checked
// at submission: from_pubkey = the transaction's acting wallet (its payer; 32 zero bytes
// for ShieldedSend, Unshield and Unknown), nonce 0, scheme Ed25519Hot, a signature of 64
// zero bytes and an empty public key. These prove nothing; the transaction rules rely on
// from_pubkey naming the payer. Never fails.
ormek_tx::SignedTx to_signed(ormek_tx::OrmekTx tx);

// The 188-character refusal of the retired route.
inline constexpr std::string_view kRetiredText =
    "ORMEK is privacy-only: transparent sends are retired. Use POST /v1/shield to move value into the shielded "
    "pool, then POST /v1/shielded_send to pay privately, and POST /v1/unshield to exit.";
// {"error":kRetiredText,"ok":false,"retired_at_height":0,"use_instead":[...]}
std::string retired_answer_json();

// The body of POST /v1/send: six required members; none is examined.
struct SendRequest {
  std::string from, to;
  unsigned __int128 amount = 0;
  std::string token, sig;
  uint64_t req_nonce = 0;
  bool operator==(const SendRequest&) const = default;
};

// POST /v1/send and /api/v1/send: the body decoded (the API's refusals otherwise), then
// the fixed answer, status 200.
vesk_http::Response send_handler(const AppState& state, const vesk_http::Request& req);
// The handler of the route-table name "send_handler" (mounted whether or not the node
// built a send queue: the answer needs none).
std::optional<std::function<vesk_http::Response(const vesk_http::Request&)>> send_route(std::string_view name,
                                                                                        const AppState& state);

class SendBridge {
 public:
  using Hash32 = vesk_core::Hash32;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now`: the monotonic clock of queue ages; `err`: where give-up lines go.
  explicit SendBridge(Now now = [] { return std::chrono::steady_clock::now(); }, std::FILE* err = stderr);
  ~SendBridge();
  SendBridge(const SendBridge&) = delete;
  SendBridge& operator=(const SendBridge&) = delete;

  size_t pending_len() const;
  // The hand-over: registry keys of `applied` leave, those of `frontier` are skipped, an
  // entry handed out 30,000 times or 2,400 s old is given up with
  // "✗ send gave up after {n} attempts / {s:.1}s (still not landed — likely stuck on
  // insufficient balance) hash={id} nonce={req_nonce}".
  // (The result's type is complete in pending_queue.hpp.)
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied);
  std::vector<pending::Handed> snapshot_for_mint();
  // The request keys of an applied block's transactions; an empty list takes no lock.
  void confirm_applied(std::span<const Hash32> keys);

  // Queues `tx` under `key` (no route does: sends are retired; the hand-over's own
  // behaviour is tested through it). An entry already under `key` stays. False when full.
  bool queue(const Hash32& key, ormek_tx::OrmekTx tx, const Hash32& wallet, uint64_t req_nonce);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormek_api::send
