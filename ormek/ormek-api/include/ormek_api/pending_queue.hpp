// The operation queue every wallet-signed route shares (exchange, stablecoin, the two
// bridges, the nation): checked transactions wait here under their request key until a
// block that carries them is applied, or until they are given up. The hand-over copies
// and does not take: an entry stays queued and is offered again on the next tick.
//
// Keys, not ids: two equal operations signed with other nonces are two requests and two
// entries (both land); one request sent twice is one entry. Keys the applied chain's
// registry holds leave the queue at the hand-over; keys the frontier being minted on
// already holds are skipped (their block has not settled yet).
//
// Threading: one mutex over the entries, held for one step (the hand-over holds it for
// the whole pass); never taken together with a nonce map's or the ledger's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ormek_api/send.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::pending {

using Hash32 = vesk_core::Hash32;
using Clock = std::chrono::steady_clock;

// An entry handed out this often, or this old, is given up by the next hand-over.
inline constexpr uint32_t kMaxAttempts = 30000;
inline constexpr std::chrono::seconds kMaxAge{2400};
// Entries a queue holds, and entries one wallet holds in it; checked before the signature.
inline constexpr size_t kMaxEntries = 65536;
inline constexpr size_t kMaxPerWallet = 256;

// "the {queue} queue is full — try again after the next block"
std::string full_text(std::string_view queue);

// Whether `state`'s applied registry holds `key` (kept out of line: no ledger header here).
bool key_applied(const ormek_state::OrmekState& state, const Hash32& key);
// The height the registry recorded for `key`, if it holds it.
std::optional<uint64_t> key_applied_at(const ormek_state::OrmekState& state, const Hash32& key);

// Where each key stands for the hand-over: kApplied (the applied chain holds it), else
// kInFrontier (the frontier's registry holds it: its block has not settled), else kOpen.
// Large batches are looked up in parallel (the ledgers are immutable snapshots); a null
// ledger holds nothing.
enum KeyState : uint8_t { kOpen = 0, kInFrontier = 1, kApplied = 2 };
void key_states(const ormek_state::OrmekState* frontier, const ormek_state::OrmekState* applied,
                std::span<const Hash32* const> keys, std::span<uint8_t> out);

// What the hand-over gives the producer: the block entry, the registry key, the id.
struct Handed {
  ormek_tx::SignedTx stx;
  Hash32 key{};
  Hash32 id{};
};

struct NoExtra {};

template <class Extra>
struct Entry {
  ormek_tx::OrmekTx tx;
  Hash32 id{};      // OrmekTx::hash(tx)
  Hash32 wallet{};  // whose per-wallet bound it counts against
  Clock::time_point queued_at{};
  uint32_t attempts = 0;  // hand-outs so far
  Extra extra{};
};

enum class Admission : uint8_t { Ok, Full };

// Where a transaction id the queue was given stands: still queued, gone with a block
// (applied), or given up. The queue remembers ids that left for kRememberedIds departures.
struct IdStatus {
  enum class Kind : uint8_t { Queued, Applied, GaveUp } kind = Kind::Queued;
  std::string_view queue;  // the queue's name
};
inline constexpr size_t kRememberedIds = 16384;

// Policy: `static constexpr std::string_view kName` (the queue's name in the full text),
// `using Extra = ...` (per-entry data, NoExtra when none) and
// `static std::string gave_up_line(const Entry<Extra>&, double age_s, const Hash32& key)`
// (the line written to standard error, its line end included).
template <class Policy>
class PendingQueue {
 public:
  using Extra = typename Policy::Extra;
  using EntryT = Entry<Extra>;
  using Now = std::function<Clock::time_point()>;
  // Called with each entry given up, after its line, under no lock of this queue.
  using GaveUp = std::function<void(const Hash32& key, EntryT&&)>;

  explicit PendingQueue(Now now = [] { return Clock::now(); }, std::FILE* err = stderr)
      : now_(std::move(now)), err_(err) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  void on_gave_up(GaveUp f) { gave_up_ = std::move(f); }

  // Whether one more entry of `wallet` would fit (before the signature is checked).
  Admission admit(const Hash32& wallet) const EXCLUDES(mu_) {
    vesk_core::MutexLock l(mu_);
    return fits(wallet) ? Admission::Ok : Admission::Full;
  }

  // Queues `tx` under `key`; an entry already under `key` stays as it was. Full when a
  // bound was reached since admit (nothing queued).
  Admission queue(const Hash32& key, ormek_tx::OrmekTx tx, const Hash32& wallet, Extra extra = {}) EXCLUDES(mu_) {
    const Hash32 id = ormek_tx::OrmekTx::hash(tx);
    vesk_core::MutexLock l(mu_);
    if (entries_.contains(key)) return Admission::Ok;
    if (!fits(wallet)) return Admission::Full;
    entries_.emplace(key, EntryT{std::move(tx), id, wallet, now_(), 0, std::move(extra)});
    ++per_wallet_[wallet];
    ++queued_ids_[id];
    return Admission::Ok;
  }

  // The id's standing: queued while any entry carries it, else how the last one left
  // (when still remembered), else none.
  std::optional<IdStatus> status_of(const Hash32& id) const EXCLUDES(mu_) {
    vesk_core::MutexLock l(mu_);
    if (queued_ids_.contains(id)) return IdStatus{IdStatus::Kind::Queued, Policy::kName};
    auto it = left_.find(id);
    if (it == left_.end()) return std::nullopt;
    return IdStatus{it->second, Policy::kName};
  }

