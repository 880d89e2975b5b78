// The stablecoin bridge to Polygon. A lock moves USDS from a wallet into the bridge's
// vault account here (one transparent Send) and adds a record to the lock feed, which
// the relayer polls and mints against once the lock has landed; an unlock pays USDS out
// of the vault against a Polygon burn the relayer names.
//
// Once, everywhere: a lock is queued under the request key of its signed text, so equal
// locks signed with other nonces are two debits and two records, and a request that
// landed is refused by any node after any restart. An unlock is queued under the key of
// its burn (trimmed; a hex burn without "0x"/"0X" and in lower case), so a burn pays out
// once whatever nonce, letter case or node it comes with.
//
// The feed survives restarts: each record, with its key, is written and fsynced to
// usds-bridge-locks.jsonl in the data directory before the lock is answered; ids go on
// from the file's last. The relayer, the pause switch and the admin's nonce mark are
// rewritten to usds-bridge-admin.json before an admin act is answered
// (bridge_admin_file.hpp), so a restart keeps them and no admin body is accepted twice.
// A record reads as settled when the ledger copy's applied
// registry holds its key. The same request sent again after a restart (its nonce
// forgotten) gets its first record back and is queued again, never a second record.
//
// Threading: each map has its own mutex, held for one step; the only nesting is the
// lock list's mutex over the feed file's append. No lock is held while the ledger is
// read; the nonce map's lock is never held with another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/bridge_admin_file.hpp"
#include "ormek_api/lock_feed_file.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/signed_requests.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::usds_bridge {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;
using UsdsLockRecord = shapes::UsdsLockRecord;

// The account here that holds locked USDS (every byte 0xB4), and the USDS token id.
inline constexpr Hash32 USDS_BRIDGE_VAULT_WALLET = [] {
  Hash32 h{};
  h.fill(0xB4);
  return h;
}();
inline constexpr Hash32 USDS_TOKEN_ID = [] {
  Hash32 h{};
  h.fill(0xD5);
  return h;
}();

inline constexpr std::string_view kFeedFileName = "usds-bridge-locks.jsonl";
inline constexpr std::string_view kBurnKeyContext = "ORMEK/bridge-burn/v1";
inline constexpr uint8_t kBurnKeyTag = 0xB4;
inline constexpr std::string_view kQueueName = "usds bridge";
inline constexpr std::string_view kAdminEnv = "ORMEK_USDS_BRIDGE_ADMIN_WALLET";
inline constexpr std::string_view kRelayerEnv = "ORMEK_USDS_BRIDGE_RELAYER_WALLET";

struct UsdsBridgeError {
  enum class Kind : uint8_t {
    BadWallet,
    ZeroAmount,
    BadSig,
    SigMismatch,
    StaleNonce,
    BadDest,
    NoRelayer,
    Paused,
    NotAdmin,
    NotRelayer,
    AlreadyUnlocked,
    QueueFull,       // "the usds bridge queue is full — try again after the next block"
    AlreadyApplied,  // "already applied at height {height}"
    FeedWrite,       // the lock's record could not be made durable: nothing was queued
    BadBurn,         // polygon_burn_tx is not a Polygon transaction hash
    AdminWrite,      // the admin act's state could not be made durable: nothing changed
  };
  Kind kind = Kind::BadWallet;
  uint64_t height = 0;  // AlreadyApplied
  std::string detail;   // FeedWrite, AdminWrite: the file's error
  std::string text() const;
  bool operator==(const UsdsBridgeError&) const = default;
};

template <class T>
using Result = vesk_core::Result<T, UsdsBridgeError>;

// The wallet-signed request check of this bridge, in its error type.
Result<void> verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig);

// The signed texts ("ormek-rpc/v1|usds_bridge_…|…|nonce=N"), fields as the request sent
// them (the lock's destination trimmed).
std::string lock_message(std::string_view from, u128 amount, std::string_view trimmed_dest, uint64_t req_nonce);
std::string unlock_message(std::string_view to, u128 amount, std::string_view polygon_burn_tx, uint64_t req_nonce);
std::string pause_message(bool paused, uint64_t req_nonce);
std::string rotate_message(std::string_view new_relayer, uint64_t req_nonce);

// The destination trimmed of Unicode white space when it is "0x" and 40 hex digits or 40
// bare hex digits; nothing otherwise.
std::optional<std::string_view> checked_dest(std::string_view dest);
// A Polygon burn id: trimmed, an optional "0x"/"0X", then exactly 64 hex digits.
bool burn_form_ok(std::string_view polygon_burn_tx);
// A burn as it is compared: trimmed; when the rest (without one "0x" or "0X") is hex
// digits, those in lower case without the prefix; any other text as trimmed.
std::string normalised_burn(std::string_view polygon_burn_tx);
// BLAKE3("ORMEK/bridge-burn/v1" ‖ 0xB4 ‖ normalised burn): the unlock's registry key.
Hash32 burn_key(std::string_view polygon_burn_tx);

