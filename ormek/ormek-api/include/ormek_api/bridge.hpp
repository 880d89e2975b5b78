// The native bridge to Polygon: locks shield a wallet's coin into notes the bridge vault
// issued (one Shield per denomination part), unlocks spend vault notes back out to a
// wallet (one Unshield per part), and a relayer outside the node follows the lock feed.
//
// Once, everywhere: every part is queued under a registry key, so a part lands once on
// any node and after any restart. Lock parts are keyed by the signed text and the part
// index; unlock parts by the normalised burn and the part index, whatever the nonce or
// the node, and a burn is written durably (burn, amount, to) before its parts are queued.
// The feed (bridge-locks.jsonl in the data directory) is appended and flushed to disk
// before a lock is answered; the relayer, the pause switch and the admin's nonce mark are
// rewritten to bridge-admin.json before an admin act is answered (bridge_admin_file.hpp); feed ids are given at append, gap-free, and continue after a
// restart. A record is settled when the applied registry holds every one of its part
// keys. A lock part given up after another part of the same lock landed has the landed
// parts paid back to the locking wallet, so no coin is stranded in the vault.
//
// Threading: every map has a mutex of its own, and no two are held at once except
// where noted in the source; the pause flag is atomic and the admin fixed. Unlocks run
// one at a time (they hold the vault's locks while proving anyway). No lock is held
// while the ledger copy is read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/bridge_admin_file.hpp"
#include "ormek_api/bridge_vault.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/signed_requests.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/thread_annotations.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::bridge {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;
using Clock = pending::Clock;

// The wallet every lock answer and the status report as the vault: 32 bytes of 0xB2.
inline constexpr Hash32 BRIDGE_VAULT_WALLET = [] {
  Hash32 h{};
  h.fill(0xB2);
  return h;
}();
inline constexpr std::string_view kFeedFileName = "bridge-locks.jsonl";
// Records one feed answer carries at most; a poller pages on with `since`.
inline constexpr size_t kFeedPage = 10000;
// Prepared locks waiting for their signed lock at once, and how long one waits.
inline constexpr size_t kMaxPrepared = 1024;
inline constexpr std::chrono::seconds kPreparedTtl{3600};

enum class BridgeErrorKind : uint8_t {
  BadWallet,
  ZeroAmount,
  InvalidAmount,
  BadSig,
  SigMismatch,
  StaleNonce,
  BadDest,
  BadBurn,
  NoRelayer,
  Paused,
  NotAdmin,
  NotRelayer,
  AlreadyUnlocked,
  NoVault,
  NoPreparedLock,
  TooManyPrepared,
  QueueFull,
  AlreadyApplied,
  Other,
};

// A refusal: its kind and the text the handlers answer with.
struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::Other;
  std::string text;
  const std::string& message() const { return text; }
  static BridgeError of(BridgeErrorKind kind);  // the kinds with a fixed text
  static BridgeError invalid_amount(u128 amount);
  static BridgeError already_applied(uint64_t height);
  static BridgeError other(std::string text);
};

template <class T>
using Result = vesk_core::Result<T, BridgeError>;

// A 32-byte value from text: an optional "0x" (lower-case x), then exactly 64 hex digits.
std::optional<Hash32> hex32(std::string_view text);

// A Polygon burn id: blanks trimmed, an optional "0x"/"0X", then exactly 64 hex digits.
bool burn_form_ok(std::string_view burn);
// A burn identifier as two relayers may write it: blanks trimmed; a hex text loses one
// "0x"/"0X" and is lower-cased. Other texts stay as trimmed.
std::string normalize_burn(std::string_view burn);
// BLAKE3("ORMEK/bridge-burn/v1" ‖ 0xB4 ‖ burn ‖ 0xB2 ‖ part u32 LE): the key of one
// unlock part (burn already normalised).
Hash32 burn_part_key(std::string_view normalized_burn, uint32_t part);
// BLAKE3("ORMEK/lock-refund/v1" ‖ feed id u64 LE ‖ part u32 LE): the key of the refund
// of one landed part of a lock whose other part was given up.
Hash32 refund_key(uint64_t lock_id, uint32_t part);

