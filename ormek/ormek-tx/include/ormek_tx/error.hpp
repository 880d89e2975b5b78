// TxApplyError: the one rejection type of transaction handling. Envelope checks, batch
// checks, the mempool and the state-transition function all return its variants; its
// display text is what clients see, its debug text what operator lines show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_tx/sig_scheme.hpp"

namespace ormek_tx {

using u128 = unsigned __int128;

// An error of another subsystem carried unchanged (the exchange's and the stablecoin
// planners'): its display text and its debug text, produced by its owner.
struct CarriedError {
  std::string display;
  std::string debug;
  bool operator==(const CarriedError&) const = default;
};

// A plain value: copying copies the owned texts; equal when variant and fields are equal.
// Fields a variant does not use stay zero, so the defaulted comparison is exact.
struct TxApplyError {
  // Declaration order is the variant index.
  enum class Kind : uint8_t {
    UnknownKind, InsufficientBalance, SignerNotPayer, DuplicateBatch, MempoolFull,
    SigLengthMismatch, SlippageExceeded, PoolNotFound, Overflow, PoolMismatch,
    InvalidSwapToken, InsufficientLpShares, LpTokenCollision, Dex, Usds,
    PubKeyLengthMismatch, WalletBindingMismatch, SignatureInvalid, SignatureMalformed,
    NotImplemented, TransparentSendRetired, ShieldedRejected, NationNotActive,
    UsdsNotActive, TokenSendNotActive, NotOracleAuthority, NotNationAuthority,
    ZeroOraclePrice, ContractRefused, GaugeNotActive, UnknownGaugeFeed,
    ImplausibleGaugeDate, StaleGaugeReading, InvalidAttestation, NotCitizen,
    WelfareCooldown, WelfareTreasuryInsufficient,
  };
  static constexpr size_t kVariantCount = 37;

  Kind kind = Kind::UnknownKind;
  u128 amount_a = 0;    // have / min_out
  u128 amount_b = 0;    // need / actual
  uint64_t height = 0;  // height / next_height / cap / date, pushed
  uint64_t other = 0;   // activated_at / activates_at / committed
  SigScheme scheme = SigScheme::SqiSign5;
  size_t expected = 0;
  size_t got = 0;
  std::string text;     // SignatureMalformed, NotImplemented, ShieldedRejected, ContractRefused
  CarriedError carried; // Dex, Usds

  bool operator==(const TxApplyError&) const = default;

  // The display text (the message clients see).
  std::string display() const;
  // The debug text: `Name`, `Name { field: value, ... }` or `Name(value)`.
  std::string debug() const;
  // The variant's name as declared.
  static std::string_view name(Kind k) noexcept;

  // Constructors, one per variant with data; the others are `of(kind)`.
  static TxApplyError of(Kind k) { TxApplyError e; e.kind = k; return e; }
  static TxApplyError insufficient_balance(u128 have, u128 need);
  static TxApplyError mempool_full(size_t cap);
  static TxApplyError sig_length_mismatch(SigScheme s, size_t expected, size_t got);
  static TxApplyError slippage_exceeded(u128 min_out, u128 actual);
  static TxApplyError insufficient_lp_shares(u128 have, u128 need);
  static TxApplyError dex(CarriedError e);
  static TxApplyError usds(CarriedError e);
  static TxApplyError pubkey_length_mismatch(SigScheme s, size_t expected, size_t got);
  static TxApplyError signature_malformed(std::string text);
  static TxApplyError not_implemented(std::string text);
  static TxApplyError transparent_send_retired(uint64_t height, uint64_t activated_at);
  static TxApplyError shielded_rejected(std::string text);
  static TxApplyError nation_not_active(uint64_t height, uint64_t activates_at);
  static TxApplyError usds_not_active(uint64_t height, uint64_t activates_at);
  static TxApplyError token_send_not_active(uint64_t height, uint64_t activates_at);
  static TxApplyError contract_refused(std::string text);
  static TxApplyError gauge_not_active(uint64_t height, uint64_t activates_at);
  static TxApplyError implausible_gauge_date(uint32_t date);
  static TxApplyError stale_gauge_reading(uint32_t pushed, uint32_t committed);
  static TxApplyError welfare_cooldown(uint64_t next_height);
  static TxApplyError welfare_treasury_insufficient(u128 have, u128 need);
};

}  // namespace ormek_tx
