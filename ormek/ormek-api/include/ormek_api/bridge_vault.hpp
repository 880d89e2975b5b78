// The bridge vault: the shielded (v7) account that holds the native coin locked into the
// Polygon bridge. A locked amount is split into shielded denominations and every piece
// becomes a note the vault owns, sealed to the vault itself so that the pool carries its
// envelope (`prepare`); the wallet's signed lock must name exactly those commitments
// (`check_parts`), so nobody gets wrapped coin minted against a note they still control;
// an unlock spends vault notes back out to a transparent wallet through unshields whose
// proofs the vault builds itself, bound to the recipient (`build_unshield`).
//
// Every key and blinding derives from one 32-byte seed (read from a 0600 seed file), so
// the issued notes are rebuilt after a restart from the seed and the append-only ledger
// of derivation indexes. Change notes of unlocks are not in the ledger: they are found
// again by trial-opening the pool's envelopes (at open, when given the pool, and on every
// unlock), so change survives a restart.
//
// Threading: four mutexes, `notes` (the note store), `issued` (prepared locks),
// `reserved` (leaf positions chosen by queued unlocks) and `ledger` (one append to the
// ledger at a time). `build_unshield` holds `notes` then `reserved` for its whole run,
// proofs included; `prepare` holds `notes` only while it derives the notes, writes the
// ledger under `ledger` alone, then takes `issued`. `issued` and `ledger` are never held
// with another vault lock. Nothing here calls back into the
// bridge; a caller may hold its own queue lock while calling `release_positions`.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_tx/tx.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::bridge_vault {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;
using Seed = std::array<uint8_t, 32>;

inline constexpr std::string_view kSeedPathEnv = "ORMEK_BRIDGE_VAULT_SEED";
inline constexpr std::string_view kLedgerPathEnv = "ORMEK_BRIDGE_VAULT_LEDGER";
inline constexpr std::string_view kDefaultSeedPath = "/root/.config/ormek/bridge-vault.seed";
inline constexpr std::string_view kDefaultLedgerPath = "/root/.config/ormek/bridge-vault-notes.jsonl";
// Leaves of one v7 epoch, the capacity the spend circuits are built for.
inline constexpr uint64_t kPoolCapacity = 32768;

// Where the vault's files are: the two settings, or their defaults when unset or empty.
struct Settings {
  std::string seed_path;
  std::string ledger_path;
  static Settings from_env();
};

// One prepared note of a lock.
struct IssuedPart {
  u128 value = 0;          // the denomination, base units
  std::string cm;          // the note commitment's wire form, 64 lower-case hex
  uint64_t index = 0;      // the note's derivation index
  std::string ciphertext;  // the note's envelope sealed to the vault (the Shield carries it)
  friend bool operator==(const IssuedPart&, const IssuedPart&) = default;
};

// One part of a submitted lock: (value, commitment text as the wallet sent it).
using SubmittedPart = std::pair<u128, std::string>;

// One built unlock payment.
struct UnshieldPart {
  ormek_tx::OrmekTx tx;   // kind Unshield: to, amount d, anchor, nullifier, two cm_outs, proof, fee 0,
                          // the two outputs' envelopes sealed to the vault
  u128 value = 0;         // the denomination d it releases
  uint64_t position = 0;  // leaf position (in the live v7 epoch) of the vault note it spends
  uint32_t part = 0;      // its index in decompose_amount(amount)
};

// What an unlock reads of the shielded pool: the live v7 epoch (the one new spends anchor
// in). Spans borrow the caller's storage for the call only.
struct PoolView {
  std::span<const Hash32> leaves;                           // the epoch's note commitments, leaf order
  std::span<const std::optional<std::string>> ciphertexts;  // their envelopes, leaf order (may be shorter)
  std::span<const Hash32> nullifiers;                       // every recorded spent nullifier, ascending
  uint32_t epoch = 0;                                       // the epoch (recorded nullifiers are scoped by it)
};

// An owned copy of a ledger's pool in the form PoolView borrows (empty when v7 is not
// active). Take it from one ledger snapshot, after the request's cheap checks.
struct PoolCopy {
  std::vector<Hash32> leaves;
  std::vector<std::optional<std::string>> ciphertexts;
  std::vector<Hash32> nullifiers;
  uint32_t epoch = 0;
  PoolView view() const { return PoolView{leaves, ciphertexts, nullifiers, epoch}; }
};
PoolCopy copy_pool(const ormek_state::OrmekState& state);

struct VaultError {
  enum class Kind : uint8_t {
    Undecomposable,      // amount
    InvalidAmount,       // amount
    NoPreparedLock,      // lock_id
    CommitmentMismatch,  // lock_id, issued, submitted (normalised)
    NoSpendableNote,     // amount = the denomination
    SpendProof,          // text
    LedgerNotDurable,    // text = "{ledger path}: {os error}"
  };
  Kind kind = Kind::InvalidAmount;
  u128 amount = 0;
  uint64_t lock_id = 0;
  std::vector<std::pair<u128, std::string>> issued, submitted;
  std::string text;

  // "amount {amount} cannot be split into legal shielded denominations",
  // "amount {amount} is not a valid lock amount", "no prepared lock {lock_id} — call
  // prepare first", "submitted note commitments do not match those issued for lock
  // {lock_id} — refusing, ...", "vault holds no spendable note of denomination {d}",
  // "could not build the vault spend proof: {text}", "refusing to issue a lock whose
  // derivation index could not be recorded durably ({text}) — ...".
  std::string message() const;

