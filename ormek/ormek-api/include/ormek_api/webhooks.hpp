// Webhook registrations: validation (scheme, host, length, private targets), the event
// filter, delivery outcomes and expiry. In memory only, at most 256 entries, each for an
// hour. Registration resolves the host once and keeps the addresses: deliveries connect
// only there, so a name that later resolves elsewhere changes nothing.
//
// Threading: one mutex guards the entries; every operation holds it for its own body
// only, never across resolution or I/O. Targets are handed out as owned copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ormek_api/events.hpp"
#include "vesk_core/result.hpp"

namespace ormek_api::events {

inline constexpr size_t WEBHOOK_CAP = 256;
inline constexpr size_t WEBHOOK_URL_MAX = 2048;
inline constexpr std::chrono::seconds WEBHOOK_TTL{3600};
inline constexpr std::string_view kNoSuchWebhook =
    "no such webhook (expired, delivered its terminal event, or never registered)";

struct WebhookRequest {
  std::string url;
  std::optional<std::string> secret;
  std::optional<std::string> tx_hash;
  std::optional<std::vector<std::string>> kinds;
  std::optional<bool> once;
};

// JSON body of a registration: an object (unknown keys ignored, null = absent) or an
// array of the five values in order. Errors in the decoder's words.
vesk_core::Result<WebhookRequest, std::string> parse_webhook_request(std::string_view json);

struct WebhookRecord {
  std::string id;  // "wh_" + 16 hex digits
  std::string url;
  std::optional<std::string> tx_hash;
  std::vector<std::string> kinds;
  bool once = false;
  uint64_t created_ms = 0, expires_ms = 0;
  uint64_t delivered = 0, failed = 0;
  std::optional<uint16_t> last_status;
  std::optional<std::string> last_error;

  // Members in declaration order; tx_hash null when absent, last_* left out when absent.
  // `close` false leaves the object open for more members.
  std::string json(bool close = true) const;
};

struct WebhookError {
  enum class Kind { BadUrl, PrivateTarget, BadTxHash, UnknownEventKind, Full } kind;
  std::string detail;  // BadUrl reason, UnknownEventKind element
  std::string message() const;
};

struct Registration {
  WebhookRecord record;
  std::string secret;
};

// One delivery target: owned copies, plus the addresses fixed at registration.
struct Target {
  std::string id, url, secret;
  std::vector<std::string> pinned;  // empty: resolve normally (private targets allowed)
  bool allow_private = false;
};

// 2n lower-case hex digits from the OS random source.
std::string random_hex(size_t n);

class WebhookRegistry {
 public:
  using Resolver = std::function<vesk_core::Result<std::vector<std::string>, std::string>(const std::string& host)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `resolver` and `clock` default to the system's.
  explicit WebhookRegistry(bool allow_private, Resolver resolver = {}, Clock clock = {});
  // allow_private from ORMEK_WEBHOOK_ALLOW_PRIVATE: exactly "1", or "true" in any case.
  static std::unique_ptr<WebhookRegistry> from_env();
  static bool allow_private_setting(const char* raw);

  // Validates (resolving outside the lock), sweeps, stores.
  vesk_core::Result<Registration, WebhookError> register_webhook(WebhookRequest req);
  std::optional<WebhookRecord> get(std::string_view id) const;
  bool remove(std::string_view id);
  size_t len() const;
  // Sweeps, then the registrations that want `event`; a once-registration selected for
  // its terminal tx event is marked done (swept next time).
  std::vector<Target> targets_for(const Event& event);
  // Counts one delivery outcome: delivered when status is 2xx and there is no error.
  void note_result(std::string_view id, std::optional<uint16_t> status, std::optional<std::string> error);

 private:
  struct Entry {
    WebhookRecord record;
    std::string secret;
    std::vector<std::string> pinned;
    std::chrono::steady_clock::time_point created_at;
    bool done = false;
  };
  void sweep_locked();

  const bool allow_private_;
  Resolver resolver_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// "sha256=" + hex HMAC-SHA256(secret, body).
std::string sign_body(std::string_view secret, std::string_view body);

// The delivery body: {"webhook_id":..,<the event's sequenced members>,"node_ts_ms":..}.
std::string delivery_body(std::string_view webhook_id, const Sequenced& event, uint64_t node_ts_ms);

}  // namespace ormek_api::events
