// The shielded submission routes: decode, pre-check spends against the ledger copy,
// hand over to the bridge, answer with a receipt or the refusal's text.
#include "ormek_api/shielded_routes.hpp"

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/receipts.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/json_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_api {

namespace {

using vesk_codec::JsonValue;
using vesk_http::Request;
using vesk_http::Response;
using shielded::ShieldedSubmitError;

constexpr std::string_view kQueuedNote = "queued for the next braid block";
constexpr std::string_view kRegisteredNote = "queued; once it lands, block rewards for this wallet mint as shielded notes";

// The permanent member is written only when true, so its absence means no more than that the
// caller did not set it. Here it is set for refusals from the spend pre-check and left out for
// those from the bridge.
JsonValue refusal(const ShieldedSubmitError& e, bool permanent = false) {
  JsonValue o = JsonValue::object();
  o.members["error"] = JsonValue::string(e.message());
  o.members["ok"] = JsonValue::boolean_(false);
  if (permanent) o.members["permanent"] = JsonValue::boolean_(true);
  return o;
}

// Same shape for input turned down before any bridge call, such as a proof that is not hex or a
// malformed upload frame.
JsonValue refusal_text(std::string text) {
  JsonValue o = JsonValue::object();
  o.members["error"] = JsonValue::string(std::move(text));
  o.members["ok"] = JsonValue::boolean_(false);
  return o;
}

// The height of the tip last published to the miners (the block being mined); none on a
// node without a mining bridge or before its first tip.
std::optional<uint64_t> accepted_height(const AppState& state) {
  if (!state.mining) return std::nullopt;
  auto tip = state.mining->current_tip();
  if (!tip) return std::nullopt;
  return tip->height;
}

// Minting the receipt is a side effect, so this is called only once the bridge has returned an id.
// Registering and shielding pass a wallet and request nonce; sends and unshields pass neither, and
// their receipts are minted without them.
JsonValue accepted(const AppState& state, const Hash32& id, std::string_view note, receipt::ReceiptKind kind,
                   const std::optional<Hash32>& wallet, std::optional<uint64_t> req_nonce) {
  JsonValue o = JsonValue::object();
  o.members["ok"] = JsonValue::boolean_(true);
  o.members["txid"] = JsonValue::string(hex_lower(id));
  o.members["ts_ms"] = JsonValue::u64(now_ms());
  o.members["note"] = JsonValue::string(std::string(note));
  // The height may be empty, and the receipt is minted all the same.
  o.members["receipt"] = shapes::receipt_value(receipt::global().mint(kind, id, wallet, req_nonce, accepted_height(state)));
  return o;
}

// Acceptances and bridge refusals both leave through here, so it is the ok member that tells them
// apart. A body that fails to decode does not come this way: it is answered with the decoder's own
// response.
Response answer_value(const JsonValue& v) { return answer_bare(shapes::value_text(v)); }

// The pre-check of a spend on the API's ledger copy (a snapshot: no lock held after).
vesk_core::Result<void, ShieldedSubmitError> spent_precheck(const AppState& state, const std::string& anchor,
                                                             std::span<const std::string> nullifiers) {
  // Holding the loaded pointer keeps this snapshot alive for the whole check, even if a newer
  // ledger is published meanwhile.
  auto ledger = state.state ? state.state->load() : nullptr;
  // Without a ledger nothing can be said about the nullifiers, so only the form of the anchor is
  // checked and the rest is left to the bridge.
  if (!ledger) return shielded::hex32(anchor, "anchor").ok() ? vesk_core::Result<void, ShieldedSubmitError>{}
                                                            : vesk_core::Err(shielded::hex32(anchor, "anchor").error());
  return shielded::refuse_if_spent(ledger->shielded, anchor, nullifiers);
}

// Turns a decoding failure into a finished response, so a handler can return the error as it is.
template <class T>
vesk_core::Result<T, Response> decode(const Request& req) {
  auto r = vesk_http::decode_json_body<T>(req);
  if (!r.ok()) return vesk_core::Err(r.error().response());
  return std::move(*r);
}

}  // namespace

// Null when no bridge is set or when it is of another type. The handlers use the result unchecked
// and rely on shielded_route, which hands out no handler for a state without a bridge.
std::shared_ptr<shielded::ShieldedBridge> shielded_bridge_of(const AppState& state) {
  return std::dynamic_pointer_cast<shielded::ShieldedBridge>(state.shielded);
}

// The blocking form of a send: one bridge call does everything after the pre-check, on the calling
// thread.
JsonValue shielded_send_submit(const AppState& state, shielded::ShieldedBridge& bridge,
                               const shielded::ShieldedSendRequest& request, std::vector<uint8_t> proof) {
  // The main nullifier and the extra ones are checked as one list; a request with two extras has
  // three looked up.
  std::vector<std::string> nullifiers{request.nullifier};
  nullifiers.insert(nullifiers.end(), request.extra_nullifiers.begin(), request.extra_nullifiers.end());
  if (auto spent = spent_precheck(state, request.anchor, nullifiers); !spent.ok()) return refusal(spent.error(), true);
  auto id = bridge.submit_shielded_send(request.anchor, request.nullifier, request.extra_nullifiers, request.cm_outs,
                                        request.fee, std::move(proof), request.note_ciphertexts);
  if (!id.ok()) return refusal(id.error());
  return accepted(state, *id, kQueuedNote, receipt::ReceiptKind::ShieldedSend, std::nullopt, std::nullopt);
}

// A private send whose proof is checked on threads of their own, as many as the connection
// loops: a loop keeps reading and answering its other connections for the most of a
// millisecond a proof takes. Everything before the proof, and the queueing after it, runs
// on the connection's own thread, so refusals before the proof cost no thread hop.
boost::asio::awaitable<JsonValue> shielded_send_submit_async(const AppState& state, shielded::ShieldedBridge& bridge,
                                                             const shielded::ShieldedSendRequest& request,
                                                             std::vector<uint8_t> proof) {
  namespace net = boost::asio;
  // Created on the first send and shared by all later ones, since a function-local static is
  // initialized once even when several threads arrive together.
  static net::thread_pool proof_pool(kApiConnectionThreads);
  std::vector<std::string> nullifiers{request.nullifier};
  nullifiers.insert(nullifiers.end(), request.extra_nullifiers.begin(), request.extra_nullifiers.end());
  if (auto spent = spent_precheck(state, request.anchor, nullifiers); !spent.ok())
    co_return refusal(spent.error(), true);
  // A successful prepare leaves the spend's inputs held, so from here on each path must end in
  // either finish_shielded_send or abandon_shielded_send.
  auto prepared = bridge.prepare_shielded_send(request.anchor, request.nullifier, request.extra_nullifiers,
                                               request.cm_outs, request.fee, std::move(proof), request.note_ciphertexts);
  if (!prepared.ok()) co_return refusal(prepared.error());
  std::optional<shielded::ShieldedSubmitError> proof_refusal;
  try {
    // Capturing by reference works because this coroutine stays suspended until the check is done,
    // which keeps prepared in its frame. An exception thrown on the pool comes out of this
    // co_await, and execution then resumes on the connection's own executor.
    proof_refusal = co_await net::co_spawn(
        proof_pool.get_executor(),
        [&]() -> net::awaitable<std::optional<shielded::ShieldedSubmitError>> {
          co_return bridge.check_send_proof(*prepared);
        },
        net::use_awaitable);
  } catch (...) {
    bridge.abandon_shielded_send(*prepared);  // its inputs are not left held
    throw;
  }
  // A proof refusal is handed on instead of being returned early, so the bridge gets to close the
  // prepared send in both cases. The error then comes back through id.
  auto id = bridge.finish_shielded_send(std::move(*prepared), std::move(proof_refusal), request.anchor,
                                        request.nullifier, request.extra_nullifiers, request.cm_outs,
                                        request.note_ciphertexts);
  if (!id.ok()) co_return refusal(id.error());
  co_return accepted(state, *id, kQueuedNote, receipt::ReceiptKind::ShieldedSend, std::nullopt, std::nullopt);
}

// Runs wholly on the calling thread, unlike the asynchronous send. An unshield spends a single
// nullifier, so there are no extras to gather.
JsonValue unshield_submit(const AppState& state, shielded::ShieldedBridge& bridge,
                          const shielded::UnshieldRequest& request, std::vector<uint8_t> proof) {
  // An array of one, because the pre-check takes a span of strings.
  const std::string nullifiers[] = {request.nullifier};
  if (auto spent = spent_precheck(state, request.anchor, nullifiers); !spent.ok()) return refusal(spent.error(), true);
  auto id = bridge.submit_unshield(request.to, request.amount, request.anchor, request.nullifier, request.cm_outs,
                                   std::move(proof), request.fee, request.note_ciphertexts);
  if (!id.ok()) return refusal(id.error());
  return accepted(state, *id, kQueuedNote, receipt::ReceiptKind::Unshield, std::nullopt, std::nullopt);
}

// No spend pre-check, as a registration carries no nullifier. The wallet is parsed for the receipt
// only after the bridge has accepted the request.
Response shielded_register_handler(const AppState& state, const Request& req) {
  auto bridge = shielded_bridge_of(state);
  auto r = decode<shielded::RegisterRequest>(req);
  if (!r.ok()) return std::move(r).error();
  auto id = bridge->submit_register(r->wallet, r->pk_shield, r->pk_encrypt, r->fee, r->sig, r->req_nonce, r->pk_sqi,
                                    r->sqi_pop);
  if (!id.ok()) return answer_value(refusal(id.error()));
  return answer_value(accepted(state, *id, kRegisteredNote, receipt::ReceiptKind::ShieldedRegister, hex32(r->wallet), r->req_nonce));
}

// Follows the registration's path: no nullifier to pre-check, and the receipt is tied to the
// paying wallet and its request nonce.
Response shield_handler(const AppState& state, const Request& req) {
  auto bridge = shielded_bridge_of(state);
  auto r = decode<shielded::ShieldRequest>(req);
  if (!r.ok()) return std::move(r).error();
  auto id = bridge->submit_shield_opened(r->from, r->amount, r->cm, r->fee, r->sig, r->req_nonce, r->note_ciphertext,
                                         r->blinding, r->pk_shield);
  if (!id.ok()) return answer_value(refusal(id.error()));
  return answer_value(accepted(state, *id, kQueuedNote, receipt::ReceiptKind::Shield, hex32(r->from), r->req_nonce));
}

// The decoded request lives in this coroutine's frame, so the reference given to the submit stays
// valid across its suspension.
boost::asio::awaitable<Response> shielded_send_handler(const AppState& state, const Request& req) {
  auto r = decode<shielded::ShieldedSendRequest>(req);
  if (!r.ok()) co_return std::move(r).error();
  auto proof = shielded::proof_from_hex(r->proof);
  if (!proof) co_return answer_value(refusal_text("proof must be hex"));
  // The temporary shared pointer lasts until the end of the full expression, co_await included, so
  // the bridge cannot be destroyed while the proof is being checked.
  co_return answer_value(co_await shielded_send_submit_async(state, *shielded_bridge_of(state), *r, std::move(*proof)));
}

Response unshield_handler(const AppState& state, const Request& req) {
  auto r = decode<shielded::UnshieldRequest>(req);
  if (!r.ok()) return std::move(r).error();
  auto proof = shielded::proof_from_hex(r->proof);
  if (!proof) return answer_value(refusal_text("proof must be hex"));
  return answer_value(unshield_submit(state, *shielded_bridge_of(state), *r, std::move(*proof)));
}

namespace {
// A view, not a copy: it is valid only as long as the request and its body are.
std::span<const uint8_t> body_bytes(const Request& req) {
  return {reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()};
}
}  // namespace

// The proof arrives as raw bytes after the metadata, so no hex decoding is needed; beyond that it
// joins the same submit as the JSON route. The split upload stays in the frame while the submit
// reads its request part.
boost::asio::awaitable<Response> shielded_send_bin_handler(const AppState& state, const Request& req) {
  auto upload = shielded::split_proof_upload<shielded::ShieldedSendRequest>(body_bytes(req));
  if (!upload.ok()) co_return answer_value(refusal_text(std::move(upload).error()));
  co_return answer_value(co_await shielded_send_submit_async(state, *shielded_bridge_of(state), upload->first,
                                                     std::move(upload->second)));
}

// Same frame as the binary send, but answered without suspending.
Response unshield_bin_handler(const AppState& state, const Request& req) {
  auto upload = shielded::split_proof_upload<shielded::UnshieldRequest>(body_bytes(req));
  if (!upload.ok()) return answer_value(refusal_text(std::move(upload).error()));
  return answer_value(unshield_submit(state, *shielded_bridge_of(state), upload->first, std::move(upload->second)));
}

// Maps a handler name to a callable that owns a copy of the state. An unknown name gives an empty
// optional, and so does a known one when the state has no bridge.
std::optional<vesk_http::Handler> shielded_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  Fn fn = nullptr;
  if (name == "shielded_register_handler") fn = shielded_register_handler;
  else if (name == "shield_handler") fn = shield_handler;
  else if (name == "unshield_handler") fn = unshield_handler;
  else if (name == "unshield_bin_handler") fn = unshield_bin_handler;
  if (!shielded_bridge_of(s)) return std::nullopt;
  using AsyncFn = boost::asio::awaitable<Response> (*)(const AppState&, const Request&);
  AsyncFn async = nullptr;
  if (name == "shielded_send_handler") async = shielded_send_handler;
  else if (name == "shielded_send_bin_handler") async = shielded_send_bin_handler;
  // The coroutine receives a reference to the copy of the state held in this lambda, so the
  // handler object must outlive the awaitable it returns.
  if (async) return vesk_http::Handler([s, async](const Request& r) { return async(s, r); });
  if (!fn) return std::nullopt;
  // Wraps a plain function as a coroutine. Its body starts only when awaited and then runs to the
  // end without suspending; it reads s and fn from the lambda, which must still exist at that
  // point.
  return vesk_http::Handler([s, fn](const Request& r) -> boost::asio::awaitable<Response> { co_return fn(s, r); });
}

}  // namespace ormek_api
