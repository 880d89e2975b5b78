/*
 * Maps transaction kinds to names and back, and finds the wallet that pays for a transaction,
 * which the signature precheck compares with the sender.
 */
#include <type_traits>

#include "ormek_tx/tx.hpp"

namespace ormek_tx {
namespace {

// Indexed by the enum's numeric value, so the order must follow TxKind: value 4 is "Send".
// "Unknown" has to stay last.
constexpr std::string_view kKindNames[kTxKindCount] = {
    "RegisterShieldedAddress", "Shield", "ShieldedSend", "Unshield", "Send", "Swap", "LpDeposit",
    "LpWithdraw", "UsdsMint", "UsdsRedeem", "ContractCall", "ContractDeploy", "TokenDeploy",
    "ValidatorJoin", "ValidatorLeave", "MandateCreate", "MandateClose", "BankPropose",
    "BankApprove", "BankExecute", "CitizenAttest", "WelfareClaim", "OraclePush",
    "OracleDelegate", "GaugePush", "Unknown",
};

}  // namespace

std::string_view tx_kind_name(TxKind k) noexcept {
  size_t i = size_t(k);
  return i < kTxKindCount ? kKindNames[i] : std::string_view("Unknown");
}

TxKind tx_kind_from_name(std::string_view name) noexcept {
  // Stops before the last entry, since "Unknown" and unlisted names end in the same result. The
  // match is exact, case included.
  for (size_t i = 0; i + 1 < kTxKindCount; ++i)
    if (kKindNames[i] == name) return TxKind(i);
  return TxKind::Unknown;
}

// Points into this transaction, so it must not outlive it or a change of its variant. Null means
// the kind has no payer.
const Bytes32* OrmekTx::payer() const noexcept {
  return std::visit(
      [](const auto& k) -> const Bytes32* {
        using T = std::decay_t<decltype(k)>;
        // A new kind not listed here falls to the last branch: it compiles if it has a suitable
        // "from" member, which then counts as the payer.
        if constexpr (std::is_same_v<T, RegisterShieldedAddress>) return &k.wallet;
        else if constexpr (std::is_same_v<T, ShieldedSend> || std::is_same_v<T, Unshield> ||
                           std::is_same_v<T, Unknown>) return nullptr;
        else if constexpr (std::is_same_v<T, TokenDeploy>) return &k.creator;
        else if constexpr (std::is_same_v<T, ValidatorJoin> || std::is_same_v<T, ValidatorLeave>) return &k.validator;
        else if constexpr (std::is_same_v<T, MandateCreate> || std::is_same_v<T, MandateClose>) return &k.agent;
        else if constexpr (std::is_same_v<T, BankPropose>) return &k.proposer;
        else if constexpr (std::is_same_v<T, BankApprove>) return &k.approver;
        else if constexpr (std::is_same_v<T, BankExecute>) return &k.executor;
        else if constexpr (std::is_same_v<T, CitizenAttest> || std::is_same_v<T, OraclePush> ||
                           std::is_same_v<T, OracleDelegate> || std::is_same_v<T, GaugePush>) return &k.authority;
        else if constexpr (std::is_same_v<T, WelfareClaim>) return &k.citizen;
        else return &k.from;  // Shield, Send, Swap, Lp*, Usds*, Contract*
      },
      as_variant());
}

}  // namespace ormek_tx