using bridge_vault::IssuedPart;
using bridge_vault::UnshieldPart;

struct Prepared {
  uint64_t lock_id = 0;
  std::vector<IssuedPart> parts;
};

// What the bridge asks of its vault: the bridge vault's own operations behind a seam, so
// that a stand-in can serve where spend proofs do not matter (`vault_port` wraps the real
// one). Refusals are the vault's messages.
class VaultPort {
 public:
  template <class T>
  using R = vesk_core::Result<T, std::string>;
  virtual ~VaultPort() = default;
  virtual R<std::vector<IssuedPart>> prepare(uint64_t lock_id, u128 amount) = 0;
  virtual bool has_prepared(uint64_t lock_id) const = 0;
  virtual R<void> check_parts(uint64_t lock_id, std::span<const bridge_vault::SubmittedPart> parts) const = 0;
  // The issued envelopes of a prepared lock, part order (its Shields carry them).
  virtual std::vector<std::string> ciphertexts(uint64_t lock_id) const = 0;
  virtual void forget(uint64_t lock_id) = 0;
  // Builds only the listed parts of the amount's split (indexes, ascending), proved
  // against the shielded pool of `ledger` (copied by the call).
  virtual R<std::vector<UnshieldPart>> build_unshield_parts(const ormek_state::OrmekState& ledger, const Hash32& to,
                                                            u128 amount, std::span<const uint32_t> parts) = 0;
  virtual void release_positions(std::span<const uint64_t> positions) = 0;
  // The value of the vault's unspent notes placed in `ledger`'s pool (notes placed and
  // spends marked against it first); without a ledger, as last placed.
  virtual u128 note_balance(const ormek_state::OrmekState* ledger) = 0;
  // The highest lock id the vault's ledger names: prepare ids go on after it.
  virtual std::optional<uint64_t> last_ledger_lock_id() const = 0;
};

// The bridge vault behind the port.
std::shared_ptr<VaultPort> vault_port(std::shared_ptr<bridge_vault::BridgeVault> vault);

// What a queued part carries besides its transaction.
struct LockPartExtra {
  uint64_t lock_id = 0;  // feed id of its lock
  uint32_t part = 0;
};
struct UnlockPartExtra {
  uint64_t vault_pos = 0;  // the vault note it spends
  bool refund = false;     // a refund of a stranded lock, not a relayer's unlock
};
struct LockPolicy {
  static constexpr std::string_view kName = "bridge lock";
  using Extra = LockPartExtra;
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
};
struct UnlockPolicy {
  static constexpr std::string_view kName = "bridge unlock";
  using Extra = UnlockPartExtra;
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32& key);
};

// What start-up gives the bridge.
struct BridgeSettings {
  std::optional<Hash32> admin;    // ORMEK_BRIDGE_ADMIN_WALLET
  std::optional<Hash32> relayer;  // ORMEK_BRIDGE_RELAYER_WALLET: the first relayer, until an admin act
  // Where bridge-locks.jsonl and bridge-admin.json live; empty keeps both in memory.
  std::filesystem::path data_dir;
  // The burns record ({vault ledger}.burns); empty keeps burns in memory.
  std::filesystem::path burns_file;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::FILE* err = stderr;
};

class BridgeBridge {
 public:
  // The node's bridge: opens the feed in `data_dir` and reads the burns record back (ids
  // continue after the last record) and the admin state (its relayer and pause switch
  // replace the settings'; the admin's nonces at or below its mark are refused); a file
  // that cannot be read or holds a malformed line is an error naming it.
  static vesk_core::Result<std::shared_ptr<BridgeBridge>, std::string> open(BridgeSettings settings);
  // A bridge whose feed stays in memory (`data_dir` is not opened); the burns record is
  // appended to when set but not read back: open does that.
  BridgeBridge(std::optional<Hash32> admin, std::optional<Hash32> relayer);
  explicit BridgeBridge(BridgeSettings settings);
  ~BridgeBridge();
  BridgeBridge(const BridgeBridge&) = delete;
  BridgeBridge& operator=(const BridgeBridge&) = delete;

