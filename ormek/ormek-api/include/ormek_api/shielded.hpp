// The shielded submission bridge: shielded submissions (address registrations, deposits,
// shielded sends, unshields) wait in its queue until a block carries them; the block
// producer takes them with snapshot_for_mint_excluding and retires the ones the pool
// already shows with retire_settled; recent outcomes answer status lookups.
//
// Threading: every member has its own mutex (pending queue, outcomes, in-flight
// nullifiers, event link), held for a few steps and never together with another; events
// are published after the lock that produced them is released. HTTP handlers, the relay
// and the producer may call any member at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_tx/signed_tx.hpp"

namespace ormek_state {
class OrmekState;
class ShieldedPool;
}  // namespace ormek_state

namespace ormek_api::shielded {

using Clock = std::chrono::steady_clock;

// An item given up when it waited this long, or was offered this often, without landing.
inline constexpr std::chrono::seconds kPendingMaxAge{2400};
inline constexpr uint32_t kPendingMaxAttempts = 30000;
// Outcomes are swept when their count passes kOutcomeCap or is a non-zero multiple of
// kOutcomeSweepEvery: those 6 h old go first, then the oldest down to the cap.
inline constexpr std::chrono::seconds kOutcomeMaxAge{21600};
inline constexpr size_t kOutcomeCap = 16384;
inline constexpr size_t kOutcomeSweepEvery = 256;
inline constexpr std::string_view kGaveUpReason = "gave up: not included before the pending limit";

struct Pending {
  Clock::time_point queued_at;
  ormek_tx::OrmekTx tx;
  uint32_t offered = 0;   // times handed to the producer
  uint32_t refusals = 0;  // permanent refusals by the producer
  bool in_block = false;  // the pool already shows it (in-block event sent)
};

struct TxOutcome {
  enum class Kind { Applied, Rejected } kind = Kind::Applied;
  std::string reason;  // Rejected
  static TxOutcome applied() { return {}; }
  static TxOutcome rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
};

// Whether the effect of a queued transaction is already in `pool`: a registration whose
// spend key (and encryption key, when it carries one) is registered for its wallet; a
// deposit whose commitment the pool ever held; a shielded send or unshield whose
// nullifiers are all spent (in the epoch of its anchor, or in the live set when the anchor
// names no epoch) and all of whose output commitments the pool ever held. Other kinds:
// false. Read-only; takes no bridge lock.
bool already_in_pool(const ormek_state::ShieldedPool& pool, const ormek_tx::OrmekTx& tx);

class ShieldedBridge final : public ShieldedStatusPort {
 public:
  // `clock` is the monotonic clock (injectable for tests); give-up lines go to `err`.
  explicit ShieldedBridge(std::function<Clock::time_point()> clock = {}, std::FILE* err = stderr);
  ShieldedBridge(const ShieldedBridge&) = delete;
  ShieldedBridge& operator=(const ShieldedBridge&) = delete;

  // Attaches the event bus (replacing an earlier one); without one, events are dropped.
  void set_events(std::shared_ptr<events::EventBus> bus);

  // Queues `tx` under its id (replacing an item of the same id, counters from 0), maps
  // `nullifier` to it as in flight, then emits "accepted". Returns the id.
  Hash32 enqueue(ormek_tx::OrmekTx tx, std::optional<Hash32> nullifier = std::nullopt);

  // Queued (offers, refusals, in-block mark), else the recorded outcome, else none.
  std::optional<ShieldedStatus> status(const Hash32& id) const override;
  size_t pending_len() const;
  size_t outcome_count() const;
  // The transaction id that holds `nullifier` in flight, if any.
  std::optional<Hash32> in_flight(const Hash32& nullifier) const;

  // Removes every in-flight nullifier owned by one of `ids`.
  void forget_nullifiers(std::span<const Hash32> ids);
  // Publishes a tx event (id, status, reason) on the attached bus, if any.
  void emit(const Hash32& id, std::string_view status, std::optional<std::string> reason);
  // Stores each outcome with the monotonic time (replacing an older one of the id),
  // sweeps, then emits "applied" or "rejected" + reason for each, in list order.
  void record_outcomes(std::vector<std::pair<Hash32, TxOutcome>> outcomes);

  // ---- the block producer's two operations, called in this order on every block built
  // Takes out every queued item the pool already shows, forgets its nullifiers, records
  // it applied and emits "applied". Returns how many were retired.
  uint64_t retire_settled(const ormek_state::ShieldedPool& pool);
  // The items for the next block (to_signed of a copy, each offer counted), leaving out
  // those the pool already shows (one "in_block" event per stretch) and giving up those
  // queued kPendingMaxAge or offered kPendingMaxAttempts times: a line on `err`, removed,
  // nullifiers forgotten, outcome rejected with kGaveUpReason (one "rejected" event).
  std::vector<ormek_tx::SignedTx> snapshot_for_mint_excluding(const ormek_state::ShieldedPool& pool);
  // The same over the chain state the producer builds on: its shielded pool, and also
  // its applied registry (an item whose id it records is settled), so queued work never
  // applies twice.
  uint64_t retire_settled(const ormek_state::OrmekState& state);
  std::vector<ormek_tx::SignedTx> snapshot_for_mint_excluding(const ormek_state::OrmekState& state);

 private:
  using Settled = std::function<bool(const Hash32& id, const Pending& item)>;
  uint64_t retire(const Settled& settled);
  std::vector<ormek_tx::SignedTx> snapshot(const Settled& settled);
  Clock::time_point now() const { return clock_(); }

  std::function<Clock::time_point()> clock_;
  std::FILE* err_;

  mutable std::mutex pending_mu_;
  std::map<Hash32, Pending> pending_;

  mutable std::mutex outcomes_mu_;
  std::map<Hash32, std::pair<TxOutcome, Clock::time_point>> outcomes_;

  mutable std::mutex in_flight_mu_;
  std::map<Hash32, Hash32> in_flight_;  // nullifier -> tx id

  mutable std::mutex events_mu_;
  std::shared_ptr<events::EventBus> events_;
};

}  // namespace ormek_api::shielded
