// The built-in parametric cover contract: TALUS token (transfer with reflection, mint,
// burn, airdrop), an underwriting pool staked for shares, and cover policies paid from the
// pool when the "earth.k_resid" gauge exceeds "earth.k_p99" inside the policy window.
//
// The contract keeps no storage of its own: its slots live under TALUS_CONTRACT_ID in the
// ledger and its token under TALUS_TOKEN_ID. `apply` reads the ledger read-only through a
// per-call Ctx and returns the call's mutations (balances, then slots, ascending by key),
// or a TalusError; it is deterministic and takes no lock (the ledger's owner keeps it
// unchanged while it runs).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_vm/talus_call.hpp"

namespace ormek_vm::contracts::talus_cover {

using ormek_state::OrmekState;
using ormek_state::StateMutation;

inline constexpr Hash32 TALUS_CONTRACT_ID = ormek_oracle::filled(0x5D);
inline constexpr Hash32 TALUS_TOKEN_ID = ormek_oracle::filled(0x4B);

namespace slot {
inline constexpr Hash32 OWNER = ormek_oracle::filled(0x01);
inline constexpr Hash32 PAUSED = ormek_oracle::filled(0x02);
inline constexpr Hash32 FEE_BPS = ormek_oracle::filled(0x03);
inline constexpr Hash32 TOTAL_SUPPLY = ormek_oracle::filled(0x04);
inline constexpr Hash32 REFLECT_INDEX = ormek_oracle::filled(0x05);
inline constexpr Hash32 REFLECT_POOL = ormek_oracle::filled(0x06);
inline constexpr Hash32 POOL_BALANCE = ormek_oracle::filled(0x07);
inline constexpr Hash32 POOL_SHARES = ormek_oracle::filled(0x08);
inline constexpr Hash32 POLICY_COUNT = ormek_oracle::filled(0x09);
inline constexpr Hash32 BOOTSTRAPPED = ormek_oracle::filled(0x0A);
}  // namespace slot

inline constexpr uint64_t DEFAULT_FEE_BPS = 200;
inline constexpr uint64_t FEE_CEILING_BPS = 1000;
inline constexpr uint64_t AIRDROP_MAX = 256;
inline constexpr uint64_t UNSTAKE_COOLDOWN = 4096;
inline constexpr uint64_t GAUGE_FRESHNESS = 3'000'000;
// A claim counts only a trigger reading pushed this many blocks after the purchase.
inline constexpr uint64_t CLAIM_READING_DELAY = 4096;

namespace te {
struct BadCalldata { std::string message; };
struct SelectorMismatch {};
struct NotBootstrapped {};
struct AlreadyBootstrapped {};
struct NotMasterWallet {};
struct NotOwner {};
struct Paused {};
struct ZeroAmount {};
struct InsufficientTalus { u128 have = 0, need = 0; };
struct FeeTooHigh { uint64_t bps = 0; };
struct TooManyRecipients { uint64_t count = 0; };
struct InsufficientShares { u128 have = 0, need = 0; };
struct UnstakeCooldown { uint64_t staked_at = 0, allowed_from = 0, now = 0; };
struct PoolEmpty {};
struct CoverExceedsPool { u128 cover = 0, pool = 0; };
struct PremiumTooLow { u128 premium = 0, minimum = 0, cover = 0; };
struct BadPolicyWindow {};
struct NoSuchPolicy {};
struct AlreadyClaimed {};
struct NoFreshGauge { std::string_view feed; };
struct ReadingOutsideWindow { uint32_t date = 0, from = 0, until = 0; };
struct NotTriggered { i128 resid = 0, p99 = 0; uint32_t date = 0; };
struct ArithmeticOverflow {};
struct WindowAlreadyObserved { uint32_t latest = 0; };
}  // namespace te

struct TalusError
    : std::variant<te::BadCalldata, te::SelectorMismatch, te::NotBootstrapped, te::AlreadyBootstrapped,
                   te::NotMasterWallet, te::NotOwner, te::Paused, te::ZeroAmount, te::InsufficientTalus,
                   te::FeeTooHigh, te::TooManyRecipients, te::InsufficientShares, te::UnstakeCooldown, te::PoolEmpty,
                   te::CoverExceedsPool, te::PremiumTooLow, te::BadPolicyWindow, te::NoSuchPolicy, te::AlreadyClaimed,
                   te::NoFreshGauge, te::ReadingOutsideWindow, te::NotTriggered, te::ArithmeticOverflow,
                   te::WindowAlreadyObserved> {
  using variant::variant;
  // The display text the system shows.
  std::string message() const;
};

struct PolicyView {
  Hash32 holder{};
  u128 cover = 0;
  uint32_t from_date = 0, until_date = 0;
  bool claimed = false;
  uint64_t bought_at = 0;  // purchase height (bytes 25..31 of the record)
  bool operator==(const PolicyView&) const = default;
};

struct Outcome {
  std::vector<StateMutation> mutations;
  std::string note;
  Hash32 result_digest{};
};

// ---- views over the ledger (a missing slot reads as zero)
u128 total_supply(const OrmekState& s);
u128 pool_balance(const OrmekState& s);
u128 reflect_pool(const OrmekState& s);
u128 pool_shares(const OrmekState& s);
uint64_t policy_count(const OrmekState& s);
uint64_t fee_bps(const OrmekState& s);
bool bootstrapped(const OrmekState& s);
bool paused(const OrmekState& s);
std::optional<Hash32> owner(const OrmekState& s);
u128 circulating(const OrmekState& s);
u128 nav_per_share_e10(const OrmekState& s);
std::optional<PolicyView> policy(const OrmekState& s, uint64_t number);

// ---- derived slot ids: BLAKE3("ORMEK/talus/slot/" || tag || subject)
Hash32 derived_slot(std::string_view tag, const Hash32& subject);
Hash32 policy_slot(uint64_t number);
Hash32 policy_holder_slot(uint64_t number);
Hash32 shares_slot(const Hash32& wallet);
Hash32 staked_at_slot(const Hash32& wallet);
Hash32 holder_index_slot(const Hash32& wallet);

// The per-call context: every balance and slot a call reads or writes, ascending by key.
class Ctx {
 public:
  explicit Ctx(const OrmekState& state) : state_(state) {}
  u128 bal(const Hash32& wallet);
  void set_bal(const Hash32& wallet, u128 amount) { balances_[wallet] = amount; }
  Hash32 slot(const Hash32& id);
  void put(const Hash32& id, const Hash32& value) { slots_[id] = value; }
  // Pays the wallet's pending reflection (bounded by reflect_pool); returns the amount.
  u128 settle(const Hash32& wallet);
  // Balances (as SetBalance of TALUS_TOKEN_ID), then slots, ascending; then `extra`.
  std::vector<StateMutation> finish(std::vector<StateMutation> extra) &&;
  const OrmekState& state() const { return state_; }

 private:
  const OrmekState& state_;
  std::map<Hash32, u128> balances_;
  std::map<Hash32, Hash32> slots_;
};
u128 circulating_ctx(Ctx& ctx);

// BLAKE3("ORMEK/talus/result/v1/" || method name || parts...).
Hash32 digest(std::string_view method_name, std::initializer_list<std::span<const uint8_t>> parts);
// First four bytes as lower-case hex, then U+2026.
std::string hex4(const Hash32& wallet);

// Runs one call for `caller` with the transaction's method bytes at height `now` (0 when
// unknown). Never changes the ledger.
vesk_core::Result<Outcome, TalusError> apply(const OrmekState& state, const Hash32& caller, const Selector& method,
                                             const TalusCall& call, uint64_t now);

}  // namespace ormek_vm::contracts::talus_cover