  void set_vault(std::shared_ptr<VaultPort> vault) EXCLUDES(vault_mu_);
  bool has_vault() const EXCLUDES(vault_mu_);

  // Phase one of a lock: a prepare id and the parts the vault issued for it.
  Result<Prepared> prepare_lock(u128 amount) EXCLUDES(vault_mu_, prepared_mu_);

  // Phase two: the signed lock over the prepared parts, in order. `copy` is the API's
  // ledger copy (may be null): a lock it already holds is refused with its height.
  Result<shapes::LockRecord> submit_lock(const ormek_state::OrmekState* copy, uint64_t lock_id, std::string_view from,
                                         u128 amount, std::string_view dest_polygon_address,
                                         std::span<const std::pair<u128, std::string>> parts, std::string_view sig,
                                         uint64_t req_nonce);

  // The relayer's report of a burn on Polygon: the vault pays `amount` to `to`. The
  // pool's leaves and nullifiers are copied from `copy` only once every check passed.
  // Gives the ids of the parts queued (or already queued) for this burn.
  Result<std::vector<Hash32>> submit_unlock(const ormek_state::OrmekState* copy, std::string_view relayer,
                                            std::string_view to, u128 amount, std::string_view polygon_burn_tx,
                                            std::string_view sig, uint64_t req_nonce);

  // Administration: the new state is durable (bridge-admin.json) before it takes effect;
  // a nonce at or below the admin's mark is refused, also after a restart.
  Result<void> set_paused(std::string_view admin, bool paused, std::string_view sig, uint64_t req_nonce)
      EXCLUDES(admin_mu_);
  Result<void> rotate_relayer(std::string_view admin, std::string_view new_relayer, std::string_view sig,
                              uint64_t req_nonce) EXCLUDES(admin_mu_, relayer_mu_);

  // Records with id above `since`, in feed order, at most kFeedPage; `settled` worked out
  // against `copy`'s applied registry (false everywhere without one).
  std::vector<shapes::LockRecord> locks_since(uint64_t since, const ormek_state::OrmekState* copy) const
      EXCLUDES(locks_mu_);
  uint64_t lock_count() const EXCLUDES(locks_mu_);

  std::optional<std::string> relayer_hex() const EXCLUDES(relayer_mu_);
  std::optional<std::string> admin_hex() const;
  // Where the relayer and the pause switch come from: "file" (an admin act's state) or
  // "environment" (the start-up settings, while no admin act was recorded).
  std::string relayer_source() const EXCLUDES(admin_mu_);
  // The start-up line (no line end): "🌉 bridge: admin={hex|UNSET} relayer={hex|UNSET
  // (locks will be rejected)}".
  std::string config_line() const EXCLUDES(relayer_mu_);
  bool paused() const { return paused_.load(); }
  // The vault's spendable notes placed against `ledger`'s pool (the status route's copy).
  std::optional<u128> vault_note_balance(const ormek_state::OrmekState* ledger) const EXCLUDES(vault_mu_);

