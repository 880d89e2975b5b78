// Stablecoin planning: a mint (native coin locked in the vault for USDS), a redemption
// (USDS burned for native coin from the vault) and a welfare mint (a payer locks the
// collateral of a citizen's stipend), each read from the ledger at the fresh oracle price
// and returned as the StateMutations that carry it out. Plans never change the ledger and
// are valid only against the ledger they read. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/commit.hpp"
#include "vesk_core/result.hpp"

namespace ormek_usds {

using ormek_state::Hash32;
using ormek_state::OrmekState;
using ormek_state::StateMutation;
using u128 = unsigned __int128;

inline constexpr Hash32 USDS_TOKEN_ID = ormek_oracle::filled(0xD5);
inline constexpr Hash32 USDS_VAULT_WALLET = ormek_oracle::filled(0x0B);
inline constexpr Hash32 USDS_SUPPLY_CONTRACT = ormek_oracle::GAUGE_CONTRACT_ID;
inline constexpr Hash32 USDS_SUPPLY_SLOT = ormek_oracle::filled(0x01);
inline constexpr u128 COLLATERAL_RATIO_BPS = 10'500;
inline constexpr u128 PROTOCOL_FEE_BPS = 30;

// The planners' refusal. A plain value: fields a kind does not use stay zero.
struct UsdsError {
  // Declaration order is the variant order.
  enum class Kind : uint8_t {
    NoPrice, StalePrice, ZeroAmount, InsufficientOrmek, InsufficientUsds, VaultUnderfunded,
    WelfarePayerUnderfunded, Overflow, Fee, Commit
  };
  Kind kind = Kind::NoPrice;
  uint64_t pushed_at = 0, at_height = 0, max_age = 0;  // StalePrice
  u128 have = 0, need = 0;                             // WelfarePayerUnderfunded
  ormek_bank::BankError fee = ormek_bank::BankError::MathOverflow;  // Fee
  std::string commit;                                  // Commit: the commit's text
  bool operator==(const UsdsError&) const = default;

  static UsdsError of(Kind k) { UsdsError e; e.kind = k; return e; }
  // The display text the system shows.
  std::string message() const;
  // "Name" or "Name { field: value, ... }".
  std::string debug() const;
};

struct MintPlan {
  u128 usds_credited = 0;  // net of the protocol fee
  std::vector<StateMutation> mutations;
};
struct RedeemPlan {
  u128 native_credited = 0;  // net of the protocol fee
  std::vector<StateMutation> mutations;
};
struct WelfarePlan {
  u128 collateral = 0;
  u128 usds_amount = 0;
  std::vector<StateMutation> mutations;
};

// Bytes 0..16 of the supply slot; 0 when unset.
u128 read_supply(const OrmekState& state);
vesk_core::Result<MintPlan, UsdsError> plan_mint(const OrmekState& state, const Hash32& wallet, u128 ormek_amount,
                                                 uint64_t height);
vesk_core::Result<RedeemPlan, UsdsError> plan_redeem(const OrmekState& state, const Hash32& wallet, u128 usds_amount,
                                                     uint64_t height);
vesk_core::Result<WelfarePlan, UsdsError> plan_welfare_mint(const OrmekState& state, const Hash32& payer,
                                                            const Hash32& citizen, u128 usds_amount, u128 fee,
                                                            uint64_t height);

}  // namespace ormek_usds