  size_t pending_len() const EXCLUDES(mu_) {
    vesk_core::MutexLock l(mu_);
    return entries_.size();
  }

  bool contains(const Hash32& key) const EXCLUDES(mu_) {
    vesk_core::MutexLock l(mu_);
    return entries_.contains(key);
  }

  // A copy of the entry under `key`, if queued.
  std::optional<EntryT> find(const Hash32& key) const EXCLUDES(mu_) {
    vesk_core::MutexLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // The hand-over: keys `applied` holds leave (applied); keys `frontier` holds are
  // skipped; an entry handed out kMaxAttempts times or kMaxAge old is given up (its
  // line, then the hook); every other entry is handed out once more.
  std::vector<Handed> snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                        const ormek_state::OrmekState& applied) EXCLUDES(mu_) {
    return hand_over(&frontier, &applied);
  }
  // The same without registries (every live entry is handed out).
  std::vector<Handed> snapshot_for_mint() EXCLUDES(mu_) { return hand_over(nullptr, nullptr); }

  // Drops the entries under these keys (a block carrying them was applied).
  void confirm_applied(std::span<const Hash32> keys) EXCLUDES(mu_) {
    if (keys.empty()) return;
    vesk_core::MutexLock l(mu_);
    for (const auto& k : keys) {
      auto it = entries_.find(k);
      if (it != entries_.end()) erase(it, IdStatus::Kind::Applied);
    }
  }

 private:
  struct KeyHash {
    size_t operator()(const Hash32& h) const noexcept {
      size_t v = 0;
      for (size_t i = 0; i < sizeof v; ++i) v = v << 8 | h[i];
      return v;
    }
  };
  using Map = std::unordered_map<Hash32, EntryT, KeyHash>;

  bool fits(const Hash32& wallet) const REQUIRES(mu_) {
    if (entries_.size() >= kMaxEntries) return false;
    auto it = per_wallet_.find(wallet);
    return it == per_wallet_.end() || it->second < kMaxPerWallet;
  }

  typename Map::iterator erase(typename Map::iterator it, IdStatus::Kind how) REQUIRES(mu_) {
    auto w = per_wallet_.find(it->second.wallet);
    if (w != per_wallet_.end() && --w->second == 0) per_wallet_.erase(w);
    const Hash32 id = it->second.id;
    if (auto q = queued_ids_.find(id); q != queued_ids_.end() && --q->second == 0) queued_ids_.erase(q);
    remember(id, how);
    return entries_.erase(it);
  }

  // Bounded: ids are forgotten in the order they first left.
  void remember(const Hash32& id, IdStatus::Kind how) REQUIRES(mu_) {
    auto [it, fresh] = left_.insert_or_assign(id, how);
    (void)it;
    if (!fresh) return;
    left_order_.push_back(id);
    while (left_order_.size() > kRememberedIds) {
      left_.erase(left_order_.front());
      left_order_.pop_front();
    }
  }

  std::vector<Handed> hand_over(const ormek_state::OrmekState* frontier, const ormek_state::OrmekState* applied)
      EXCLUDES(mu_) {
    std::vector<std::pair<Hash32, EntryT>> dropped;
    std::vector<Handed> out;
    {
      vesk_core::MutexLock l(mu_);
      out.reserve(entries_.size());
      const auto now = now_();
      // The registries first, all at once; the walk below visits the map in the same order.
      std::vector<const Hash32*> keys;
      keys.reserve(entries_.size());
      for (const auto& [k, e] : entries_) keys.push_back(&k);
      std::vector<uint8_t> where(keys.size(), kOpen);
      key_states(frontier, applied, keys, where);
      size_t at = 0;
      for (auto it = entries_.begin(); it != entries_.end(); ++at) {
        auto& e = it->second;
        if (where[at] == kApplied) {
          it = erase(it, IdStatus::Kind::Applied);
          continue;
        }
        if (where[at] == kInFrontier) {
          ++it;
          continue;
        }
        const bool measurable = now >= e.queued_at;
        const auto age = measurable ? now - e.queued_at : Clock::duration::zero();
        if (e.attempts >= kMaxAttempts || (measurable && age >= kMaxAge)) {
          const double secs = std::chrono::duration<double>(age).count();
          const std::string line = Policy::gave_up_line(e, secs, it->first);
          std::fwrite(line.data(), 1, line.size(), err_);
          std::fflush(err_);
          dropped.emplace_back(it->first, std::move(e));  // erase reads only its ids
          it = erase(it, IdStatus::Kind::GaveUp);
          continue;
        }
        ++e.attempts;
        out.push_back(Handed{ormek_api::send::to_signed(e.tx), it->first, e.id});
        ++it;
      }
    }
    if (gave_up_)
      for (auto& [k, e] : dropped) gave_up_(k, std::move(e));
    return out;
  }

  Now now_;
  std::FILE* err_;
  GaveUp gave_up_;
  mutable vesk_core::Mutex mu_;
  Map entries_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, size_t, KeyHash> per_wallet_ GUARDED_BY(mu_);
  // Queued entries per transaction id (two requests of one operation share an id).
  std::unordered_map<Hash32, uint32_t, KeyHash> queued_ids_ GUARDED_BY(mu_);
  // How ids left the queue, and the order they left in, for status_of.
  std::unordered_map<Hash32, IdStatus::Kind, KeyHash> left_ GUARDED_BY(mu_);
  std::deque<Hash32> left_order_ GUARDED_BY(mu_);
};

}  // namespace ormek_api::pending
