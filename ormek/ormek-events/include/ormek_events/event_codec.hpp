// Wire shape of chain events for the codec kernel: one descriptor per variant and the
// internally tagged enum (tag "kind"). Include this header where events are encoded or
// decoded inside larger records; ormek_events/event.hpp stays light.
#pragma once

#include "ormek_events/event.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_codec/engine.hpp"

namespace ormek_events {

namespace wire {
using B32 = vesk_codec::Bytes<32>;
using B4 = vesk_codec::Bytes<4>;
using Amt = vesk_codec::AmountU128;
using SAmt = vesk_codec::AmountI128;
using vesk_codec::Text;
using vesk_codec::U16;
using vesk_codec::U32;
using vesk_codec::U64;
using vesk_codec::U8;
}  // namespace wire

// The honour order: internally tagged by "order", no fields.
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekOrder>) {
  return vesk_codec::internal_unit_enum<OrmekOrder>("OrmekOrder", "order", "Ridderkorset", "Elefantordenen");
}

#define ORMEK_EV_FIELD(T, m, C) vesk_codec::field<&T::m, C>(#m)

constexpr auto vesk_codec_describe(vesk_codec::Tag<HonorConferred>) {
  using T = HonorConferred;
  using namespace wire;
  return vesk_codec::record<T>("HonorConferred", ORMEK_EV_FIELD(T, order, vesk_codec::Nested),
                               ORMEK_EV_FIELD(T, rank, Text), ORMEK_EV_FIELD(T, recipient, B32),
                               ORMEK_EV_FIELD(T, citation, Text), ORMEK_EV_FIELD(T, conferred_by, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Send>) {
  using T = Send;
  using namespace wire;
  return vesk_codec::record<T>("Send", ORMEK_EV_FIELD(T, from, B32), ORMEK_EV_FIELD(T, to, B32),
                               ORMEK_EV_FIELD(T, amount, Amt), ORMEK_EV_FIELD(T, token, B32),
                               ORMEK_EV_FIELD(T, fee, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Receive>) {
  using T = Receive;
  using namespace wire;
  return vesk_codec::record<T>("Receive", ORMEK_EV_FIELD(T, from, B32), ORMEK_EV_FIELD(T, to, B32),
                               ORMEK_EV_FIELD(T, amount, Amt), ORMEK_EV_FIELD(T, token, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SwapExecuted>) {
  using T = SwapExecuted;
  using namespace wire;
  return vesk_codec::record<T>("SwapExecuted", ORMEK_EV_FIELD(T, pool, B32), ORMEK_EV_FIELD(T, in_token, B32),
                               ORMEK_EV_FIELD(T, in_amt, Amt), ORMEK_EV_FIELD(T, out_token, B32),
                               ORMEK_EV_FIELD(T, out_amt, Amt), ORMEK_EV_FIELD(T, slippage_bps, U16),
                               ORMEK_EV_FIELD(T, fee_paid, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpDeposited>) {
  using T = LpDeposited;
  using namespace wire;
  return vesk_codec::record<T>("LpDeposited", ORMEK_EV_FIELD(T, pool, B32), ORMEK_EV_FIELD(T, amt_a, Amt),
                               ORMEK_EV_FIELD(T, amt_b, Amt), ORMEK_EV_FIELD(T, shares_received, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<LpWithdrawn>) {
  using T = LpWithdrawn;
  using namespace wire;
  return vesk_codec::record<T>("LpWithdrawn", ORMEK_EV_FIELD(T, pool, B32), ORMEK_EV_FIELD(T, shares_burned, Amt),
                               ORMEK_EV_FIELD(T, amt_a, Amt), ORMEK_EV_FIELD(T, amt_b, Amt),
                               ORMEK_EV_FIELD(T, fees_realized, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsMinted>) {
  using T = UsdsMinted;
  using namespace wire;
  return vesk_codec::record<T>("UsdsMinted", ORMEK_EV_FIELD(T, wallet, B32), ORMEK_EV_FIELD(T, ormek_locked, Amt),
                               ORMEK_EV_FIELD(T, usds_minted, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<UsdsRedeemed>) {
  using T = UsdsRedeemed;
  using namespace wire;
  return vesk_codec::record<T>("UsdsRedeemed", ORMEK_EV_FIELD(T, wallet, B32), ORMEK_EV_FIELD(T, usds_burned, Amt),
                               ORMEK_EV_FIELD(T, ormek_released, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractCall>) {
  using T = ContractCall;
  using namespace wire;
  return vesk_codec::record<T>("ContractCall", ORMEK_EV_FIELD(T, contract, B32), ORMEK_EV_FIELD(T, method, B4),
                               ORMEK_EV_FIELD(T, gas_used, U64), ORMEK_EV_FIELD(T, result_hash, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ContractDeploy>) {
  using T = ContractDeploy;
  using namespace wire;
  return vesk_codec::record<T>("ContractDeploy", ORMEK_EV_FIELD(T, creator, B32), ORMEK_EV_FIELD(T, contract_id, B32),
                               ORMEK_EV_FIELD(T, bytecode_hash, B32), ORMEK_EV_FIELD(T, gas_used, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MintReward>) {
  using T = MintReward;
  using namespace wire;
  return vesk_codec::record<T>("MintReward", ORMEK_EV_FIELD(T, miner, B32), ORMEK_EV_FIELD(T, height, U64),
                               ORMEK_EV_FIELD(T, amount, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<TokenDeployed>) {
  using T = TokenDeployed;
  using namespace wire;
  return vesk_codec::record<T>("TokenDeployed", ORMEK_EV_FIELD(T, creator, B32), ORMEK_EV_FIELD(T, ticker, Text),
                               ORMEK_EV_FIELD(T, decimals, U8), ORMEK_EV_FIELD(T, initial_supply, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorJoined>) {
  using T = ValidatorJoined;
  using namespace wire;
  return vesk_codec::record<T>("ValidatorJoined", ORMEK_EV_FIELD(T, validator, B32), ORMEK_EV_FIELD(T, stake, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ValidatorLeft>) {
  using T = ValidatorLeft;
  using namespace wire;
  return vesk_codec::record<T>("ValidatorLeft", ORMEK_EV_FIELD(T, validator, B32),
                               ORMEK_EV_FIELD(T, refunded_stake, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSend>) {
  using T = ShieldedSend;
  using namespace wire;
  return vesk_codec::record<T>("ShieldedSend", ORMEK_EV_FIELD(T, token_hint, B32), ORMEK_EV_FIELD(T, fee, Amt),
                               ORMEK_EV_FIELD(T, n_inputs, U32), ORMEK_EV_FIELD(T, n_outputs, U32),
                               ORMEK_EV_FIELD(T, proof_digest, B32), ORMEK_EV_FIELD(T, pool_root_at_proof, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateCreated>) {
  using T = MandateCreated;
  using namespace wire;
  return vesk_codec::record<T>("MandateCreated", ORMEK_EV_FIELD(T, id, Text), ORMEK_EV_FIELD(T, agent, B32),
                               ORMEK_EV_FIELD(T, max_amount, Amt), ORMEK_EV_FIELD(T, purpose, Text),
                               ORMEK_EV_FIELD(T, created_ts, U64), ORMEK_EV_FIELD(T, expires_ts, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<MandateClosed>) {
  using T = MandateClosed;
  using namespace wire;
  return vesk_codec::record<T>("MandateClosed", ORMEK_EV_FIELD(T, id, Text), ORMEK_EV_FIELD(T, agent, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankProposed>) {
  using T = BankProposed;
  using namespace wire;
  return vesk_codec::record<T>("BankProposed", ORMEK_EV_FIELD(T, id, Text), ORMEK_EV_FIELD(T, from, B32),
                               ORMEK_EV_FIELD(T, to, B32), ORMEK_EV_FIELD(T, token, B32),
                               ORMEK_EV_FIELD(T, amount, Amt), ORMEK_EV_FIELD(T, proposer, B32),
                               ORMEK_EV_FIELD(T, created_ts, U64));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankApproved>) {
  using T = BankApproved;
  using namespace wire;
  return vesk_codec::record<T>("BankApproved", ORMEK_EV_FIELD(T, id, Text), ORMEK_EV_FIELD(T, approver, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<BankExecuted>) {
  using T = BankExecuted;
  using namespace wire;
  return vesk_codec::record<T>("BankExecuted", ORMEK_EV_FIELD(T, id, Text), ORMEK_EV_FIELD(T, from, B32),
                               ORMEK_EV_FIELD(T, to, B32), ORMEK_EV_FIELD(T, token, B32),
                               ORMEK_EV_FIELD(T, amount, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CitizenAttested>) {
  using T = CitizenAttested;
  using namespace wire;
  return vesk_codec::record<T>("CitizenAttested", ORMEK_EV_FIELD(T, authority, B32), ORMEK_EV_FIELD(T, citizen, B32));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<WelfareClaimed>) {
  using T = WelfareClaimed;
  using namespace wire;
  return vesk_codec::record<T>("WelfareClaimed", ORMEK_EV_FIELD(T, citizen, B32), ORMEK_EV_FIELD(T, amount, Amt));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<GaugePushed>) {
  using T = GaugePushed;
  using namespace wire;
  return vesk_codec::record<T>("GaugePushed", ORMEK_EV_FIELD(T, authority, B32), ORMEK_EV_FIELD(T, feed, B32),
                               ORMEK_EV_FIELD(T, value_e6, SAmt), ORMEK_EV_FIELD(T, reading_date, U32),
                               ORMEK_EV_FIELD(T, attest_blake3, B32));
}

#undef ORMEK_EV_FIELD

// The event enum: internally tagged by "kind", no fallback (an unknown name fails).
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekEvent>) {
  using vesk_codec::variant;
  return vesk_codec::internal_enum<OrmekEvent>(
      "OrmekEvent", "kind", variant<HonorConferred>("HonorConferred"), variant<Send>("Send"),
      variant<Receive>("Receive"), variant<SwapExecuted>("SwapExecuted"), variant<LpDeposited>("LpDeposited"),
      variant<LpWithdrawn>("LpWithdrawn"), variant<UsdsMinted>("UsdsMinted"), variant<UsdsRedeemed>("UsdsRedeemed"),
      variant<ContractCall>("ContractCall"), variant<ContractDeploy>("ContractDeploy"),
      variant<MintReward>("MintReward"), variant<TokenDeployed>("TokenDeployed"),
      variant<ValidatorJoined>("ValidatorJoined"), variant<ValidatorLeft>("ValidatorLeft"),
      variant<ShieldedSend>("ShieldedSend"), variant<MandateCreated>("MandateCreated"),
      variant<MandateClosed>("MandateClosed"), variant<BankProposed>("BankProposed"),
      variant<BankApproved>("BankApproved"), variant<BankExecuted>("BankExecuted"),
      variant<CitizenAttested>("CitizenAttested"), variant<WelfareClaimed>("WelfareClaimed"),
      variant<GaugePushed>("GaugePushed"));
}

static_assert(vesk_codec::variant_count<OrmekEvent>() == kEventKindCount);
static_assert(vesk_codec::field_count<HonorConferred>() == 5 && vesk_codec::field_count<SwapExecuted>() == 7 &&
              vesk_codec::field_count<BankProposed>() == 7 && vesk_codec::field_count<ShieldedSend>() == 6 &&
              vesk_codec::field_count<GaugePushed>() == 5 && vesk_codec::field_count<MintReward>() == 3);

}  // namespace ormek_events
