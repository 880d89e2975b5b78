// OrmekTx: the transaction record, one kind per operation the chain knows, with its
// canonical encoding (the input of the transaction id and of the signature) and id.
//
// Transactions are plain values: copying one copies every list, text and byte string.
// All functions here are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_tx {

using u128 = unsigned __int128;
using i128 = __int128;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes4 = std::array<uint8_t, 4>;
using vesk_core::Bytes;
using vesk_core::Hash32;

// The native coin's token id.
inline constexpr Bytes32 NATIVE_TOKEN{};

// Kinds in declaration order; a kind's index is its position. Fields are in declaration
// order, which is the order of the canonical encoding and of the positional wire form.
struct RegisterShieldedAddress {
  Bytes32 wallet{};
  Bytes32 pk_shield{};
  std::optional<Bytes32> pk_encrypt;
  std::optional<Bytes> pk_sqi;
  u128 fee = 0;
  bool operator==(const RegisterShieldedAddress&) const = default;
};
struct Shield {
  Bytes32 from{};
  u128 amount = 0;
  Bytes32 cm{};
  u128 fee = 0;
  std::optional<std::string> note_ciphertext;
  bool operator==(const Shield&) const = default;
};
struct ShieldedSend {
  Bytes32 anchor{};
  Bytes32 nullifier{};
  std::vector<Bytes32> extra_nullifiers;
  std::vector<Bytes32> cm_outs;
  u128 fee = 0;
  Bytes proof;
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const ShieldedSend&) const = default;
};
struct Unshield {
  Bytes32 to{};
  u128 amount = 0;
  Bytes32 anchor{};
  Bytes32 nullifier{};
  std::vector<Bytes32> cm_outs;
  Bytes proof;
  u128 fee = 0;  // after `proof`, unlike ShieldedSend
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const Unshield&) const = default;
};
struct Send {
  Bytes32 from{};
  Bytes32 to{};
  u128 amount = 0;
  Bytes32 token{};
  u128 fee = 0;
  bool operator==(const Send&) const = default;
};
struct Swap {
  Bytes32 from{};
  Bytes32 pool{};
  Bytes32 in_token{};
  u128 in_amt = 0;
  u128 min_out = 0;
  u128 fee = 0;
  bool operator==(const Swap&) const = default;
};
struct LpDeposit {
  Bytes32 from{};
  Bytes32 pool{};
  Bytes32 token_a{};
  Bytes32 token_b{};
  u128 amt_a = 0;
  u128 amt_b = 0;
  uint16_t fee_bps = 0;
  u128 fee = 0;
  bool operator==(const LpDeposit&) const = default;
};
struct LpWithdraw {
  Bytes32 from{};
  Bytes32 pool{};
  u128 shares = 0;
  u128 fee = 0;
  bool operator==(const LpWithdraw&) const = default;
};
struct UsdsMint {
  Bytes32 from{};
  u128 ormek_amount = 0;
  u128 fee = 0;
  bool operator==(const UsdsMint&) const = default;
};
struct UsdsRedeem {
  Bytes32 from{};
  u128 usds_amount = 0;
  u128 fee = 0;
  bool operator==(const UsdsRedeem&) const = default;
};
struct ContractCall {
  Bytes32 from{};
  Bytes32 contract{};
  Bytes4 method{};
  Bytes calldata;
  uint64_t gas_limit = 0;
  u128 fee = 0;
  bool operator==(const ContractCall&) const = default;
};
struct ContractDeploy {
  Bytes32 from{};
  Bytes bytecode;
  Bytes constructor_args;
  uint64_t gas_limit = 0;
  u128 fee = 0;
  bool operator==(const ContractDeploy&) const = default;
};
struct TokenDeploy {
  Bytes32 creator{};
  std::string ticker;
  uint8_t decimals = 0;
  u128 initial_supply = 0;
  u128 fee = 0;
  bool operator==(const TokenDeploy&) const = default;
};
struct ValidatorJoin {
  Bytes32 validator{};
  u128 stake = 0;
  u128 fee = 0;
  bool operator==(const ValidatorJoin&) const = default;
};
struct ValidatorLeave {
  Bytes32 validator{};
  u128 fee = 0;
  bool operator==(const ValidatorLeave&) const = default;
};
struct MandateCreate {
  std::string id;
  Bytes32 agent{};
  u128 max_amount = 0;
  std::string purpose;
  uint64_t created_ts = 0;
  uint64_t expires_ts = 0;
  u128 fee = 0;
  bool operator==(const MandateCreate&) const = default;
};
struct MandateClose {
  std::string id;
  Bytes32 agent{};
  u128 fee = 0;
  bool operator==(const MandateClose&) const = default;
};
struct BankPropose {
  std::string id;
  Bytes32 from{};
  Bytes32 to{};
  Bytes32 token{};
  u128 amount = 0;
  Bytes32 proposer{};  // the payer, not `from`
  uint64_t created_ts = 0;
  u128 fee = 0;
  bool operator==(const BankPropose&) const = default;
};
struct BankApprove {
  std::string id;
  Bytes32 approver{};
  u128 fee = 0;
  bool operator==(const BankApprove&) const = default;
};
struct BankExecute {
  std::string id;
  Bytes32 from{};
  Bytes32 to{};
  Bytes32 token{};
  u128 amount = 0;
  Bytes32 executor{};  // the payer, not `from`
  u128 fee = 0;
  bool operator==(const BankExecute&) const = default;
};
struct CitizenAttest {
  Bytes32 authority{};
  Bytes32 citizen{};
  Bytes32 cpr_hash{};
  u128 fee = 0;
  bool operator==(const CitizenAttest&) const = default;
};
struct WelfareClaim {
  Bytes32 citizen{};
  u128 fee = 0;
  bool operator==(const WelfareClaim&) const = default;
};
struct OraclePush {
  Bytes32 authority{};
  u128 price_usd_e8 = 0;
  u128 fee = 0;
  bool operator==(const OraclePush&) const = default;
};
struct OracleDelegate {
  Bytes32 authority{};
  Bytes32 feeder{};
  u128 fee = 0;
  bool operator==(const OracleDelegate&) const = default;
};
struct GaugePush {
  Bytes32 authority{};
  Bytes32 feed{};
  i128 value_e6 = 0;
  uint32_t reading_date = 0;
  Bytes32 attest_blake3{};
  u128 fee = 0;
  bool operator==(const GaugePush&) const = default;
};
// A kind this node does not know; carries nothing and is always refused.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

