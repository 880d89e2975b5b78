// The field checks the shielded submissions share, and the spent-nullifier pre-check
// the spend endpoints run before they hand a spend to the bridge. Pure functions of
// their arguments (no bridge state); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/shielded_errors.hpp"
#include "vesk_core/result.hpp"

namespace ormek_state {
class ShieldedPool;
}

namespace ormek_api::shielded {

using Bytes32 = std::array<uint8_t, 32>;
template <class T>
using Checked = vesk_core::Result<T, ShieldedSubmitError>;

inline constexpr u128 kSendFee = 100000;               // the one fee a private send pays
inline constexpr size_t kOutputCount = 2;              // outputs of a send or a withdrawal
inline constexpr size_t kMaxSpendInputs = 7;           // inputs of the widest spend circuit
inline constexpr size_t kMaxCiphertextBytes = 4096;    // largest note ciphertext text
inline constexpr size_t kSqiPublicKeyBytes = 129;      // SQIsign level-5 key of a registration
inline constexpr u128 kLegacyDepositBound = u128(1) << 58;
inline constexpr u128 kWideDepositBound = u128(1) << 64;

// Every leading "0x" removed, then hex of either case: NotHex(field) on a bad text,
// WrongLength(field, 32, n) on another length.
Checked<Bytes32> hex32(std::string_view text, std::string_view field);
// A standard ramp denomination (1-2-5 series from 1 to 2 x 10^17 glyphs).
bool is_ramp_denomination(u128 amount);
// Zero (ZeroAmount), then a ramp denomination (else NotDenomination with the split).
Checked<void> check_ramp_amount(u128 amount);
// The sealed output notes of `outputs` commitments: empty or one per output, each at
// most 4,096 bytes, each present and a tagged sealed envelope.
Checked<void> check_output_envelopes(size_t outputs, std::span<const std::optional<std::string>> ciphertexts);
// A deposit's note opening: (amount, blinding, owner key) commit to `cm`, as a legacy
// MiMC note when bytes 8..31 of cm are zero, else as a 256-bit note.
Checked<void> check_deposit_opening(u128 amount, const Bytes32& cm, const std::optional<std::string>& blinding,
                                    const std::optional<std::string>& pk_shield);
// Ed25519 over `message` by `wallet`; one "0x" dropped from `sig`; BadSignature else.
Checked<void> verify_wallet_sig(const Bytes32& wallet, std::string_view message, std::string_view sig);
// Refuses a spend whose nullifier the pool already holds as spent in the epoch of its
// anchor; an anchor the pool does not know passes. Malformed texts refuse as hex32 does.
Checked<void> refuse_if_spent(const ormek_state::ShieldedPool& pool, std::string_view anchor,
                              std::span<const std::string> nullifiers);

// The canonical texts a wallet signs.
std::string register_message(std::string_view wallet, std::string_view pk_shield, std::string_view pk_encrypt, u128 fee,
                             uint64_t req_nonce, const std::optional<std::string>& pk_sqi);
std::string deposit_message(std::string_view from, u128 amount, std::string_view cm, u128 fee, uint64_t req_nonce);
std::string sqi_pop_message(std::string_view wallet, std::string_view pk_sqi);

}  // namespace ormek_api::shielded