// The start-up settings: the admin and relayer wallets (an unset or unparsable value
// counts as unset).
struct UsdsBridgeSettings {
  std::optional<Hash32> admin, relayer;
  static UsdsBridgeSettings from_env();
};

class UsdsBridgeBridge {
 public:
  using Clock = pending::Clock;
  using Now = std::function<Clock::time_point()>;
  using WallMs = std::function<uint64_t()>;

  // Opens (or creates) the lock feed in `data_dir` and builds the bridge over its records;
  // the admin state file, when there is one, gives the relayer and the pause switch (over
  // the settings) and the admin's nonce mark. Errors: the feed file's ("{path}: line {n}:
  // {why}" for a bad record) and the admin state file's ("{path}: {why}").
  static vesk_core::Result<std::shared_ptr<UsdsBridgeBridge>, std::string> open(
      const std::filesystem::path& data_dir, UsdsBridgeSettings settings, Now now = [] { return Clock::now(); },
      std::FILE* err = stderr, WallMs wall_ms = nullptr);

  UsdsBridgeBridge(const UsdsBridgeBridge&) = delete;
  UsdsBridgeBridge& operator=(const UsdsBridgeBridge&) = delete;

  // The submissions, checks in this order (the first failure answers):
  //   lock: relayer set, not paused, `from`, amount > 0, destination, queue room,
  //   signature, key not applied in `ledger`, nonce; then the record (durable) and the
  //   queue entry.
  //   unlock: not paused, `relayer`, `to`, amount > 0, the relayer's, queue room,
  //   signature, burn key not applied in `ledger`, nonce, burn not yet unlocked here;
  //   then the queue entry: a queue that filled since admission takes the burn mark and
  //   the nonce back and answers QueueFull (the same request may be sent again).
  // `ledger` is the API's ledger copy (null: no registry to consult).
  Result<UsdsLockRecord> submit_lock(std::string_view from, u128 amount, std::string_view dest_polygon_address,
                                     std::string_view sig, uint64_t req_nonce,
                                     const ormek_state::OrmekState* ledger = nullptr);
  Result<Hash32> submit_unlock(std::string_view relayer, std::string_view to, u128 amount,
                               std::string_view polygon_burn_tx, std::string_view sig, uint64_t req_nonce,
                               const ormek_state::OrmekState* ledger = nullptr);
  // Administration: the new state is durable before it takes effect; a nonce at or below
  // the admin's recorded mark is refused, also after a restart.
  Result<void> set_paused(std::string_view admin, bool paused, std::string_view sig, uint64_t req_nonce);
  Result<void> rotate_relayer(std::string_view admin, std::string_view new_relayer, std::string_view sig,
                              uint64_t req_nonce);

  // The records with id above `since`, in id order, at most `limit`; settled when
  // `ledger`'s applied registry holds the record's key.
  std::vector<UsdsLockRecord> locks_since(uint64_t since, const ormek_state::OrmekState* ledger,
                                          size_t limit = lock_feed::kMaxFeedPage) const;
  uint64_t lock_count() const;
  std::optional<std::string> relayer_hex() const;
  std::optional<std::string> admin_hex() const;
  bool paused() const { return paused_.load(); }
  // "file" once an admin act's state stands (read at open or recorded since), else
  // "environment".
  std::string relayer_source() const;

