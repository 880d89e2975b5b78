// The local mining endpoints: requests the dashboard's loopback web surface and its
// payment jobs make with the mining wallet's key. `handle` performs no check of its own:
// its caller admits only loopback connections from allowed origins carrying the signer
// token. Every JSON object built here is compact with its members in ascending name order.
// Stateless; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ormek_top_wallet/pay.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::mine_local_api {

// The request records of the three endpoints. Each decode_body reads a JSON object
// (members by name, unknown ones skipped) or array (fields in order, a defaulted tail
// optional) and gives the record or the reason with " at line L column C"; it checks no
// content (amounts, keys and hex are the handlers' to check).
namespace handle_mine_sign {
struct Req {
  std::string action;
  std::vector<std::string> fields;
  uint64_t nonce = 0;
  bool operator==(const Req&) const = default;
  static vesk_core::Result<Req, std::string> decode_body(std::string_view body);
};
}  // namespace handle_mine_sign

namespace handle_mine_shield {
struct Req {
  std::string amount;
  bool operator==(const Req&) const = default;
  static vesk_core::Result<Req, std::string> decode_body(std::string_view body);
};
}  // namespace handle_mine_shield

namespace handle_mine_send_private {
// The payment job writes the notes it was given back out in this same form.
using CandidateNote = serve::pay::CandidateNote;
struct Req {
  std::string recipient_pk_shield;
  std::string recipient_pk_encrypt;
  std::string amount;
  std::vector<CandidateNote> notes;
  std::string memo;
  bool operator==(const Req&) const = default;
  static vesk_core::Result<Req, std::string> decode_body(std::string_view body);
};
}  // namespace handle_mine_send_private

struct LocalReply {
  std::string status;  // "200 OK" or "404 Not Found"
  std::string body;    // compact JSON
};

inline constexpr std::string_view kNoSeed = "no local mining seed configured (ORMEK_MINE_SEED unset)";
inline constexpr std::string_view kOutcomeUnknownTail =
    " — the payment MAY have been submitted; do not send it again until the chain has been checked";

// "/api/v1/mine-sign", "/api/v1/mine-shield", "/api/v1/mine-send-private" (byte for byte);
// any other path: not_available("unknown local endpoint").
LocalReply handle(std::string_view path, std::string_view body);

// "200 OK" {"error":message,"ok":false}
LocalReply bad_request(std::string message);
// "404 Not Found" {"error":message,"ok":false}
LocalReply not_available(std::string_view message);
// "200 OK" {"error":error + kOutcomeUnknownTail,"nullifier":..,"ok":false,"outcome_unknown":true}
LocalReply outcome_unknown(std::string error, std::string_view nullifier);
// "200 OK" with the value written compactly (objects keep the order they were built in).
LocalReply ok_json(const boost::json::value& value);

// None without a list `nullifiers`; else whether one text element equals `nullifier`
// ignoring ASCII case.
std::optional<bool> nullifier_in_reply(const boost::json::value& reply, std::string_view nullifier);

// "ORP1" | u32 LE length of the JSON part | compact JSON without the proof | proof bytes.
std::vector<uint8_t> proof_upload_frame(const boost::json::value& request, const std::vector<uint8_t>& proof);

// After a money transaction went to `used_base`: unless `txid` is empty or `used_base` is
// the reference node (money_node_url, trailing "/" ignored), a "money-safety-net" thread
// watches the reference node's status of the transaction for 10 s and, if it stays
// unknown there, posts `request` to the reference node's `path` once. Its one log line is
// its only outcome. The thread keeps a client session of its own: a session serves one
// thread at a time, and the caller goes on with its own.
void spawn_network_safety_net(std::string used_base, std::string txid,
                              std::string path, boost::json::value request);

}  // namespace ormek_top::mine_local_api
