// Wire shape of transactions, signed envelopes and authorised batches for the codec
// kernel: one descriptor per kind, the internally tagged enum (tag "kind", unknown names
// select Unknown), SigScheme, SignedTx and AuthorizedBatch. Include this header where
// these records are encoded or decoded inside larger records; ormek_tx/tx.hpp stays light.
#pragma once

#include "ormek_tx/batch.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_header/header_codec.hpp"  // SigScheme
#include "ormek_tx/tx.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"

namespace ormek_tx {

namespace wire {
using B32 = vesk_codec::Bytes<32>;
using B4 = vesk_codec::Bytes<4>;
using Amt = vesk_codec::AmountU128;
using SAmt = vesk_codec::AmountI128;
using B32List = vesk_codec::List<vesk_codec::Bytes<32>>;
using NoteList = vesk_codec::List<vesk_codec::Optional<vesk_codec::Text>>;
using vesk_codec::ByteVec;
using vesk_codec::Text;
using vesk_codec::U16;
using vesk_codec::U32;
using vesk_codec::U64;
using vesk_codec::U8;
inline constexpr auto kAbsentOk = vesk_codec::Presence::Defaulted;
}  // namespace wire

#define ORMEK_TX_FIELD(T, m, C, ...) vesk_codec::field<&T::m, C>(#m __VA_OPT__(, ) __VA_ARGS__)

constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterShieldedAddress>) {
  using T = RegisterShieldedAddress;
  using namespace wire;
  return vesk_codec::record<T>("RegisterShieldedAddress", ORMEK_TX_FIELD(T, wallet, B32),
                               ORMEK_TX_FIELD(T, pk_shield, B32),
                               ORMEK_TX_FIELD(T, pk_encrypt, vesk_codec::Optional<B32>, kAbsentOk),
                               ORMEK_TX_FIELD(T, pk_sqi, vesk_codec::Optional<ByteVec>, kAbsentOk),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Shield>) {
  using T = Shield;
  using namespace wire;
  return vesk_codec::record<T>("Shield", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, amount, Amt),
                               ORMEK_TX_FIELD(T, cm, B32), ORMEK_TX_FIELD(T, fee, Amt),
                               ORMEK_TX_FIELD(T, note_ciphertext, vesk_codec::Optional<Text>, kAbsentOk));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSend>) {
  using T = ShieldedSend;
  using namespace wire;
  return vesk_codec::record<T>("ShieldedSend", ORMEK_TX_FIELD(T, anchor, B32), ORMEK_TX_FIELD(T, nullifier, B32),
                               ORMEK_TX_FIELD(T, extra_nullifiers, B32List, kAbsentOk),
                               ORMEK_TX_FIELD(T, cm_outs, B32List), ORMEK_TX_FIELD(T, fee, Amt),
                               ORMEK_TX_FIELD(T, proof, ByteVec),
                               ORMEK_TX_FIELD(T, note_ciphertexts, NoteList, kAbsentOk));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Unshield>) {
  using T = Unshield;
  using namespace wire;
  return vesk_codec::record<T>("Unshield", ORMEK_TX_FIELD(T, to, B32), ORMEK_TX_FIELD(T, amount, Amt),
                               ORMEK_TX_FIELD(T, anchor, B32), ORMEK_TX_FIELD(T, nullifier, B32),
                               ORMEK_TX_FIELD(T, cm_outs, B32List), ORMEK_TX_FIELD(T, proof, ByteVec),
                               ORMEK_TX_FIELD(T, fee, Amt),
                               ORMEK_TX_FIELD(T, note_ciphertexts, NoteList, kAbsentOk));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
  using T = Send;
  using namespace wire;
  return vesk_codec::record<T>("Send", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, to, B32),
                               ORMEK_TX_FIELD(T, amount, Amt), ORMEK_TX_FIELD(T, token, B32),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Swap>) {
  using T = Swap;
  using namespace wire;
  return vesk_codec::record<T>("Swap", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, pool, B32),
                               ORMEK_TX_FIELD(T, in_token, B32), ORMEK_TX_FIELD(T, in_amt, Amt),
                               ORMEK_TX_FIELD(T, min_out, Amt), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpDeposit>) {
  using T = LpDeposit;
  using namespace wire;
  return vesk_codec::record<T>("LpDeposit", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, pool, B32),
                               ORMEK_TX_FIELD(T, token_a, B32), ORMEK_TX_FIELD(T, token_b, B32),
                               ORMEK_TX_FIELD(T, amt_a, Amt), ORMEK_TX_FIELD(T, amt_b, Amt),
                               ORMEK_TX_FIELD(T, fee_bps, U16), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpWithdraw>) {
  using T = LpWithdraw;
  using namespace wire;
  return vesk_codec::record<T>("LpWithdraw", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, pool, B32),
                               ORMEK_TX_FIELD(T, shares, Amt), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsMint>) {
  using T = UsdsMint;
  using namespace wire;
  return vesk_codec::record<T>("UsdsMint", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, ormek_amount, Amt),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsRedeem>) {
  using T = UsdsRedeem;
  using namespace wire;
  return vesk_codec::record<T>("UsdsRedeem", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, usds_amount, Amt),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractCall>) {
  using T = ContractCall;
  using namespace wire;
  return vesk_codec::record<T>("ContractCall", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, contract, B32),
                               ORMEK_TX_FIELD(T, method, B4), ORMEK_TX_FIELD(T, calldata, ByteVec),
                               ORMEK_TX_FIELD(T, gas_limit, U64), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractDeploy>) {
  using T = ContractDeploy;
  using namespace wire;
  return vesk_codec::record<T>("ContractDeploy", ORMEK_TX_FIELD(T, from, B32), ORMEK_TX_FIELD(T, bytecode, ByteVec),
                               ORMEK_TX_FIELD(T, constructor_args, ByteVec), ORMEK_TX_FIELD(T, gas_limit, U64),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<TokenDeploy>) {
  using T = TokenDeploy;
  using namespace wire;
  return vesk_codec::record<T>("TokenDeploy", ORMEK_TX_FIELD(T, creator, B32), ORMEK_TX_FIELD(T, ticker, Text),
                               ORMEK_TX_FIELD(T, decimals, U8), ORMEK_TX_FIELD(T, initial_supply, Amt),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorJoin>) {
  using T = ValidatorJoin;
  using namespace wire;
  return vesk_codec::record<T>("ValidatorJoin", ORMEK_TX_FIELD(T, validator, B32), ORMEK_TX_FIELD(T, stake, Amt),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorLeave>) {
  using T = ValidatorLeave;
  using namespace wire;
  return vesk_codec::record<T>("ValidatorLeave", ORMEK_TX_FIELD(T, validator, B32), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateCreate>) {
  using T = MandateCreate;
  using namespace wire;
  return vesk_codec::record<T>("MandateCreate", ORMEK_TX_FIELD(T, id, Text), ORMEK_TX_FIELD(T, agent, B32),
                               ORMEK_TX_FIELD(T, max_amount, Amt), ORMEK_TX_FIELD(T, purpose, Text),
                               ORMEK_TX_FIELD(T, created_ts, U64), ORMEK_TX_FIELD(T, expires_ts, U64),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateClose>) {
  using T = MandateClose;
  using namespace wire;
  return vesk_codec::record<T>("MandateClose", ORMEK_TX_FIELD(T, id, Text), ORMEK_TX_FIELD(T, agent, B32),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankPropose>) {
  using T = BankPropose;
  using namespace wire;
  return vesk_codec::record<T>("BankPropose", ORMEK_TX_FIELD(T, id, Text), ORMEK_TX_FIELD(T, from, B32),
                               ORMEK_TX_FIELD(T, to, B32), ORMEK_TX_FIELD(T, token, B32),
                               ORMEK_TX_FIELD(T, amount, Amt), ORMEK_TX_FIELD(T, proposer, B32),
                               ORMEK_TX_FIELD(T, created_ts, U64), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankApprove>) {
  using T = BankApprove;
  using namespace wire;
  return vesk_codec::record<T>("BankApprove", ORMEK_TX_FIELD(T, id, Text), ORMEK_TX_FIELD(T, approver, B32),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankExecute>) {
  using T = BankExecute;
  using namespace wire;
  return vesk_codec::record<T>("BankExecute", ORMEK_TX_FIELD(T, id, Text), ORMEK_TX_FIELD(T, from, B32),
                               ORMEK_TX_FIELD(T, to, B32), ORMEK_TX_FIELD(T, token, B32),
                               ORMEK_TX_FIELD(T, amount, Amt), ORMEK_TX_FIELD(T, executor, B32),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CitizenAttest>) {
  using T = CitizenAttest;
  using namespace wire;
  return vesk_codec::record<T>("CitizenAttest", ORMEK_TX_FIELD(T, authority, B32), ORMEK_TX_FIELD(T, citizen, B32),
                               ORMEK_TX_FIELD(T, cpr_hash, B32), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WelfareClaim>) {
  using T = WelfareClaim;
  using namespace wire;
  return vesk_codec::record<T>("WelfareClaim", ORMEK_TX_FIELD(T, citizen, B32), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<OraclePush>) {
  using T = OraclePush;
  using namespace wire;
  return vesk_codec::record<T>("OraclePush", ORMEK_TX_FIELD(T, authority, B32),
                               ORMEK_TX_FIELD(T, price_usd_e8, Amt), ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<OracleDelegate>) {
  using T = OracleDelegate;
  using namespace wire;
  return vesk_codec::record<T>("OracleDelegate", ORMEK_TX_FIELD(T, authority, B32), ORMEK_TX_FIELD(T, feeder, B32),
                               ORMEK_TX_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugePush>) {
  using T = GaugePush;
  using namespace wire;
  return vesk_codec::record<T>("GaugePush", ORMEK_TX_FIELD(T, authority, B32), ORMEK_TX_FIELD(T, feed, B32),
                               ORMEK_TX_FIELD(T, value_e6, SAmt), ORMEK_TX_FIELD(T, reading_date, U32),
                               ORMEK_TX_FIELD(T, attest_blake3, B32), ORMEK_TX_FIELD(T, fee, Amt));
}

// The transaction enum: internally tagged by "kind"; a name outside the table (the text
// "Unknown" included) selects the unit variant Unknown.
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekTx>) {
  using vesk_codec::variant;
  return vesk_codec::internal_enum<OrmekTx>(
             "OrmekTx", "kind", variant<RegisterShieldedAddress>("RegisterShieldedAddress"),
             variant<Shield>("Shield"), variant<ShieldedSend>("ShieldedSend"), variant<Unshield>("Unshield"),
             variant<Send>("Send"), variant<Swap>("Swap"), variant<LpDeposit>("LpDeposit"),
             variant<LpWithdraw>("LpWithdraw"), variant<UsdsMint>("UsdsMint"), variant<UsdsRedeem>("UsdsRedeem"),
             variant<ContractCall>("ContractCall"), variant<ContractDeploy>("ContractDeploy"),
             variant<TokenDeploy>("TokenDeploy"), variant<ValidatorJoin>("ValidatorJoin"),
             variant<ValidatorLeave>("ValidatorLeave"), variant<MandateCreate>("MandateCreate"),
             variant<MandateClose>("MandateClose"), variant<BankPropose>("BankPropose"),
             variant<BankApprove>("BankApprove"), variant<BankExecute>("BankExecute"),
             variant<CitizenAttest>("CitizenAttest"), variant<WelfareClaim>("WelfareClaim"),
             variant<OraclePush>("OraclePush"), variant<OracleDelegate>("OracleDelegate"),
             variant<GaugePush>("GaugePush"), vesk_codec::unit_variant<Unknown>("Unknown"))
      .with_fallback(int(TxKind::Unknown));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<SignedTx>) {
  using T = SignedTx;
  using namespace wire;
  return vesk_codec::record<T>("SignedTx", ORMEK_TX_FIELD(T, tx, vesk_codec::Nested),
                               ORMEK_TX_FIELD(T, from_pubkey, B32), ORMEK_TX_FIELD(T, nonce, U64),
                               ORMEK_TX_FIELD(T, sig_scheme, vesk_codec::Nested),
                               ORMEK_TX_FIELD(T, sig, ByteVec), ORMEK_TX_FIELD(T, pubkey, ByteVec));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<AuthorizedBatch>) {
  using T = AuthorizedBatch;
  using namespace wire;
  return vesk_codec::record<T>("AuthorizedBatch", ORMEK_TX_FIELD(T, author, B32), ORMEK_TX_FIELD(T, nonce, U64),
                               ORMEK_TX_FIELD(T, pubkey, ByteVec),
                               ORMEK_TX_FIELD(T, sig_scheme, vesk_codec::Nested),
                               ORMEK_TX_FIELD(T, sig, ByteVec),
                               ORMEK_TX_FIELD(T, ops, vesk_codec::List<vesk_codec::Nested>));
}

#undef ORMEK_TX_FIELD

static_assert(vesk_codec::variant_count<OrmekTx>() == kTxKindCount);
static_assert(vesk_codec::field_count<RegisterShieldedAddress>() == 5 && vesk_codec::field_count<ShieldedSend>() == 7 &&
              vesk_codec::field_count<Unshield>() == 8 && vesk_codec::field_count<LpDeposit>() == 8 &&
              vesk_codec::field_count<BankPropose>() == 8 && vesk_codec::field_count<GaugePush>() == 6 &&
              vesk_codec::field_count<WelfareClaim>() == 2 && vesk_codec::field_count<SignedTx>() == 6 &&
              vesk_codec::field_count<AuthorizedBatch>() == 6);

}  // namespace ormek_tx
