// Field checks of the shielded submissions.
#include <fmt/format.h>

#include "ormek_api/shielded_checks.hpp"
#include "ormek_shield/mimc.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_state/shielded.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::shielded {

using E = ShieldedSubmitError;

Checked<Bytes32> hex32(std::string_view text, std::string_view field) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = vesk_core::hex_decode(text);
  if (!bytes.ok()) return vesk_core::Err(E::not_hex(std::string(field)));
  if (bytes->size() != 32) return vesk_core::Err(E::wrong_length(std::string(field), 32, bytes->size()));
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool is_ramp_denomination(u128 amount) { return ormek_state::is_denomination(amount); }

Checked<void> check_ramp_amount(u128 amount) {
  if (amount == 0) return vesk_core::Err(E::of(E::Kind::ZeroAmount));
  if (!is_ramp_denomination(amount)) return vesk_core::Err(E::not_denomination(ormek_state::decompose(amount), amount));
  return {};
}

Checked<void> check_output_envelopes(size_t n, std::span<const std::optional<std::string>> cts) {
  if (!cts.empty() && cts.size() != n) return vesk_core::Err(E::ciphertext_count(n, cts.size()));
  for (const auto& ct : cts)
    if (ct && ct->size() > kMaxCiphertextBytes) return vesk_core::Err(E::ciphertext_too_large(ct->size(), kMaxCiphertextBytes));
  if (cts.size() != n) return vesk_core::Err(E::of(E::Kind::MissingEnvelope));
  for (const auto& ct : cts) {
    if (!ct || !ormek_shield::note_cipher::tag_view(*ct) || !ormek_shield::note_cipher::read_envelope(*ct))
      return vesk_core::Err(E::of(E::Kind::MissingEnvelope));
  }
  return {};
}

namespace {

// A 64-bit value as the 32-byte wire form of a field element: 8 little-endian bytes, 24 zero.
Bytes32 wire_of(uint64_t v) {
  Bytes32 w{};
  for (size_t i = 0; i < 8; ++i) w[i] = uint8_t(v >> (8 * i));
  return w;
}

}  // namespace

Checked<void> check_deposit_opening(u128 amount, const Bytes32& cm, const std::optional<std::string>& blinding,
                                    const std::optional<std::string>& pk_shield) {
  const auto mismatch = [] { return vesk_core::Err(E::of(E::Kind::OpeningMismatch)); };
  if (!blinding || !pk_shield) return vesk_core::Err(E::of(E::Kind::OpeningMissing));
  if (ormek_state::is_v1_shaped(cm)) {
    if (amount >= kLegacyDepositBound) return mismatch();
    namespace v1 = ormek_shield::note_v1;
    const Bytes32 value_wire = wire_of(uint64_t(amount));
    auto value = v1::from_wire(value_wire);
    auto b = hex32(*blinding, "blinding");
    if (!b.ok()) return vesk_core::Err(std::move(b).error());
    auto bf = v1::from_wire(*b);
    if (!bf.ok()) return mismatch();
    auto p = hex32(*pk_shield, "pk_shield");
    if (!p.ok()) return vesk_core::Err(std::move(p).error());
    auto pf = v1::from_wire(*p);
    if (!pf.ok() || !value.ok()) return mismatch();
    const auto c = ormek_shield::mimc::compress2(ormek_shield::mimc::compress2(*value, *bf), *pf);
    if (v1::to_wire(c) != cm) return mismatch();
    return {};
  }
  if (amount >= kWideDepositBound) return mismatch();
  auto b = hex32(*blinding, "blinding");
  if (!b.ok()) return vesk_core::Err(std::move(b).error());
  auto p = hex32(*pk_shield, "pk_shield");
  if (!p.ok()) return vesk_core::Err(std::move(p).error());
  auto c = ormek_shield::note_v7::commitment_from_opening_wire(uint64_t(amount), *b, *p);
  if (!c.ok() || *c != cm) return mismatch();
  return {};
}

Checked<void> verify_wallet_sig(const Bytes32& wallet, std::string_view message, std::string_view sig) {
  const auto bad = [] { return vesk_core::Err(E::of(E::Kind::BadSignature)); };
  if (sig.size() >= 2 && sig.starts_with("0x")) sig.remove_prefix(2);
  auto bytes = vesk_core::hex_decode(sig);
  if (!bytes.ok() || bytes->size() != 64) return bad();
  vesk_sqisign::ed25519::PublicKey pk;
  std::copy(wallet.begin(), wallet.end(), pk.begin());
  if (!vesk_sqisign::ed25519::is_valid_point(pk)) return bad();
  vesk_sqisign::ed25519::Signature s;
  std::copy(bytes->begin(), bytes->end(), s.begin());
  const auto* m = reinterpret_cast<const uint8_t*>(message.data());
  if (!vesk_sqisign::ed25519::verify_plain(pk, vesk_core::ByteSpan(m, message.size()), s)) return bad();
  return {};
}

Checked<void> refuse_if_spent(const ormek_state::ShieldedPool& pool, std::string_view anchor,
                              std::span<const std::string> nullifiers) {
  auto a = hex32(anchor, "anchor");
  if (!a.ok()) return vesk_core::Err(std::move(a).error());
  const auto epoch = pool.epoch_of_anchor(*a);
  if (!epoch || nullifiers.empty()) return {};
  for (const auto& text : nullifiers) {
    auto n = hex32(text, "nullifier");
    if (!n.ok()) return vesk_core::Err(std::move(n).error());
    if (pool.is_spent_in_epoch(*epoch, *n)) return vesk_core::Err(E::nullifier_spent(*n));
  }
  return {};
}

std::string register_message(std::string_view wallet, std::string_view pk_shield, std::string_view pk_encrypt, u128 fee,
                             uint64_t req_nonce, const std::optional<std::string>& pk_sqi) {
  std::string m = fmt::format("ormek-rpc/v1|shield-register|{}|{}|{}|{}|nonce={}", wallet, pk_shield, pk_encrypt,
                              decimal(fee), req_nonce);
  if (pk_sqi) m += "|sqi=" + *pk_sqi;
  return m;
}

std::string deposit_message(std::string_view from, u128 amount, std::string_view cm, u128 fee, uint64_t req_nonce) {
  return fmt::format("ormek-rpc/v1|shield|{}|{}|{}|{}|nonce={}", from, decimal(amount), cm, decimal(fee), req_nonce);
}

std::string sqi_pop_message(std::string_view wallet, std::string_view pk_sqi) {
  return fmt::format("ormek-rpc/v1|shield-sqi-pop|{}|{}", wallet, pk_sqi);
}

}  // namespace ormek_api::shielded