  // The produce tick: lock parts, then unlock parts (keys `applied` holds leave, keys
  // `frontier` holds wait); given-up unlock parts give their notes back, and a lock part
  // given up after a sibling landed has the landed parts refunded to its wallet.
  std::vector<pending::Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                 const ormek_state::OrmekState& applied);
  // After a block: the keys of its operations leave both queues.
  void confirm_applied(std::span<const Hash32> keys);

  size_t pending_locks() const { return locks_q_.pending_len(); }
  size_t pending_unlocks() const { return unlocks_q_.pending_len(); }
  // A lock part's or an unlock's transaction id in either queue (the status lookup).
  std::optional<pending::IdStatus> request_status(const Hash32& id) const {
    if (auto s = locks_q_.status_of(id)) return s;
    return unlocks_q_.status_of(id);
  }

 private:
  struct LockEntry {
    shapes::LockRecord rec;
    std::vector<Hash32> keys;  // one per part, part order
    std::vector<u128> values;
    Hash32 from_wallet{};
    bool refunded = false;
  };
  struct Burn {
    u128 amount = 0;
    Hash32 to{};
  };
  struct PreparedAt {
    Clock::time_point at;
  };
  template <class B>
  friend void bridge_admin::install(B&, bridge_admin::AdminFile);
  struct Feed;

  std::shared_ptr<VaultPort> vault() const EXCLUDES(vault_mu_);
  Result<void> check_nonce(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t>* previous = nullptr);
  Result<Hash32> admin_checks(std::string_view admin, std::string_view sig, const std::string& message);
  // The nonce, then the state file, then the change here: all or nothing.
  Result<void> commit_admin(const Hash32& admin, uint64_t req_nonce, std::optional<bool> paused,
                            std::optional<Hash32> relayer) EXCLUDES(admin_mu_, relayer_mu_);
  void refund_stranded(const ormek_state::OrmekState& applied,
                       const std::vector<std::pair<Hash32, pending::Entry<LockPartExtra>>>& gave_up);
  void drop_prepared_older_than(Clock::time_point cutoff) REQUIRES(prepared_mu_);

  std::function<Clock::time_point()> now_;
  std::FILE* err_;
  const std::optional<Hash32> admin_;
  std::atomic<bool> paused_{false};

  // Admin acts one at a time, around the nonce, the file and the change (then relayer_mu_).
  mutable vesk_core::Mutex admin_mu_;
  bridge_admin::AdminFile admin_file_ GUARDED_BY(admin_mu_);

  mutable vesk_core::Mutex relayer_mu_;
  std::optional<Hash32> relayer_ GUARDED_BY(relayer_mu_);

  mutable vesk_core::Mutex vault_mu_;
  std::shared_ptr<VaultPort> vault_ GUARDED_BY(vault_mu_);

  signed_requests::NonceMap nonces_;
  pending::PendingQueue<LockPolicy> locks_q_;
  pending::PendingQueue<UnlockPolicy> unlocks_q_;

  // Prepare ids: the next one, and the prepared locks still waiting (id -> when).
  mutable vesk_core::Mutex prepared_mu_;
  uint64_t next_prepare_id_ GUARDED_BY(prepared_mu_) = 1;
  bool prepare_id_from_vault_ GUARDED_BY(prepared_mu_) = false;
  std::map<uint64_t, PreparedAt> prepared_ GUARDED_BY(prepared_mu_);

  // The feed: records in append order, ids 1.. gap-free; the file behind it.
  mutable vesk_core::Mutex locks_mu_;
  std::vector<LockEntry> locks_ GUARDED_BY(locks_mu_);
  std::unique_ptr<Feed> feed_ GUARDED_BY(locks_mu_);

  // Burns paid (normalised text -> amount, wallet), as the burns record holds them.
  vesk_core::Mutex unlock_mu_;  // one unlock at a time, around everything below
  mutable vesk_core::Mutex burns_mu_;
  std::map<std::string, Burn> burns_ GUARDED_BY(burns_mu_);
  std::filesystem::path burns_file_;

  // Lock parts given up during one hand-over, collected by the queue's hook.
  vesk_core::Mutex gave_up_mu_;
  std::vector<std::pair<Hash32, pending::Entry<LockPartExtra>>> gave_up_ GUARDED_BY(gave_up_mu_);
};

// ------------------------------------------------------------------ routes
// POST /v1/bridge/lock/prepare, /v1/bridge/lock, /v1/bridge/unlock, /v1/bridge/pause,
// /v1/bridge/rotate_relayer and GET /v1/bridge/status, /v1/bridge/locks?since=N. The
// writes answer status 200 with a bare object, keys ascending ({"error","ok":false} when
// refused); status and feed answer in the envelope. Bodies that do not decode get the
// server's plain-text rejections before the bridge is called.

