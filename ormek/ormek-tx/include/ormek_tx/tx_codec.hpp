// Wire shape of transactions, signed envelopes and authorised batches for the codec
// kernel: one descriptor per kind, the internally tagged enum (tag "kind", unknown names
// select Unknown), SigScheme, SignedTx and AuthorizedBatch. Every field is named after its
// member and takes its type's codec (vesk_codec/member_fields.hpp), in declaration order;
// the fields that older transactions lack may be absent from every form. Include this
// header where these records are encoded or decoded inside larger records; ormek_tx/tx.hpp
// stays light.
#pragma once

#include "ormek_tx/batch.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_header/header_codec.hpp"  // SigScheme
#include "ormek_tx/tx.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"
#include "vesk_codec/member_fields.hpp"

namespace ormek_tx {

// The engine's entry for this kind is chosen by overload on Tag<T>. An unqualified call finds it
// by argument-dependent lookup because T lives in ormek_tx, so moving the function to another
// namespace would hide it from such calls.
constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterShieldedAddress>) {
  using T = RegisterShieldedAddress;
  // Older registrations lack both keys. Each is a std::optional, so its default is empty. wallet,
  // pk_shield and fee are not in the presence list and have to be there.
  return vesk_codec::with_presence<vesk_codec::Presence::Defaulted, &T::pk_encrypt, &T::pk_sqi>(
      VESK_CODEC_RECORD(RegisterShieldedAddress, wallet, pk_shield, pk_encrypt, pk_sqi, fee));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Shield>) {
  using T = Shield;
  // OrmekTx::encode cuts a null note_ciphertext out of a Shield, so the canonical text of a Shield
  // without a note has no such key. Defaulted presence lets that text be read back; without it,
  // such a Shield could not make the round trip.
  return vesk_codec::with_presence<vesk_codec::Presence::Defaulted, &T::note_ciphertext>(
      VESK_CODEC_RECORD(Shield, from, amount, cm, fee, note_ciphertext));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSend>) {
  using T = ShieldedSend;
  // The two defaulted fields are lists and start empty, so an older send without them has one
  // nullifier and no notes. fee stands before proof here, and the positional form depends on that
  // place.
  return vesk_codec::with_presence<vesk_codec::Presence::Defaulted, &T::extra_nullifiers, &T::note_ciphertexts>(
      VESK_CODEC_RECORD(ShieldedSend, anchor, nullifier, extra_nullifiers, cm_outs, fee, proof, note_ciphertexts));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Unshield>) {
  using T = Unshield;
  // proof comes before fee, the reverse of ShieldedSend. Copying that order here would still give
  // eight names and pass the count check below, but would break the positional form.
  return vesk_codec::with_presence<vesk_codec::Presence::Defaulted, &T::note_ciphertexts>(
      VESK_CODEC_RECORD(Unshield, to, amount, anchor, nullifier, cm_outs, proof, fee, note_ciphertexts));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
  // There is no presence list, so token has to be written even for a send of the native coin,
  // which carries NATIVE_TOKEN.
  return VESK_CODEC_RECORD(Send, from, to, amount, token, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Swap>) {
  return VESK_CODEC_RECORD(Swap, from, pool, in_token, in_amt, min_out, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpDeposit>) {
  return VESK_CODEC_RECORD(LpDeposit, from, pool, token_a, token_b, amt_a, amt_b, fee_bps, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpWithdraw>) {
  return VESK_CODEC_RECORD(LpWithdraw, from, pool, shares, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsMint>) {
  return VESK_CODEC_RECORD(UsdsMint, from, ormek_amount, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsRedeem>) {
  return VESK_CODEC_RECORD(UsdsRedeem, from, usds_amount, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractCall>) {
  return VESK_CODEC_RECORD(ContractCall, from, contract, method, calldata, gas_limit, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractDeploy>) {
  return VESK_CODEC_RECORD(ContractDeploy, from, bytecode, constructor_args, gas_limit, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<TokenDeploy>) {
  return VESK_CODEC_RECORD(TokenDeploy, creator, ticker, decimals, initial_supply, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorJoin>) {
  return VESK_CODEC_RECORD(ValidatorJoin, validator, stake, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorLeave>) {
  return VESK_CODEC_RECORD(ValidatorLeave, validator, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateCreate>) {
  // created_ts and expires_ts are neighbours of the same type. Exchanging them would still
  // compile, yet a positional array would then be read with the two times swapped.
  return VESK_CODEC_RECORD(MandateCreate, id, agent, max_amount, purpose, created_ts, expires_ts, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateClose>) {
  return VESK_CODEC_RECORD(MandateClose, id, agent, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankPropose>) {
  // from, to and token are three adjacent Bytes32 fields, and proposer is a fourth after amount.
  // The type check cannot tell them apart, so keep the order of the struct.
  return VESK_CODEC_RECORD(BankPropose, id, from, to, token, amount, proposer, created_ts, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankApprove>) {
  return VESK_CODEC_RECORD(BankApprove, id, approver, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankExecute>) {
  return VESK_CODEC_RECORD(BankExecute, id, from, to, token, amount, executor, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CitizenAttest>) {
  return VESK_CODEC_RECORD(CitizenAttest, authority, citizen, cpr_hash, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WelfareClaim>) {
  return VESK_CODEC_RECORD(WelfareClaim, citizen, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<OraclePush>) {
  return VESK_CODEC_RECORD(OraclePush, authority, price_usd_e8, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<OracleDelegate>) {
  return VESK_CODEC_RECORD(OracleDelegate, authority, feeder, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugePush>) {
  // value_e6 is an i128, the one signed amount among the kinds, so a reading below zero can be
  // carried.
  return VESK_CODEC_RECORD(GaugePush, authority, feed, value_e6, reading_date, attest_blake3, fee);
}

// The transaction enum: internally tagged by "kind"; a name outside the table (the text
// "Unknown" included) selects the unit variant Unknown.
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekTx>) {
  // The list must follow the order of OrmekTxVariant, because the fallback is given as a position:
  // 25 record kinds take 0 to 24 and Unknown takes 25. A new kind goes in before Unknown here, in
  // the enum and in the variant, and kTxKindCount grows with it.
  return vesk_codec::internal_enum<OrmekTx>(
             "OrmekTx", "kind",
             VESK_CODEC_VARIANTS(RegisterShieldedAddress, Shield, ShieldedSend, Unshield, Send, Swap, LpDeposit,
                                 LpWithdraw, UsdsMint, UsdsRedeem, ContractCall, ContractDeploy, TokenDeploy,
                                 ValidatorJoin, ValidatorLeave, MandateCreate, MandateClose, BankPropose,
                                 BankApprove, BankExecute, CitizenAttest, WelfareClaim, OraclePush, OracleDelegate,
                                 GaugePush),
             vesk_codec::unit_variant<Unknown>("Unknown"))
      .with_fallback(int(TxKind::Unknown));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<SignedTx>) {
  // tx goes through the OrmekTx descriptor above, so an envelope around a kind this node does not
  // know still decodes, with tx holding Unknown.
  return VESK_CODEC_RECORD(SignedTx, tx, from_pubkey, nonce, sig_scheme, sig, pubkey);
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<AuthorizedBatch>) {
  // ops holds whole transactions in their tagged form. An op with an unfamiliar kind name becomes
  // Unknown instead of failing the decoding, so a decoded batch still has to pass
  // AuthorizedBatch::verify.
  return VESK_CODEC_RECORD(AuthorizedBatch, author, nonce, pubkey, sig_scheme, sig, ops);
}

// Ties the table above to tx.hpp: 25 record kinds plus Unknown make 26. Adding a kind to the table
// without raising the constant, or the reverse, stops the build.
static_assert(vesk_codec::variant_count<OrmekTx>() == kTxKindCount);
// Catches a name dropped from or added to one of these descriptors. It checks counts alone: two
// names exchanged still pass, and kinds not listed here, such as Swap, are not counted.
static_assert(vesk_codec::field_count<RegisterShieldedAddress>() == 5 && vesk_codec::field_count<ShieldedSend>() == 7 &&
              vesk_codec::field_count<Unshield>() == 8 && vesk_codec::field_count<LpDeposit>() == 8 &&
              vesk_codec::field_count<BankPropose>() == 8 && vesk_codec::field_count<GaugePush>() == 6 &&
              vesk_codec::field_count<WelfareClaim>() == 2 && vesk_codec::field_count<SignedTx>() == 6 &&
              vesk_codec::field_count<AuthorizedBatch>() == 6);

}  // namespace ormek_tx