  // The hand-over, locks then unlocks (pending::PendingQueue: applied keys leave, the
  // frontier's are skipped, 30,000 hand-outs or 2,400 s give up with one line).
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied);
  std::vector<pending::Handed> snapshot_for_mint();
  // Keys of an applied block's entries: they leave both queues.
  void confirm_applied(std::span<const Hash32> keys);
  size_t pending_len() const;
  // A lock's or an unlock's transaction id in either queue (the status lookup).
  std::optional<pending::IdStatus> request_status(const Hash32& id) const {
    if (auto s = pending_locks_.status_of(id)) return s;
    return pending_unlocks_.status_of(id);
  }

  // The nonce rule over this bridge's one table (lockers, relayer, admin).
  Result<void> check_nonce(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t>* previous = nullptr);

  // "🌉 usds bridge: admin={hex|UNSET} relayer={hex|UNSET (locks will be rejected)}\n"
  std::string startup_line() const;

  struct LockPolicy {
    static constexpr std::string_view kName = kQueueName;
    using Extra = pending::NoExtra;
    static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
  };
  struct UnlockPolicy {
    static constexpr std::string_view kName = kQueueName;
    using Extra = pending::NoExtra;
    static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
  };

  // --- tests only
  // Called with the name of the point an unlock passes ("unlock-queue": its burn marked and
  // its nonce recorded, the transaction not yet queued), under no lock of the bridge.
  void set_pause_hook_for_test(std::function<void(std::string_view)> hook) { pause_ = std::move(hook); }

 private:
  struct Stored {
    UsdsLockRecord record;  // settled always false here
    Hash32 key{};
  };
  struct KeyHash {
    size_t operator()(const Hash32& h) const noexcept;
  };

  template <class B>
  friend void bridge_admin::install(B&, bridge_admin::AdminFile);
  UsdsBridgeBridge(lock_feed::LockFeedFile feed, UsdsBridgeSettings settings, Now now, std::FILE* err,
                   WallMs wall_ms);
  Result<void> admit(const Hash32& wallet, bool unlock) const;
  // The nonce, then the state file, then the change here: all or nothing.
  Result<void> commit_admin(const Hash32& admin, uint64_t req_nonce, std::optional<bool> paused,
                            std::optional<Hash32> relayer);
  std::optional<uint64_t> applied_at(const ormek_state::OrmekState* ledger, const Hash32& key) const;

  const std::optional<Hash32> admin_;
  WallMs wall_ms_;
  std::atomic<bool> paused_{false};
  // Admin acts one at a time, around the nonce, the file and the change (then relayer_mu_).
  mutable vesk_core::Mutex admin_mu_;
  bridge_admin::AdminFile admin_file_ GUARDED_BY(admin_mu_);
  mutable vesk_core::Mutex relayer_mu_;
  std::optional<Hash32> relayer_ GUARDED_BY(relayer_mu_);
  signed_requests::NonceMap nonces_;
  mutable vesk_core::Mutex locks_mu_;
  std::vector<Stored> locks_ GUARDED_BY(locks_mu_);
  std::unordered_map<Hash32, size_t, KeyHash> by_key_ GUARDED_BY(locks_mu_);
  uint64_t next_lock_id_ GUARDED_BY(locks_mu_) = 1;
  lock_feed::LockFeedFile feed_ GUARDED_BY(locks_mu_);
  mutable vesk_core::Mutex burns_mu_;
  std::unordered_set<std::string> unlocked_burns_ GUARDED_BY(burns_mu_);
  pending::PendingQueue<LockPolicy> pending_locks_;
  pending::PendingQueue<UnlockPolicy> pending_unlocks_;
  std::function<void(std::string_view)> pause_;
};

// ---- The routes (lock, unlock, status, pause, rotate_relayer, locks; each also under
// /api/v1/). Lock and unlock answer plain objects; status and the feed the envelope.
vesk_http::Response usds_bridge_lock_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_bridge_unlock_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_bridge_status_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_bridge_pause_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_bridge_rotate_relayer_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response usds_bridge_locks_handler(const AppState& state, const vesk_http::Request& req);

// The handler of a route-table name, when the state carries the stablecoin bridge.
std::optional<vesk_http::SyncHandler> usds_bridge_route(std::string_view name, const AppState& state);

// The request bodies of lock and unlock (amounts bare JSON numbers).
struct UsdsBridgeLockRequest {
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, sig;
  uint64_t req_nonce = 0;
  bool operator==(const UsdsBridgeLockRequest&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsBridgeLockRequest>) {
  using T = UsdsBridgeLockRequest;
  return vesk_codec::record<T>("UsdsBridgeLockRequest", vesk_codec::field<&T::from, vesk_codec::Text>("from"),
                               vesk_codec::field<&T::amount, vesk_codec::NumU128>("amount"),
                               vesk_codec::field<&T::dest_polygon_address, vesk_codec::Text>("dest_polygon_address"),
                               vesk_codec::field<&T::sig, vesk_codec::Text>("sig"),
                               vesk_codec::field<&T::req_nonce, vesk_codec::U64>("req_nonce"));
}
struct UsdsBridgeUnlockRequest {
  std::string relayer, to;
  u128 amount = 0;
  std::string polygon_burn_tx, sig;
  uint64_t req_nonce = 0;
  bool operator==(const UsdsBridgeUnlockRequest&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsBridgeUnlockRequest>) {
  using T = UsdsBridgeUnlockRequest;
  return vesk_codec::record<T>("UsdsBridgeUnlockRequest", vesk_codec::field<&T::relayer, vesk_codec::Text>("relayer"),
                               vesk_codec::field<&T::to, vesk_codec::Text>("to"),
                               vesk_codec::field<&T::amount, vesk_codec::NumU128>("amount"),
                               vesk_codec::field<&T::polygon_burn_tx, vesk_codec::Text>("polygon_burn_tx"),
                               vesk_codec::field<&T::sig, vesk_codec::Text>("sig"),
                               vesk_codec::field<&T::req_nonce, vesk_codec::U64>("req_nonce"));
}

}  // namespace ormek_api::usds_bridge