  static VaultError undecomposable(u128 amount);
  static VaultError invalid_amount(u128 amount);
  static VaultError no_prepared_lock(uint64_t lock_id);
  static VaultError no_spendable_note(u128 denomination);
  static VaultError spend_proof(std::string text);
  static VaultError ledger_not_durable(std::string text);
};

template <class T>
using VaultResult = vesk_core::Result<T, VaultError>;

// Why `open` failed: an I/O error (its OS text; "{ledger}: {OS text}" for the ledger), a
// malformed seed ("{seed path} must contain 64 hex characters") or a seed file open to
// group or others ("seed file is readable by group or others — chmod 600 it").
struct OpenError {
  int code = 0;  // errno of an I/O error; EINVAL malformed; EACCES loose permissions
  std::string text;
  const std::string& message() const { return text; }
};

class BridgeVault {
 public:
  // Reads the seed file (refused when group or others have any permission bit), rebuilds
  // the issued notes from the ledger (a missing one gives an empty vault; one that is
  // there but cannot be opened or read is refused, "{ledger}: {os error}", so that its
  // indexes are never handed out again) and, given the pool, trial-opens its envelopes
  // for the vault's change notes.
  // A ledger line that is not a note is set aside in "{ledger}.bad", with one line on
  // `warnings` ("⚠ bridge vault: {ledger} line {n}: {why} — …") for each.
  static vesk_core::Result<std::shared_ptr<BridgeVault>, OpenError> open(const std::string& seed_path,
                                                                          const std::string& ledger_path,
                                                                          const PoolView* pool = nullptr,
                                                                          std::FILE* warnings = stderr);
  // No notes, no prepared locks, no reserved positions, no ledger.
  static std::shared_ptr<BridgeVault> from_seed(const Seed& seed);

  explicit BridgeVault(const Seed& seed);
  ~BridgeVault();
  BridgeVault(const BridgeVault&) = delete;
  BridgeVault& operator=(const BridgeVault&) = delete;

  // The vault's v7 owner key, wire form in lower-case hex (64 characters).
  std::string public_key_hex() const;
  // The vault's note-encryption key text (what its envelopes are sealed to).
  std::string enc_key_hex() const;

  // Issues the notes of a new lock: splits the amount, derives one note per part, seals
  // each to the vault, appends one ledger line per part (one write, then fsync; a new
  // file is made 0600 and its directory synced), and only then registers the lock.
  VaultResult<std::vector<IssuedPart>> prepare(uint64_t lock_id, u128 amount);
  std::optional<std::vector<IssuedPart>> issued_for(uint64_t lock_id) const;
  // The submitted parts must equal the issued ones in order (commitments compared
  // trimmed, without leading "0x", lower-cased). Changes nothing.
  VaultResult<void> check_parts(uint64_t lock_id, std::span<const SubmittedPart> submitted) const;
  void forget(uint64_t lock_id);

  // The sum of the values of notes that have a leaf position and are not spent, as the
  // last scan left them (`place` or an unlock; 0 before any).
  u128 note_balance() const;
  // Scans the pool as an unlock does (new envelopes trial-opened, notes placed, spent ones
  // marked), building nothing: the balance then counts what the pool holds.
  void place(const PoolView& pool);

  // Scans the pool (new envelopes trial-opened, notes placed, spent ones marked), chooses
  // one free note per part (equal value first, else the smallest larger one), builds one
  // unshield per part bound to `to` with outputs (change, 0) sealed to the vault, and
  // reserves the chosen positions only when every part was built.
  VaultResult<std::vector<UnshieldPart>> build_unshield(const PoolView& pool, const Hash32& to, u128 amount);
  // The same for some parts of decompose_amount(amount) only (indexes, ascending; out of
  // range ones are ignored; none: nothing is built): a resent unlock rebuilds only the
  // parts that did not land.
  VaultResult<std::vector<UnshieldPart>> build_unshield_parts(const PoolView& pool, const Hash32& to, u128 amount,
                                                              std::span<const uint32_t> parts);
  void release_positions(std::span<const uint64_t> positions);

  // The ledger path, none for a vault made by from_seed.
  const std::optional<std::string>& ledger_path() const;
  // The highest "lock_id" the ledger holds (read at open, raised by prepare): prepared
  // lock ids continue after it.
  std::optional<uint64_t> last_ledger_lock_id() const;

 private:
  struct Inner;
  VaultResult<std::vector<UnshieldPart>> build(const PoolView& pool, const Hash32& to, u128 amount,
                                               std::optional<std::span<const uint32_t>> only);
  std::unique_ptr<Inner> in_;
};

// The split of a lock or unlock amount into denominations, largest first: 0 and amounts
// above MAX_SUPPLY are InvalidAmount (checked before any split), no split Undecomposable.
VaultResult<std::vector<u128>> decompose_amount(u128 amount);

// One unsigned number of a ledger line: the digits right after the first `"key":`.
std::optional<uint64_t> json_u64(std::string_view line, std::string_view key);

// The seed file's text: trimmed, one leading "0x", then exactly 64 hex digits.
std::optional<Seed> parse_seed(std::string_view text);

// A submitted commitment as compared: trimmed, every leading "0x" removed, lower case.
std::string normalise_commitment(std::string_view text);

// The start-up lines (no line end): "🔐 bridge vault loaded — shielded pk {pk} (seed
// {path})" and "ℹ bridge vault NOT loaded ({path}: {error}) — /v1/bridge/lock will refuse".
std::string loaded_line(const BridgeVault& vault, std::string_view seed_path);
std::string not_loaded_line(std::string_view seed_path, std::string_view error);

}  // namespace ormek_api::bridge_vault