inline constexpr std::string_view kFollowerText =
    "this node does not produce blocks \u2014 send wallet-signed requests to a producing node";

struct BridgePrepareRequest {
  u128 amount = 0;
  bool operator==(const BridgePrepareRequest&) const = default;
};
struct BridgeLockRequest {
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, sig;
  uint64_t req_nonce = 0;
  uint64_t lock_id = 0;
  std::vector<std::pair<u128, std::string>> parts;
  bool operator==(const BridgeLockRequest&) const = default;
};
struct BridgeUnlockRequest {
  std::string relayer, to;
  u128 amount = 0;
  std::string polygon_burn_tx, sig;
  uint64_t req_nonce = 0;
  bool operator==(const BridgeUnlockRequest&) const = default;
};
struct BridgePauseRequest {
  std::string admin;
  bool paused = false;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const BridgePauseRequest&) const = default;
};
struct BridgeRotateRelayerRequest {
  std::string admin, new_relayer, sig;
  uint64_t req_nonce = 0;
  bool operator==(const BridgeRotateRelayerRequest&) const = default;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgePrepareRequest>) {
  using T = BridgePrepareRequest;
  using namespace vesk_codec;
  return record<T>("BridgePrepareRequest", field<&T::amount, NumU128>("amount"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgeLockRequest>) {
  using T = BridgeLockRequest;
  using namespace vesk_codec;
  return record<T>("BridgeLockRequest", field<&T::from, Text>("from"), field<&T::amount, NumU128>("amount"),
                   field<&T::dest_polygon_address, Text>("dest_polygon_address"), field<&T::sig, Text>("sig"),
                   field<&T::req_nonce, U64>("req_nonce"), field<&T::lock_id, U64>("lock_id", Presence::Defaulted),
                   field<&T::parts, List<Pair<NumU128, Text>>>("parts", Presence::Defaulted));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgeUnlockRequest>) {
  using T = BridgeUnlockRequest;
  using namespace vesk_codec;
  return record<T>("BridgeUnlockRequest", field<&T::relayer, Text>("relayer"), field<&T::to, Text>("to"),
                   field<&T::amount, NumU128>("amount"), field<&T::polygon_burn_tx, Text>("polygon_burn_tx"),
                   field<&T::sig, Text>("sig"), field<&T::req_nonce, U64>("req_nonce"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgePauseRequest>) {
  using T = BridgePauseRequest;
  using namespace vesk_codec;
  return record<T>("BridgePauseRequest", field<&T::admin, Text>("admin"), field<&T::paused, Bool>("paused"),
                   field<&T::sig, Text>("sig"), field<&T::req_nonce, U64>("req_nonce"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgeRotateRelayerRequest>) {
  using T = BridgeRotateRelayerRequest;
  using namespace vesk_codec;
  return record<T>("BridgeRotateRelayerRequest", field<&T::admin, Text>("admin"),
                   field<&T::new_relayer, Text>("new_relayer"), field<&T::sig, Text>("sig"),
                   field<&T::req_nonce, U64>("req_nonce"));
}

vesk_http::Response bridge_lock_prepare_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response bridge_lock_handler(const AppState& state, const vesk_http::Request& req);
// Decoded and checked for a producing node here; the bridge runs on the route's provers.
boost::asio::awaitable<vesk_http::Response> bridge_unlock_handler(const AppState& state, const vesk_http::Request& req);
// The unlock itself: the bridge's submission and its answer object.
vesk_http::Response bridge_unlock_submit(const AppState& state, const BridgeUnlockRequest& request);
boost::asio::awaitable<vesk_http::Response> bridge_unlock_proving(const AppState& state, BridgeUnlockRequest request);
vesk_http::Response bridge_pause_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response bridge_rotate_relayer_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response bridge_status_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response bridge_locks_handler(const AppState& state, const vesk_http::Request& req);

// The handler of a native-bridge route-table name, when the state carries the bridge.
std::optional<vesk_http::Handler> bridge_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::bridge
