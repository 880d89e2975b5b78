/*
 * Answers local API calls given as a path and a JSON body: handle signs mining messages here and
 * passes shielding and private sends to shield_ops. Replies are a status text plus JSON, built by
 * a few shared helpers, and clients must read the `ok` member because a refused request can still
 * carry status 200. Other functions support money operations: one packs a proof with its request,
 * one looks for a nullifier in a node's reply, and one starts a background thread that watches a
 * transaction and sends it again if the reference node has not seen it.
 */
#include "ormek_top_wallet/mine_local_api.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <variant>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_wallet/shield_ops.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_top::mine_local_api {

namespace json = boost::json;

namespace {

constexpr std::string_view kStatusOk = "200 OK";
constexpr std::string_view kStatusNotFound = "404 Not Found";

struct SignRequest {
  std::string action;
  std::vector<std::string> fields;
  uint64_t nonce = 0;
};

// The signing request, or the reader's text for what is wrong with it.
std::variant<SignRequest, std::string> read_sign_request(std::string_view body) {
  // Members are checked in the order action, fields, nonce, and the first problem ends the
  // reading: an empty object reports only the missing `action`. Members with other names are
  // ignored.
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return parsed.error;
  const auto* obj = parsed.value->if_object();
  if (!obj) return "invalid type: " + jsonu::type_name(*parsed.value) + ", expected struct Req";
  SignRequest req;
  const auto* action = obj->if_contains("action");
  if (!action) return std::string("missing field `action`");
  if (!action->is_string()) return "invalid type: " + jsonu::type_name(*action) + ", expected a string";
  req.action = std::string(action->get_string());
  const auto* fields = obj->if_contains("fields");
  if (!fields) return std::string("missing field `fields`");
  if (!fields->is_array()) return "invalid type: " + jsonu::type_name(*fields) + ", expected a sequence";
  for (const auto& f : fields->get_array()) {
    if (!f.is_string()) return "invalid type: " + jsonu::type_name(f) + ", expected a string";
    req.fields.emplace_back(f.get_string());
  }
  const auto* nonce = obj->if_contains("nonce");
  if (!nonce) return std::string("missing field `nonce`");
  auto n = jsonu::as_u64(nonce);
  if (!n) return "invalid type: " + jsonu::type_name(*nonce) + ", expected u64";
  req.nonce = *n;
  return req;
}

// The key is looked up before the body is read, so without one even a malformed body gets the 404
// reply. The signature covers exact bytes, so the order and the separators must not change. Action
// "a" with fields "x" and "y" and nonce 7 signs "ormek-rpc/v1|a|x|y|nonce=7"; with no fields it
// signs "ormek-rpc/v1|a||nonce=7".
LocalReply mine_sign(std::string_view body) {
  auto key = top_core::miner_keypair();
  if (!key) return not_available(kNoSeed);
  auto req = read_sign_request(body);
  if (auto* err = std::get_if<std::string>(&req)) return bad_request("bad request body: " + *err);
  const auto& r = std::get<SignRequest>(req);
  std::string message = "ormek-rpc/v1|" + r.action + "|";
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (i) message += '|';
    message += r.fields[i];
  }
  message += "|nonce=" + std::to_string(r.nonce);
  const auto sig = vesk_sqisign::ed25519::sign(
      *key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  json::object o;
  o["address"] = vesk_core::hex_encode(key->public_key);
  o["ok"] = true;
  o["signature"] = vesk_core::hex_encode(sig);
  return ok_json(o);
  // The key pair wipes its seed when it goes out of scope here.
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


// Walks arrays and objects to any depth and stops at the first infinity or NaN. Only doubles can
// fail; integers, strings, booleans and null pass.
bool all_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (!all_finite(e)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!all_finite(kv.value())) return false;
      return true;
    default: return true;
  }
}

}  // namespace

// The status stays 200 although the request was refused; the failure shows in `ok` and `error`.
LocalReply bad_request(std::string message) {
  json::object o;
  o["error"] = std::move(message);
  o["ok"] = false;
  return {std::string(kStatusOk), json::serialize(o)};
}

// Unlike bad_request this answers 404. It covers both a path that handle does not know and signing
// without a key.
LocalReply not_available(std::string_view message) {
  json::object o;
  o["error"] = message;
  o["ok"] = false;
  return {std::string(kStatusNotFound), json::serialize(o)};
}

// The separate `outcome_unknown` flag lets a client tell this from a plain refusal, and the
// nullifier gives it something to look up before it tries again.
LocalReply outcome_unknown(std::string error, std::string_view nullifier) {
  json::object o;
  o["error"] = error + std::string(kOutcomeUnknownTail);
  o["nullifier"] = nullifier;
  o["ok"] = false;
  o["outcome_unknown"] = true;
  return {std::string(kStatusOk), json::serialize(o)};
}

