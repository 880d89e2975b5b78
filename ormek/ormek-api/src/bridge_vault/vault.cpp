/*
 * Derives shielded notes from one seed, hands out their commitments for locks, and builds the
 * spends that pay them out again. Opening reads seed and ledger into a note store; prepare() adds
 * notes there, makes their ledger lines durable and only then publishes the parts that
 * check_parts() compares with a submission. place() and build() first bring the store up to a
 * copied pool view, and only placed, unspent notes can pay. The store, the issued parts and the
 * reserved positions each have a mutex; where two are held, notes_mu is taken before reserved_mu.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "bridge_vault/files.hpp"
#include "ormek_api/bridge_vault.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::bridge_vault {

namespace wv7 = ormek_shield::wallet_v7;
namespace ncipher = ormek_shield::note_cipher;
using vesk_core::Err;

// ------------------------------------------------------------------------- errors

VaultError VaultError::undecomposable(u128 amount) {
  // The factories fill only the fields that message() reads for their kind. CommitmentMismatch has
  // no factory here: check_parts() builds it by hand because it also carries both part lists.
  VaultError e;
  e.kind = Kind::Undecomposable;
  e.amount = amount;
  return e;
}
VaultError VaultError::invalid_amount(u128 amount) {
  VaultError e;
  e.kind = Kind::InvalidAmount;
  e.amount = amount;
  return e;
}
VaultError VaultError::no_prepared_lock(uint64_t lock_id) {
  VaultError e;
  e.kind = Kind::NoPreparedLock;
  e.lock_id = lock_id;
  return e;
}
VaultError VaultError::no_spendable_note(u128 denomination) {
  VaultError e;
  e.kind = Kind::NoSpendableNote;
  // The denomination travels in the amount field, which message() prints for this kind as it does
  // for the two amount errors.
  e.amount = denomination;
  return e;
}
VaultError VaultError::spend_proof(std::string text) {
  VaultError e;
  e.kind = Kind::SpendProof;
  e.text = std::move(text);
  return e;
}
VaultError VaultError::ledger_not_durable(std::string text) {
  VaultError e;
  e.kind = Kind::LedgerNotDurable;
  e.text = std::move(text);
  return e;
}

std::string VaultError::message() const {
  switch (kind) {
    case Kind::Undecomposable:
      return "amount " + dec_u128(amount) + " cannot be split into legal shielded denominations";
    case Kind::InvalidAmount: return "amount " + dec_u128(amount) + " is not a valid lock amount";
    case Kind::NoPreparedLock: return "no prepared lock " + std::to_string(lock_id) + " — call prepare first";
    case Kind::CommitmentMismatch:
      return "submitted note commitments do not match those issued for lock " + std::to_string(lock_id) +
             " — refusing, since accepting a caller-chosen commitment would mint wrapped ORMEK against a note the "
             "caller still controls";
    case Kind::NoSpendableNote: return "vault holds no spendable note of denomination " + dec_u128(amount);
    case Kind::SpendProof: return "could not build the vault spend proof: " + text;
    case Kind::LedgerNotDurable:
      return "refusing to issue a lock whose derivation index could not be recorded durably (" + text +
             ") — a restart would re-derive it and publish a duplicate note commitment";
  }
  // Reached only for a kind that has no case above; the text is then empty.
  return {};
}

// ------------------------------------------------------------------- module helpers

Settings Settings::from_env() {
  // A variable that is set but empty falls back like an unset one. The name is copied into a
  // string because getenv needs a terminating zero, which a string_view does not promise.
  auto get = [](std::string_view name, std::string_view fallback) {
    const char* v = std::getenv(std::string(name).c_str());
    return (v && *v) ? std::string(v) : std::string(fallback);
  };
  return Settings{get(kSeedPathEnv, kDefaultSeedPath), get(kLedgerPathEnv, kDefaultLedgerPath)};
}

VaultResult<std::vector<u128>> decompose_amount(u128 amount) {
  // The bound comes first: an amount no ledger can hold is not split (the split of a
  // huge amount would be a huge list).
  if (amount == 0 || amount > ormek_state::MAX_SUPPLY) return Err(VaultError::invalid_amount(amount));
  auto parts = ormek_state::decompose(amount);
  // An empty split is refused like a failed one, so a successful result has at least one part.
  if (!parts || parts->empty()) return Err(VaultError::undecomposable(amount));
  return std::move(*parts);
}

PoolCopy copy_pool(const ormek_state::OrmekState& state) {
  PoolCopy c;
  const auto& pool = state.shielded;
  // A pool without v7 data yields a default PoolCopy: no leaves, so nothing can be placed or spent
  // from it.
  if (!pool.v7) return c;
  const auto& live = *pool.v7;
  c.epoch = live.epoch;
  c.leaves.reserve(live.notes.size());
  // Order is kept, because the index of a leaf in this list is the position that notes are placed
  // at and spends refer to.
  for (size_t i = 0; i < live.notes.size(); ++i) c.leaves.push_back(live.notes[i]);
  c.ciphertexts.reserve(live.ciphertexts.size());
  for (size_t i = 0; i < live.ciphertexts.size(); ++i) c.ciphertexts.push_back(live.ciphertexts[i]);
  c.nullifiers = pool.nullifier_list();
  // place_and_mark() looks nullifiers up by binary search, so the copy has to be sorted; the
  // linear check spares the sort when the list already comes in order.
  if (!std::is_sorted(c.nullifiers.begin(), c.nullifiers.end())) std::sort(c.nullifiers.begin(), c.nullifiers.end());
  return c;
}

std::string loaded_line(const BridgeVault& vault, std::string_view seed_path) {
  return "🔐 bridge vault loaded — shielded pk " + vault.public_key_hex() + " (seed " + std::string(seed_path) + ")";
}

std::string not_loaded_line(std::string_view seed_path, std::string_view error) {
  return "ℹ bridge vault NOT loaded (" + std::string(seed_path) + ": " + std::string(error) +
         ") — /v1/bridge/lock will refuse";
}

// ------------------------------------------------------------------------ the vault

namespace {

std::string wire_hex(const Hash32& w) { return vesk_core::hex_encode(vesk_core::ByteSpan(w.data(), w.size())); }

}  // namespace

struct BridgeVault::Inner {
  // The note store with what the vault keeps beside each note: its commitment and (once
  // placed) its nullifier, computed once; which notes it knows by opening (so an envelope
  // of a note it already holds is not recorded twice); how far the pool's envelopes have
  // been trial-opened.
  struct Store {
    // A slot is an index into v7.notes, and cm and nf run parallel to it. Whoever appends a note
    // must extend both before the next lookup by slot, through sync() or by hand as prepare()
    // does.
    wv7::NoteStoreV7 v7;
    std::vector<std::optional<Hash32>> cm;  // per slot; none when the note has no valid commitment
    std::vector<std::optional<Hash32>> nf;  // per slot, for the position it was computed at
    std::set<std::pair<uint64_t, Hash32>> openings;  // (value, blinding wire) of every note
    uint32_t epoch = 0;
    size_t opened = 0;              // envelopes [0, opened) of `epoch` were trial-opened
    std::optional<Hash32> opened_last;  // the leaf at opened - 1, to see the pool was not replaced
  };

  explicit Inner(const Seed& seed)
      : account(seed), identity(account.enc_identity()), enc_hex(identity.public_hex()),
        owner(account.owner_pk()), pk_hex(wire_hex(owner.to_wire())) {}

  // Members are initialised in the order of declaration, and each of the next four is computed
  // from account or from a member before it, so this order must stay.
  wv7::AccountV7 account;
  ncipher::SecretIdentity identity;
  std::string enc_hex;
  wv7::Digest4 owner;
  std::string pk_hex;
  // None for a vault made by from_seed(), and prepare() then skips the durable append. open() sets
  // it before the vault is handed out, which is why it is read without a lock.
  std::optional<std::string> ledger;

  mutable vesk_core::Mutex notes_mu;
  Store store GUARDED_BY(notes_mu);
  std::optional<uint64_t> last_lock_id GUARDED_BY(notes_mu);
  // Set when index UINT64_MAX is handed out, since next_index cannot move past it.
  bool indexes_exhausted GUARDED_BY(notes_mu) = false;

  mutable vesk_core::Mutex issued_mu;
  // Kept in memory only: open() does not rebuild it from the ledger, so after a restart
  // check_parts() reports no prepared lock for earlier ids.
  std::map<uint64_t, std::vector<IssuedPart>> issued GUARDED_BY(issued_mu);

  mutable vesk_core::Mutex reserved_mu;
  // Leaf positions used by built spends that the pool may not have recorded yet. They leave
  // through release_positions() or when the epoch changes.
  std::set<uint64_t> reserved GUARDED_BY(reserved_mu);

  // One ledger append at a time: a failed one is cut back off the file, which must not
  // take another prepare's lines with it.
  vesk_core::Mutex ledger_mu;

  // Brings the side tables up to the store's slots (builders append notes).
  void sync(Store& s) REQUIRES(notes_mu) {
    // cm.size() is the number of slots already covered, so a call with nothing new does no work.
    for (size_t i = s.cm.size(); i < s.v7.notes.size(); ++i) {
      const auto& n = s.v7.notes[i];
      auto note = account.note_with_blinding(n.blinding, n.value);
      // A slot left without a commitment is skipped by place_and_mark(), so it is not placed and
      // cannot be spent.
      s.cm.push_back(note.ok() ? std::optional<Hash32>(note->commitment().to_wire()) : std::nullopt);
      s.nf.push_back(std::nullopt);
      s.openings.emplace(n.value, n.blinding.to_wire());
    }
  }

  // Trial-opens the envelopes not opened yet; records notes for the vault it does not
  // hold yet (change of earlier unlocks, also from before a restart).
  void open_envelopes(Store& s, const PoolView& pool) REQUIRES(notes_mu) {
    sync(s);
    const size_t n = std::min(pool.leaves.size(), pool.ciphertexts.size());
    // Resume only when the epoch matches, the pool has not shrunk and the last opened leaf is
    // unchanged. With opened = 500 and 520 entries, 500 to 519 are tried; with only 480 entries,
    // opening starts again at 0, and the openings set keeps known notes from being recorded twice.
    const bool same = s.epoch == pool.epoch && s.opened <= n &&
                      (s.opened == 0 || (s.opened_last && pool.leaves[s.opened - 1] == *s.opened_last));
    const size_t from = same ? s.opened : 0;
    // One key exchange per envelope: a whole epoch (at start-up) is opened on several
    // threads, then recorded in leaf order.
    std::vector<std::optional<std::pair<uint64_t, wv7::Digest4>>> found(n - from);
    // Worker `first` of `step` takes every step-th envelope: with 4 workers, worker 1 tries
    // from+1, from+5, from+9. No two workers write the same element of `found`, so it needs no
    // lock.
    auto open_range = [&](size_t first, size_t step) {
      for (size_t i = from + first; i < n; i += step) {
        const auto& ct = pool.ciphertexts[i];
        if (!ct) continue;
        auto pt = ncipher::try_open_note_v7(*ct, identity);
        // Notes of value 0 are dropped; each spend built below makes at least one such output, and
        // it could pay nothing.
        if (pt.ok() && pt->value != 0) found[i - from].emplace(pt->value, pt->blinding);
      }
    };
    // hardware_concurrency() may return 0, which the clamp turns into 1; 16 cores give 8 workers.
    const size_t threads = n - from >= 1024 ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
    if (threads == 1) {
      open_range(0, 1);
    } else {
      std::vector<std::thread> pool_threads;
      // The calling thread acts as worker 0. The joins must come before `found` is read.
      for (size_t t = 1; t < threads; ++t) pool_threads.emplace_back(open_range, t, threads);
      open_range(0, threads);
      for (auto& t : pool_threads) t.join();
    }
    for (const auto& f : found) {
      if (!f || s.openings.contains({f->first, f->second.to_wire()})) continue;
      // This note came from an envelope and not from a derivation index: the 0 only fills the
      // argument, and the index is cleared at once.
      s.v7.record_derived(0, f->first, f->second);
      s.v7.notes.back().index.reset();
      // Run inside the loop so that the opening is in the set before the next element is tested;
      // two envelopes with the same value and blinding then record one note.
      sync(s);
    }
    s.epoch = pool.epoch;
    s.opened = n;
    s.opened_last = n ? std::optional<Hash32>(pool.leaves[n - 1]) : std::nullopt;
  }

  // Places unplaced notes at the leaf holding their commitment (a leaf holds at most one
  // note) and marks spent the placed notes whose nullifier the pool recorded.
  void place_and_mark(Store& s, const PoolView& pool, bool epoch_changed) REQUIRES(notes_mu) {
    // Positions name leaves of one epoch: those of an earlier one mean nothing in this
    // one (and must not keep its leaves taken).
    if (epoch_changed)
      for (size_t i = 0; i < s.v7.notes.size(); ++i) {
        // The spent flag is deliberately not reset with the position: a note once marked spent is
        // not offered again in a later epoch.
        s.v7.notes[i].position.reset();
        s.nf[i].reset();
      }
    std::unordered_map<Hash32, uint64_t, HashOf> at;
    at.reserve(pool.leaves.size());
    // emplace keeps the first position of a commitment that occurs in several leaves.
    for (size_t p = 0; p < pool.leaves.size(); ++p) at.emplace(pool.leaves[p], p);
    std::set<uint64_t> taken;
    for (const auto& n : s.v7.notes)
      if (n.position) taken.insert(*n.position);
    for (size_t i = 0; i < s.v7.notes.size(); ++i) {
      auto& n = s.v7.notes[i];
      if (n.position || !s.cm[i]) continue;
      auto it = at.find(*s.cm[i]);
      // The insert both tests and claims the leaf. Of two notes with the same commitment the first
      // slot gets the position and the other stays unplaced.
      if (it == at.end() || !taken.insert(it->second).second) continue;
      n.position = it->second;
    }
    for (size_t i = 0; i < s.v7.notes.size(); ++i) {
      auto& n = s.v7.notes[i];
      if (!n.position || n.spent) continue;
      // The nullifier depends on the position, so it is computed once the note is placed and
      // cached until an epoch change clears both.
      if (!s.nf[i]) s.nf[i] = account.nullifier_at(*n.position).to_wire();
      const Hash32 scoped = wv7::scoped_nullifier_v7(pool.epoch, *s.nf[i]);
      // Needs pool.nullifiers in ascending order, as copy_pool() leaves it; in an unsorted view a
      // recorded nullifier could be missed and the note offered again.
      if (std::binary_search(pool.nullifiers.begin(), pool.nullifiers.end(), scoped)) n.spent = true;
    }
  }

  struct HashOf {
    size_t operator()(const Hash32& h) const noexcept {
      // The leading bytes of a commitment serve as the hash; memcpy reads them without any
      // alignment demand on the array.
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };
};

BridgeVault::BridgeVault(const Seed& seed) : in_(std::make_unique<Inner>(seed)) {}
// Defaulted at a point where Inner is complete, which destroying it through its owning pointer
// requires.
BridgeVault::~BridgeVault() = default;

std::shared_ptr<BridgeVault> BridgeVault::from_seed(const Seed& seed) { return std::make_shared<BridgeVault>(seed); }

vesk_core::Result<std::shared_ptr<BridgeVault>, OpenError> BridgeVault::open(const std::string& seed_path,
                                                                              const std::string& ledger_path,
                                                                              const PoolView* pool,
                                                                              std::FILE* warnings) {
  auto seed = read_seed_file(seed_path);
  if (!seed.ok()) return Err(std::move(seed).error());
  auto vault = from_seed(*seed);
  // The account has been built from the seed by now, so this copy is overwritten before the ledger
  // is read.
  vesk_core::secure_wipe(*seed);
  Inner& in = *vault->in_;
  in.ledger = ledger_path;
  auto ledger_read = read_ledger(ledger_path);
  // An unreadable ledger fails the open. Going on with an empty one would start next_index at 0
  // and derive indexes that were already issued.
  if (!ledger_read.ok()) return Err(std::move(ledger_read).error());
  const LedgerRead& read = *ledger_read;
  if (warnings) {
    for (const auto& w : read.warnings) std::fprintf(warnings, "\u26a0 bridge vault: %s\n", w.c_str());
    if (!read.warnings.empty()) std::fflush(warnings);
  }
  Inner::Store fresh;
  // A note of value 0 can pay nothing and counts for nothing: only its index matters.
  for (const auto& e : read.entries)
    if (e.value != 0) fresh.v7.record_derived(e.index, e.value, in.account.blinding(e.index));
  // Set after the loop so that the ledger's own figure stands: it also covers zero-value entries,
  // which were not recorded. Indexes 0, 1 and 4 give 5.
  fresh.v7.next_index = read.next_index;
  vesk_core::MutexLock l(in.notes_mu);
  in.store = std::move(fresh);
  in.last_lock_id = read.last_lock_id;
  in.indexes_exhausted = read.exhausted;
  // open_envelopes() syncs too, but without a pool this is the only call that fills the side
  // tables. Notes stay unplaced here, so note_balance() is 0 until place() or a build has run.
  in.sync(in.store);
  if (pool) in.open_envelopes(in.store, *pool);
  return vault;
}

std::string BridgeVault::public_key_hex() const { return in_->pk_hex; }
std::string BridgeVault::enc_key_hex() const { return in_->enc_hex; }
const std::optional<std::string>& BridgeVault::ledger_path() const { return in_->ledger; }

std::optional<uint64_t> BridgeVault::last_ledger_lock_id() const {
  vesk_core::MutexLock l(in_->notes_mu);
  // Starts as what read_ledger() reported and is then raised by prepare() to the highest lock id
  // it completes.
  return in_->last_lock_id;
}

// Works in stages: take indexes and record the notes, seal, append to the ledger, publish under
// issued. A failure on the way leaves the indexes it took used up, so the sequence may have gaps
// but an index is not handed out again.
VaultResult<std::vector<IssuedPart>> BridgeVault::prepare(uint64_t lock_id, u128 amount) {
  Inner& in = *in_;
  const auto denoms = VESK_TRY(decompose_amount(amount));
  std::vector<IssuedPart> parts;
  parts.reserve(denoms.size());
  {
    vesk_core::MutexLock l(in.notes_mu);
    for (const u128 d : denoms) {
      // Note values are 64-bit; a part of 2^64 or more would be truncated by the casts below.
      if (d >> 64) return Err(VaultError::invalid_amount(d));
      // The last index is handed out once; after it, a repeat would publish a note
      // commitment twice.
      if (in.indexes_exhausted)
        return Err(VaultError::ledger_not_durable(in.ledger.value_or("vault") + ": derivation indexes exhausted"));
      const uint64_t index = in.store.v7.next_index;
      // At UINT64_MAX the flag replaces an increment that would wrap to 0.
      if (index == UINT64_MAX) in.indexes_exhausted = true;
      else in.store.v7.next_index = index + 1;
      auto note = in.account.note(index, uint64_t(d));
      if (!note.ok()) return Err(VaultError::invalid_amount(d));
      const Hash32 cm = note->commitment().to_wire();
      // Extends the side tables by hand because the commitment is already known here. All of these
      // appends belong together, and they rely on the tables being in step on entry.
      in.store.v7.record_derived(index, uint64_t(d), note->blinding());
      in.store.cm.push_back(cm);
      in.store.nf.push_back(std::nullopt);
      in.store.openings.emplace(uint64_t(d), note->blinding().to_wire());
      parts.push_back(IssuedPart{d, wire_hex(cm), index, {}});
    }
  }
  // Sealing draws randomness and a key exchange per part: done under no lock.
  for (auto& p : parts) {
    // The blinding is derived again from the index, so the parts need not carry it. The envelope
    // is sealed to the vault's own key, which lets open_envelopes() read it back.
    auto ct = wv7::seal_output_v7(uint64_t(p.value), in.account.blinding(p.index), in.enc_hex, "");
    if (!ct.ok()) return Err(VaultError::spend_proof(ct.error().message()));
    p.ciphertext = std::move(ct).value();
  }
  if (in.ledger && !parts.empty()) {
    std::string lines;
    // All parts of a lock go out in one append: a lock of three parts is three lines in a single
    // text, and the caller sees no commitment before they are durable.
    for (const auto& p : parts) lines += ledger_line(lock_id, p.index, p.value, p.cm);
    vesk_core::MutexLock l(in.ledger_mu);
    if (auto failed = append_durably(*in.ledger, lines)) return Err(VaultError::ledger_not_durable(std::move(*failed)));
  }
  {
    vesk_core::MutexLock l(in.notes_mu);
    // Concurrent prepares can finish in any order, so the larger id is kept.
    in.last_lock_id = in.last_lock_id ? std::max(*in.last_lock_id, lock_id) : lock_id;
  }
  {
    vesk_core::MutexLock l(in.issued_mu);
    // Preparing the same lock id again replaces its parts; check_parts() then accepts the latest
    // set only.
    in.issued[lock_id] = parts;
  }
  return parts;
}

std::optional<std::vector<IssuedPart>> BridgeVault::issued_for(uint64_t lock_id) const {
  vesk_core::MutexLock l(in_->issued_mu);
  auto it = in_->issued.find(lock_id);
  if (it == in_->issued.end()) return std::nullopt;
  return it->second;
}

VaultResult<void> BridgeVault::check_parts(uint64_t lock_id, std::span<const SubmittedPart> submitted) const {
  auto issued = issued_for(lock_id);
  if (!issued) return Err(VaultError::no_prepared_lock(lock_id));
  std::vector<std::pair<u128, std::string>> want, got;
  want.reserve(issued->size());
  for (const auto& p : *issued) want.emplace_back(p.value, normalise_commitment(p.cm));
  got.reserve(submitted.size());
  for (const auto& [v, cm] : submitted) got.emplace_back(v, normalise_commitment(cm));
  // Compares values and normalised commitments in order, so the right parts in another order, or
  // one part too few, are a mismatch.
  if (want == got) return {};
  VaultError e;
  e.kind = VaultError::Kind::CommitmentMismatch;
  e.lock_id = lock_id;
  e.issued = std::move(want);
  e.submitted = std::move(got);
  return Err(std::move(e));
}

void BridgeVault::forget(uint64_t lock_id) {
  vesk_core::MutexLock l(in_->issued_mu);
  // Drops only the parts held for comparison; the notes and their ledger lines stay. An unknown id
  // does nothing.
  in_->issued.erase(lock_id);
}

u128 BridgeVault::note_balance() const {
  vesk_core::MutexLock l(in_->notes_mu);
  u128 sum = 0;
  for (const auto& n : in_->store.v7.notes)
    if (n.position && !n.spent) sum += n.value;
  return sum;
}

void BridgeVault::place(const PoolView& pool) {
  Inner& in = *in_;
  vesk_core::MutexLock nl(in.notes_mu);
  // Read before open_envelopes(), which overwrites store.epoch with the pool's.
  const bool epoch_changed = in.store.epoch != pool.epoch;
  in.open_envelopes(in.store, pool);
  in.place_and_mark(in.store, pool, epoch_changed);
  if (epoch_changed) {
    // As an unlock's scan: positions of the earlier epoch name other leaves in this one.
    vesk_core::MutexLock rl(in.reserved_mu);
    in.reserved.clear();
  }
}

void BridgeVault::release_positions(std::span<const uint64_t> positions) {
  vesk_core::MutexLock l(in_->reserved_mu);
  // Positions that are not reserved are ignored.
  for (uint64_t p : positions) in_->reserved.erase(p);
}

VaultResult<std::vector<UnshieldPart>> BridgeVault::build_unshield(const PoolView& pool, const Hash32& to,
                                                                   u128 amount) {
  return build(pool, to, amount, std::nullopt);
}

VaultResult<std::vector<UnshieldPart>> BridgeVault::build_unshield_parts(const PoolView& pool, const Hash32& to,
                                                                         u128 amount,
                                                                         std::span<const uint32_t> parts) {
  // The part numbers index the split of the whole amount, so callers retrying some parts pass the
  // full amount again.
  return build(pool, to, amount, parts);
}

// Selects one note for each wanted part, then proves each spend. Both locks are held to the end,
// so two builds cannot choose the same note, but other users of the store wait while proofs are
// made.
VaultResult<std::vector<UnshieldPart>> BridgeVault::build(const PoolView& pool, const Hash32& to, u128 amount,
                                                          std::optional<std::span<const uint32_t>> only) {
  Inner& in = *in_;
  const auto denoms = VESK_TRY(decompose_amount(amount));
  std::vector<uint32_t> wanted;
  if (!only) {
    for (uint32_t i = 0; i < denoms.size(); ++i) wanted.push_back(i);
  } else {
    for (uint32_t i : *only)
      if (i < denoms.size() && (wanted.empty() || wanted.back() < i)) wanted.push_back(i);
  }

  vesk_core::MutexLock nl(in.notes_mu);
  Inner::Store& s = in.store;
  const bool epoch_changed = s.epoch != pool.epoch;
  in.open_envelopes(s, pool);
  in.place_and_mark(s, pool, epoch_changed);

  vesk_core::MutexLock rl(in.reserved_mu);
  // Positions of an earlier epoch name other leaves in this one.
  if (epoch_changed) in.reserved.clear();
  // Picks of this call are kept apart from in.reserved, so a failure further down leaves nothing
  // reserved.
  std::set<uint64_t> chosen;
  std::vector<std::pair<size_t, uint32_t>> picks;  // (store slot, part index)
  for (const uint32_t part : wanted) {
    const u128 d = denoms[part];
    if (d >> 64) return Err(VaultError::invalid_amount(d));
    std::optional<size_t> exact, larger;
    for (size_t i = 0; i < s.v7.notes.size(); ++i) {
      const auto& n = s.v7.notes[i];
      if (n.spent || !n.position || in.reserved.contains(*n.position) || chosen.contains(*n.position)) continue;
      if (n.value == d) {
        exact = i;
        break;
      }
      // Without an exact match the smallest larger note is taken: for 100 out of notes 50, 1000
      // and 500 the pick is 500, with 400 in change. Smaller notes are not combined.
      if (n.value > d && (!larger || n.value < s.v7.notes[*larger].value)) larger = i;
    }
    const auto slot = exact ? exact : larger;
    if (!slot) return Err(VaultError::no_spendable_note(d));
    chosen.insert(*s.v7.notes[*slot].position);
    picks.emplace_back(*slot, part);
  }

  std::vector<UnshieldPart> out;
  out.reserve(picks.size());
  for (const auto& [slot, part] : picks) {
    const uint64_t d = uint64_t(denoms[part]);
    // Value and position are copied out because build_spend_v7 may append to the notes, which
    // could invalidate a reference into them.
    const uint64_t value = s.v7.notes[slot].value;
    const uint64_t position = *s.v7.notes[slot].position;
    // The selection ensures value >= d, so the change cannot wrap. An exact match makes both
    // outputs 0.
    const std::array<wv7::OutputRequest, 2> outputs{wv7::OutputRequest{value - d, in.owner},
                                                    wv7::OutputRequest{0, in.owner}};
    auto bundle = wv7::build_spend_v7(in.account, s.v7, pool.leaves, kPoolCapacity, slot, d, outputs, to);
    // Comes before the failure check so that an early return also leaves the side tables in step
    // with the notes.
    in.sync(s);
    if (!bundle.ok()) return Err(VaultError::spend_proof(bundle.error().message()));
    ormek_tx::Unshield u;
    u.to = to;
    u.amount = d;
    u.anchor = bundle->anchor;
    u.nullifier = bundle->nullifier;
    u.cm_outs = bundle->cm_outs;
    u.proof = std::move(bundle->proof);
    u.fee = 0;
    for (size_t o = 0; o < 2; ++o) {
      // Sealed to the vault's own key, so that the change is found again in the pool's envelopes,
      // also after a restart.
      auto ct = wv7::seal_output_v7(bundle->openings[o].value, bundle->openings[o].blinding, in.enc_hex, "");
      if (!ct.ok()) return Err(VaultError::spend_proof(ct.error().message()));
      u.note_ciphertexts.emplace_back(std::move(ct).value());
    }
    out.push_back(UnshieldPart{ormek_tx::OrmekTx{std::move(u)}, d, position, part});
  }
  // The notes are not marked spent here; that waits until the pool lists their nullifiers. Until
  // then the reservation keeps later builds off them.
  for (const auto& p : out) in.reserved.insert(p.position);
  return out;
}

}  // namespace ormek_api::bridge_vault
