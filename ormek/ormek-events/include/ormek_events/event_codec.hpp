// Wire shape of chain events for the codec kernel: one descriptor per variant and the
// internally tagged enum (tag "kind"). Every field is named after its member and takes
// its type's codec (vesk_codec/member_fields.hpp), in declaration order. Include this
// header where events are encoded or decoded inside larger records; ormek_events/event.hpp
// stays light.
#pragma once

#include "ormek_events/event.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"
#include "vesk_codec/member_fields.hpp"

namespace ormek_events {

// The honour order: internally tagged by "order", no fields.
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekOrder>) {
  // The names stand in index order, 0 then 1, and have to follow the enumerators. A reader takes
  // {"order":"Elefantordenen"}, {"order":1} or a one-element array with the name, but not the bare
  // string.
  return vesk_codec::internal_unit_enum<OrmekOrder>("OrmekOrder", "order", "Ridderkorset", "Elefantordenen");
}

// The overload has to live in this namespace: the Tag argument carries the record type, and
// argument-dependent lookup then searches the namespace of that type. The member list fixes three
// things at once: the order of the encoded fields, their places in the array form, and the integer
// keys that may stand for their names.
constexpr auto vesk_codec_describe(vesk_codec::Tag<HonorConferred>) {
  return VESK_CODEC_RECORD(HonorConferred, order, rank, recipient, citation, conferred_by);
}
// Counting from 0, token is field 3, so a MessagePack map may use the key 3 for it.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
  return VESK_CODEC_RECORD(Send, from, to, amount, token, fee);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Receive>) {
  return VESK_CODEC_RECORD(Receive, from, to, amount, token);
}
// slippage_bps gets the codec of uint16_t from its member type: 65536 and 1.0 are both refused.
constexpr auto vesk_codec_describe(vesk_codec::Tag<SwapExecuted>) {
  return VESK_CODEC_RECORD(SwapExecuted, pool, in_token, in_amt, out_token, out_amt, slippage_bps, fee_paid);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpDeposited>) {
  return VESK_CODEC_RECORD(LpDeposited, pool, amt_a, amt_b, shares_received);
}
// Here shares_burned is field 1, while LpDeposited has its shares as field 3.
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpWithdrawn>) {
  return VESK_CODEC_RECORD(LpWithdrawn, pool, shares_burned, amt_a, amt_b, fees_realized);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsMinted>) {
  return VESK_CODEC_RECORD(UsdsMinted, wallet, ormek_locked, usds_minted);
}
// Field 1 is usds_burned and field 2 is ormek_released. A swap in this list would still compile,
// as both are u128, but would exchange the amounts in array records.
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsRedeemed>) {
  return VESK_CODEC_RECORD(UsdsRedeemed, wallet, usds_burned, ormek_released);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractCall>) {
  return VESK_CODEC_RECORD(ContractCall, contract, method, gas_used, result_hash);
}
// Names that are not listed are skipped when read, so a map with a "bytecode" key is judged by the
// listed fields alone.
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractDeploy>) {
  return VESK_CODEC_RECORD(ContractDeploy, creator, contract_id, bytecode_hash, gas_used);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MintReward>) {
  return VESK_CODEC_RECORD(MintReward, miner, height, amount);
}
// decimals is read as a u8: 255 is the largest value taken and 256 fails.
constexpr auto vesk_codec_describe(vesk_codec::Tag<TokenDeployed>) {
  return VESK_CODEC_RECORD(TokenDeployed, creator, ticker, decimals, initial_supply);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorJoined>) {
  return VESK_CODEC_RECORD(ValidatorJoined, validator, stake);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorLeft>) {
  return VESK_CODEC_RECORD(ValidatorLeft, validator, refunded_stake);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSend>) {
  return VESK_CODEC_RECORD(ShieldedSend, token_hint, fee, n_inputs, n_outputs, proof_digest, pool_root_at_proof);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateCreated>) {
  return VESK_CODEC_RECORD(MandateCreated, id, agent, max_amount, purpose, created_ts, expires_ts);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateClosed>) {
  return VESK_CODEC_RECORD(MandateClosed, id, agent);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankProposed>) {
  return VESK_CODEC_RECORD(BankProposed, id, from, to, token, amount, proposer, created_ts);
}
// id is field 0 and approver field 1. Only integers count as positions: the text key "1" is an
// unknown name and is skipped.
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankApproved>) {
  return VESK_CODEC_RECORD(BankApproved, id, approver);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankExecuted>) {
  return VESK_CODEC_RECORD(BankExecuted, id, from, to, token, amount);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CitizenAttested>) {
  return VESK_CODEC_RECORD(CitizenAttested, authority, citizen);
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WelfareClaimed>) {
  return VESK_CODEC_RECORD(WelfareClaimed, citizen, amount);
}
// value_e6 accepts a leading minus because its member type is signed; the unsigned amounts of the
// other records refuse "-5".
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugePushed>) {
  return VESK_CODEC_RECORD(GaugePushed, authority, feed, value_e6, reading_date, attest_blake3);
}

// The event enum: internally tagged by "kind", no fallback (an unknown name fails).
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekEvent>) {
  // The place in the list is the number a MessagePack tag may use instead of the name: 1 for Send,
  // 22 for GaugePushed, and 23 is out of range. The list therefore has to follow the alternatives
  // of OrmekEventVariant. In the array form the tag is the first element and the fields come after
  // it.
  return vesk_codec::internal_enum<OrmekEvent>(
      "OrmekEvent", "kind",
      VESK_CODEC_VARIANTS(HonorConferred, Send, Receive, SwapExecuted, LpDeposited, LpWithdrawn, UsdsMinted,
                          UsdsRedeemed, ContractCall, ContractDeploy, MintReward, TokenDeployed, ValidatorJoined,
                          ValidatorLeft, ShieldedSend, MandateCreated, MandateClosed, BankProposed, BankApproved,
                          BankExecuted, CitizenAttested, WelfareClaimed, GaugePushed));
}

// Compares the number of variants and nothing more, so two exchanged entries have to be caught by
// reading both lists.
static_assert(vesk_codec::variant_count<OrmekEvent>() == kEventKindCount);
// Pins the field counts of six of the records. An added or dropped field changes the encoding, and
// with it the leaf hashes of events of that kind, so such a change should be deliberate.
static_assert(vesk_codec::field_count<HonorConferred>() == 5 && vesk_codec::field_count<SwapExecuted>() == 7 &&
              vesk_codec::field_count<BankProposed>() == 7 && vesk_codec::field_count<ShieldedSend>() == 6 &&
              vesk_codec::field_count<GaugePushed>() == 5 && vesk_codec::field_count<MintReward>() == 3);

}  // namespace ormek_events