enum class TxKind : uint8_t {
  RegisterShieldedAddress, Shield, ShieldedSend, Unshield, Send, Swap, LpDeposit, LpWithdraw,
  UsdsMint, UsdsRedeem, ContractCall, ContractDeploy, TokenDeploy, ValidatorJoin,
  ValidatorLeave, MandateCreate, MandateClose, BankPropose, BankApprove, BankExecute,
  CitizenAttest, WelfareClaim, OraclePush, OracleDelegate, GaugePush, Unknown,
};
inline constexpr size_t kTxKindCount = 26;

using OrmekTxVariant =
    std::variant<RegisterShieldedAddress, Shield, ShieldedSend, Unshield, Send, Swap, LpDeposit, LpWithdraw,
                 UsdsMint, UsdsRedeem, ContractCall, ContractDeploy, TokenDeploy, ValidatorJoin,
                 ValidatorLeave, MandateCreate, MandateClose, BankPropose, BankApprove, BankExecute,
                 CitizenAttest, WelfareClaim, OraclePush, OracleDelegate, GaugePush, Unknown>;

// The transaction: a std::variant of the kinds (index = TxKind), so std::visit and
// std::get_if apply directly.
struct OrmekTx : OrmekTxVariant {
  using variant_base = OrmekTxVariant;
  using OrmekTxVariant::OrmekTxVariant;
  OrmekTx() : OrmekTxVariant(Unknown{}) {}

  TxKind kind() const noexcept { return TxKind(index()); }
  const OrmekTxVariant& as_variant() const noexcept { return *this; }
  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&as_variant()); }
  bool operator==(const OrmekTx&) const = default;

  // The canonical encoding: compact JSON, "kind" first, then every field in declaration
  // order, with the first `,"note_ciphertext":null` cut out (only a Shield without a note
  // produces it). Never fails.
  static Bytes encode(const OrmekTx& tx);
  // The transaction id: BLAKE3 of encode(tx), computed afresh on every call.
  static Hash32 hash(const OrmekTx& tx);

  // The payer field (the wallet that must sign); nullptr for ShieldedSend, Unshield and
  // Unknown, which have none.
  const Bytes32* payer() const noexcept;
};

// The kind's name exactly as declared ("Unknown" for index 25).
std::string_view tx_kind_name(TxKind k) noexcept;
// The kind-name matcher of the wire form: exact, case-sensitive; every other text,
// "Unknown" included, gives TxKind::Unknown. Never fails.
TxKind tx_kind_from_name(std::string_view name) noexcept;

}  // namespace ormek_tx