LocalReply ok_json(const json::value& value) { return {std::string(kStatusOk), json::serialize(value)}; }

// There are three answers. No value means the reply had no `nullifiers` array, so nothing can be
// concluded; false means the array was there without a match. Letter case is ignored, and entries
// that are not strings are skipped.
std::optional<bool> nullifier_in_reply(const json::value& reply, std::string_view nullifier) {
  const auto* list = jsonu::member(reply, "nullifiers");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& v : list->get_array())
    if (v.is_string() && ascii_iequal(v.get_string(), nullifier)) return true;
  return false;
}

// Layout: the four bytes "ORP1", the JSON length as four little-endian bytes, the JSON, then the
// proof up to the end. For 300 bytes of JSON the length is 2C 01 00 00 and the proof starts at
// offset 308.
std::vector<uint8_t> proof_upload_frame(const json::value& request, const std::vector<uint8_t>& proof) {
  // A value that cannot be written as JSON (a number that is not finite would come out
  // as "NaN" or "Infinity") gives an empty JSON part, which the node refuses cleanly.
  std::string meta;
  try {
    if (all_finite(request)) meta = json::serialize(request);
  } catch (...) {
    meta.clear();
  }
  std::vector<uint8_t> out;
  out.reserve(8 + meta.size() + proof.size());
  out.insert(out.end(), {'O', 'R', 'P', '1'});
  const auto len = static_cast<uint32_t>(meta.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), proof.begin(), proof.end());
  return out;
}

// Returns at once and reports only to the log. Nothing starts when the txid is empty or when the
// transaction already went to the reference node, trailing slashes aside. The arguments are taken
// by value because the detached thread outlives the caller and must own what it uses.
void spawn_network_safety_net(std::string used_base, std::string txid,
                              std::string path, json::value request) {
  if (txid.empty()) return;
  const std::string reference = text::strip_trailing_slashes(top_core::money_node_url());
  if (text::strip_trailing_slashes(used_base) == reference) return;
  try {
    std::thread([reference, txid = std::move(txid), path = std::move(path),
                 request = std::move(request)] {
      vesk_core::set_current_thread_name("money-safety-net");
      auto client = std::make_unique<HttpSession>(std::chrono::seconds(30), top_user_agent());
      const std::string shortid = txid.substr(0, std::min<size_t>(12, txid.size()));
      const std::string status_url = reference + "/v1/transactions/" + txid;
      const auto started = std::chrono::steady_clock::now();
      for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // The time is tested before each query, so the direct send happens at most once and ends
        // the thread. A query begun just under 10 s may itself take up to 5 s, so the send can
        // come at about 15 s.
        if (elapsed >= std::chrono::seconds(10)) {
          auto r = client->post(reference + path, "application/json", json::serialize(request),
                                std::chrono::seconds(30));
          if (r.ok())
            ormek_top_base::log_line("[money] " + path + " " + shortid +
                                     "… was still unknown to the network after 10 s — sent it there directly too (HTTP " +
                                     std::to_string(r->status) + ")");
          else
            ormek_top_base::log_line("[money] " + path + " " + shortid +
                                     "… unknown to the network after 10 s, and the direct send failed too: " + r.error());
          return;
        }
        if (auto r = client->get(status_url, std::chrono::seconds(5)); r.ok()) {
          auto parsed = jsonu::parse(r->body);
          if (parsed.value) {
            const auto* data = jsonu::member(*parsed.value, "data");
            auto status = data ? jsonu::as_string(jsonu::member(*data, "status")) : std::nullopt;
            // A failed query, an unreadable body and a missing status all count as not seen yet,
            // and polling goes on. Any status other than "unknown" ends the watch without a send.
            if (status && *status != "unknown") {
              const double secs =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
              char buf[32];
              std::snprintf(buf, sizeof buf, "%.1f", secs);
              ormek_top_base::log_line("[money] " + path + " " + shortid + "… reached the network over P2P in " +
                                       buf + " s (" + *status + ")");
              return;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }).detach();
  } catch (...) {
    // No thread: the job is dropped, as the caller was told it might be.
  }
}

// Paths are compared whole, so a trailing slash or a query string leads to the 404 reply.
LocalReply handle(std::string_view path, std::string_view body) {
  if (path == "/api/v1/mine-sign") return mine_sign(body);
  if (path == "/api/v1/mine-shield") return shield_ops::handle_mine_shield(body);
  if (path == "/api/v1/mine-send-private") return shield_ops::handle_mine_send_private(body);
  return not_available("unknown local endpoint");
}

}  // namespace ormek_top::mine_local_api
