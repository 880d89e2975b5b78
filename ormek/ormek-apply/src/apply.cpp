// apply_tx_inner: dispatch over the 25 kinds. Every balance read goes through the
// transaction's own overlay, so a later step sees what an earlier one set and each
// SetBalance carries the balance as it stands after the transaction's earlier writes.
#include "ormek_apply/apply.hpp"

#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_usds/usds.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "src_overlay.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_apply {

namespace {

namespace ev = ormek_events;
namespace tx = ormek_tx;
namespace ms = ormek_state;
namespace talus = ormek_vm::contracts::talus_cover;
using E = TxApplyError;
using K = TxApplyError::Kind;
using ms::NATIVE;

// Contract id whose slots are keyed by citizen wallet. A slot holds the attested cpr_hash, and a
// zero slot reads as "not a citizen", which is why CitizenAttest refuses a zero hash.
inline constexpr Hash32 CITIZEN_REGISTRY = ormek_oracle::filled(0x0B);
// One slot per citizen with the encoded height of the last accepted claim. A slot that decodes to
// 0 means the citizen has not claimed yet.
inline constexpr Hash32 WELFARE_CLAIMS = ormek_oracle::filled(0x77);
// The wallet charged for each stipend's collateral. WelfareClaim bars it from claiming, so payer
// and claimant are always different wallets.
inline constexpr Hash32 WELFARE_TREASURY = ormek_oracle::filled(0x57);

// The cover contract's token moves only through the contract's own calls: they settle
// each holder's reflection before its balance changes. A ledger transfer would hand a
// wallet a balance its reflection mark never saw, which its next Settle pays out of
// every other holder's share.
bool contract_only_token(const Hash32& token) { return token == talus::TALUS_TOKEN_ID; }
// Shared by Send, LpDeposit and BankExecute, so the same rule gives the same refusal in all three.
vesk_core::Err<TxApplyError> contract_only_refusal() {
  return vesk_core::Err(E::contract_refused("TALUS moves only through its contract's calls"));
}

// Visitor for one transaction. Pools, contract slots and the shielded pool are read straight from
// `s`, balances through `t`. An overload checks, stages its changes in `t` and ends with
// t.finish(). `s` is const, so an early error return needs no rollback: what was staged is simply
// dropped. std::visit needs an overload for each alternative of the variant, so a new kind does
// not compile until it has one here.
struct Kinds {
  const OrmekState& s;
  std::optional<uint64_t> height;
  Tx t;

  // An unknown height becomes 0 for the planners and oracle writes that record one. WelfareClaim
  // cannot accept that substitute and tests `height` itself.
  uint64_t h() const { return height.value_or(0); }

  // ---------------------------------------------------------------- value and exchange
  ApplyOutcome operator()(const tx::Send& x) {
    if (contract_only_token(x.token)) return contract_only_refusal();
    VESK_TRY_VOID(t.require(x.from, NATIVE, x.fee));
    // Reached only when no height was given: apply_with refuses a native send at a known height
    // before dispatch.
    if (x.token == NATIVE) {
      // Amount and fee leave the same balance, so they are tested as one sum: amount 100 with fee
      // 3 needs 103. The checked add matters because a wrapped sum would be small and pass the
      // balance test.
      const u128 total = VESK_TRY(checked_add(x.amount, x.fee));
      VESK_TRY_VOID(t.require(x.from, NATIVE, total));
      if (x.from != x.to) {
        t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - total);
        VESK_TRY_VOID(t.credit(x.to, NATIVE, x.amount));
      } else {
        // Paying oneself costs the fee alone, although the full total still had to be held.
        t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - x.fee);
      }
    } else {
      VESK_TRY_VOID(t.require(x.from, x.token, x.amount));
      // The token is not the native coin in this branch, so fee and amount come off two separate
      // balances and need no combined check.
      t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - x.fee);
      if (x.from != x.to) {
        t.set(x.from, x.token, t.bal(x.from, x.token) - x.amount);
        VESK_TRY_VOID(t.credit(x.to, x.token, x.amount));
      }
    }
    t.emit(ev::Send{x.from, x.to, x.amount, x.token, x.fee});
    t.emit(ev::Receive{x.from, x.to, x.amount, x.token});
    return t.finish();
  }

  // The exchange works out the trade first from a copy of the pool. The input and network fee are
  // then debited, the output is split between trader and master wallet, and the new pool state is
  // staged last. The protocol share comes out of the output, not out of the pool's reserves.
  ApplyOutcome operator()(const tx::Swap& x) {
    const PoolState* found = s.pool(x.pool);
    if (!found) return vesk_core::Err(E::of(K::PoolNotFound));
    const PoolState pool = *found;
    // With one token on both sides the input token could not tell the direction of the trade.
    if (pool.token_a == pool.token_b) return vesk_core::Err(E::of(K::PoolMismatch));
    VESK_TRY_VOID(t.require(x.from, NATIVE, x.fee));
    if (x.in_token != pool.token_a && x.in_token != pool.token_b) return vesk_core::Err(E::of(K::InvalidSwapToken));
    // The check above leaves two possibilities, so an input that is not token_a must be token_b.
    const bool b_to_a = x.in_token != pool.token_a;
    const Hash32 out_token = b_to_a ? pool.token_a : pool.token_b;
    auto r = ormek_dex::swap(dex_of(pool), b_to_a, x.in_amt, x.min_out);
    if (!r.ok()) return vesk_core::Err(dex_error(r.error()));
    if (x.in_token != NATIVE) {
      VESK_TRY_VOID(t.require(x.from, x.in_token, x.in_amt));
      t.set(x.from, x.in_token, t.bal(x.from, x.in_token) - x.in_amt);
      t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - x.fee);
    } else {
      // Native input and the fee share one balance: 1,000 in with fee 5 needs 1,005. The fee check
      // further up covers the fee alone.
      const u128 total = VESK_TRY(checked_add(x.in_amt, x.fee));
      VESK_TRY_VOID(t.require(x.from, NATIVE, total));
      t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - total);
    }
    const u128 out = r->out;
    u128 protocol_fee = 0;
    // Without a master wallet there is nobody to receive the protocol fee, so the trader gets the
    // whole output.
    if (out != 0 && s.master_wallet) {
      u128 p = 0;
      if (__builtin_mul_overflow(out, SWAP_PROTOCOL_FEE_BPS, &p)) return vesk_core::Err(E::of(K::Overflow));
      // Rounds down in the trader's favour. An output of 1,000,000 gives 30,000,000 / 10,000 =
      // 3,000 to the master wallet and 997,000 to the trader; an output of 333 gives 9,990 /
      // 10,000 = 0, and the trader keeps it all.
      protocol_fee = p / 10'000;
    }
    const u128 trader = out - protocol_fee;
    VESK_TRY_VOID(t.credit(x.from, out_token, trader));
    // If the master wallet is itself the trader, both credits land on one balance. Going through
    // the overlay lets the second build on the first instead of overwriting it.
    if (s.master_wallet && protocol_fee != 0) VESK_TRY_VOID(t.credit(*s.master_wallet, out_token, protocol_fee));
    const PoolState after = VESK_TRY(pool_state_from_dex(pool, r->pool));
    t.muts.push_back(ms::SetPool{x.pool, after});
    // The event reports what the trader received after the protocol fee, not the exchange's gross
    // output.
    t.emit(ev::SwapExecuted{x.pool, x.in_token, x.in_amt, out_token, trader, 0, x.fee});
    return t.finish();
  }

  // Adds to an existing pool or opens a new one. New balances are worked out in local variables
  // and staged together at the end, so that a native leg and the fee are taken from one running
  // figure.
  ApplyOutcome operator()(const tx::LpDeposit& x) {
    // A pool of one token against itself has no price; its deposits and withdrawals
    // would count one balance twice.
    if (x.token_a == x.token_b) return vesk_core::Err(E::of(K::PoolMismatch));
    // A pool pays its tokens out by plain balance writes on swaps and withdrawals, which would
    // bypass the contract just as a transfer does.
    if (contract_only_token(x.token_a) || contract_only_token(x.token_b)) return contract_only_refusal();
    PoolState base;
    ormek_dex::DexPool start;
    if (const PoolState* p = s.pool(x.pool)) {
      // The order of the pair counts: a deposit naming the pool's two tokens the other way round
      // is refused, as is one quoting a different fee.
      if (p->token_a != x.token_a || p->token_b != x.token_b || p->fee_bps != x.fee_bps)
        return vesk_core::Err(E::of(K::PoolMismatch));
      base = *p;
      start = dex_of(base);
    } else {
      // A new pool takes the id its pair and fee derive: no pair can squat another's id.
      if (x.pool != ms::derive_pool_id(x.token_a, x.token_b, x.fee_bps)) return vesk_core::Err(E::of(K::PoolMismatch));
      // Only the pair has to be set on the new record. Reserves, shares and fee rate are filled in
      // from the exchange's result by pool_state_from_dex.
      base.token_a = x.token_a;
      base.token_b = x.token_b;
      start.fee_bps = x.fee_bps;
    }
    auto r = ormek_dex::add_liquidity(start, x.amt_a, x.amt_b, x.fee_bps);
    if (!r.ok()) return vesk_core::Err(dex_error(r.error()));
    VESK_TRY_VOID(t.require(x.from, NATIVE, x.fee));
    // Cannot underflow, because the fee was required on the line before. From here `native` is the
    // running balance: holding 1,000 with fee 10 and a native leg of 300 ends at 690.
    u128 native = t.bal(x.from, NATIVE) - x.fee;
    u128 bal_a = 0, bal_b = 0;
    // The two tokens differ, so at most one leg is native. For that leg bal_a or bal_b stays 0 and
    // must not be written, hence the matching tests before the t.set calls below.
    if (x.token_a == NATIVE) {
      if (native < x.amt_a) return vesk_core::Err(E::insufficient_balance(native, x.amt_a));
      native -= x.amt_a;
    } else {
      bal_a = t.bal(x.from, x.token_a);
      if (bal_a < x.amt_a) return vesk_core::Err(E::insufficient_balance(bal_a, x.amt_a));
      bal_a -= x.amt_a;
    }
    if (x.token_b == NATIVE) {
      if (native < x.amt_b) return vesk_core::Err(E::insufficient_balance(native, x.amt_b));
      native -= x.amt_b;
    } else {
      bal_b = t.bal(x.from, x.token_b);
      if (bal_b < x.amt_b) return vesk_core::Err(E::insufficient_balance(bal_b, x.amt_b));
      bal_b -= x.amt_b;
    }
    const PoolState after = VESK_TRY(pool_state_from_dex(base, r->pool));
    const Hash32 lp = lp_token_id(x.pool);
    // lp_bal is computed from the balance before the deposit is debited. If the share token were
    // one of the pair, the later write of lp_bal would replace the debited balance and undo the
    // debit.
    if (lp == x.token_a || lp == x.token_b) return vesk_core::Err(E::of(K::LpTokenCollision));
    const u128 lp_bal = VESK_TRY(checked_add(t.bal(x.from, lp), r->shares));
    t.set(x.from, NATIVE, native);
    if (x.token_a != NATIVE) t.set(x.from, x.token_a, bal_a);
    if (x.token_b != NATIVE) t.set(x.from, x.token_b, bal_b);
    t.set(x.from, lp, lp_bal);
    t.muts.push_back(ms::SetPool{x.pool, after});
    t.emit(ev::LpDeposited{x.pool, x.amt_a, x.amt_b, r->shares});
    return t.finish();
  }

  // Burns shares for a part of both reserves. Like LpDeposit it computes every new balance before
  // staging any, so a native payout and the fee end up in a single native balance.
  ApplyOutcome operator()(const tx::LpWithdraw& x) {
    const PoolState* found = s.pool(x.pool);
    if (!found) return vesk_core::Err(E::of(K::PoolNotFound));
    const PoolState pool = *found;
    if (pool.token_a == pool.token_b) return vesk_core::Err(E::of(K::PoolMismatch));
    // The fee must be held before the payout: a wallet with 5 native and a fee of 10 is refused
    // even if the withdrawal would return 100 native.
    VESK_TRY_VOID(t.require(x.from, NATIVE, x.fee));
    const Hash32 lp = lp_token_id(x.pool);
    // `held` is read before the payouts are staged, so a share token equal to a pool token would
    // lose its payout when held - shares is written last.
    if (lp == pool.token_a || lp == pool.token_b) return vesk_core::Err(E::of(K::LpTokenCollision));
    const u128 held = t.bal(x.from, lp);
    if (held < x.shares) return vesk_core::Err(E::insufficient_lp_shares(held, x.shares));
    auto r = ormek_dex::remove_liquidity(dex_of(pool), x.shares);
    if (!r.ok()) return vesk_core::Err(dex_error(r.error()));
    const PoolState after = VESK_TRY(pool_state_from_dex(pool, r->pool));
    u128 native = t.bal(x.from, NATIVE) - x.fee;
    u128 bal_a = 0, bal_b = 0;
    if (pool.token_a == NATIVE) {
      // Adds to the balance already reduced by the fee. The checked add turns an overflowing
      // payout into an error instead of a wrapped balance.
      native = VESK_TRY(checked_add(native, r->out_a));
    } else {
      bal_a = VESK_TRY(checked_add(t.bal(x.from, pool.token_a), r->out_a));
    }
    if (pool.token_b == NATIVE) {
      native = VESK_TRY(checked_add(native, r->out_b));
    } else {
      bal_b = VESK_TRY(checked_add(t.bal(x.from, pool.token_b), r->out_b));
    }
    t.set(x.from, NATIVE, native);
    if (pool.token_a != NATIVE) t.set(x.from, pool.token_a, bal_a);
    if (pool.token_b != NATIVE) t.set(x.from, pool.token_b, bal_b);
    t.set(x.from, lp, held - x.shares);
    t.muts.push_back(ms::SetPool{x.pool, after});
    t.emit(ev::LpWithdrawn{x.pool, x.shares, r->out_a, r->out_b, 0});
    return t.finish();
  }

  // ---------------------------------------------------------------- shielded
  ApplyOutcome operator()(const tx::RegisterShieldedAddress& x) {
    VESK_TRY_VOID(t.pay_fee(x.wallet, x.fee));
    std::optional<std::vector<uint8_t>> sqi;
    // A missing key stays nullopt, so the mutation can tell "no key given" from an empty one.
    if (x.pk_sqi) sqi = std::vector<uint8_t>(x.pk_sqi->begin(), x.pk_sqi->end());
    t.muts.push_back(ms::RegisterShieldedAddress{x.wallet, x.pk_shield, x.pk_encrypt, std::move(sqi)});
    return t.finish();
  }

  ApplyOutcome operator()(const tx::Shield& x) {
    // The sender must hold amount plus fee although only the fee is debited here. With amount 100
    // and fee 2, a balance of 102 is required and staged as 100, and the commit takes the
    // remaining 100. Debiting the amount here too would take it twice.
    const u128 total = VESK_TRY(checked_add(x.amount, x.fee));
    VESK_TRY_VOID(t.require(x.from, NATIVE, total));
    // The commit debits the shielded amount itself; the fee is debited here, before it.
    if (x.fee != 0) t.set(x.from, NATIVE, t.bal(x.from, NATIVE) - x.fee);
    // Has to follow the fee's SetBalance. That write carries an absolute balance, so applied
    // afterwards it would overwrite the debit this mutation makes.
    t.muts.push_back(ms::Shield{x.from, x.amount, x.cm, x.note_ciphertext});
    return t.finish();
  }

  // The epoch whose spent set a nullifier is tested against, or the V1Closed refusal.
  vesk_core::Result<std::optional<uint32_t>, E> spend_epoch(const Hash32& anchor) const {
    const auto& pool = s.shielded;
    // An anchor from the V1 generation is refused outright, before any nullifier is looked up.
    if (pool.generation_of_anchor(anchor) == ms::PoolGeneration::V1)
      return vesk_core::Err(E::shielded_rejected(ms::ShieldedError{ms::se::V1Closed{}}.message()));
    return pool.epoch_of_anchor(anchor);
  }
  // An anchor that belongs to an epoch is tested against that epoch's spent set. One without an
  // epoch uses the lookup that takes no epoch.
  bool spent(const std::optional<uint32_t>& epoch, const Hash32& n) const {
    return epoch ? s.shielded.is_spent_in_epoch(*epoch, n) : s.shielded.is_spent(n);
  }

  ApplyOutcome operator()(const tx::ShieldedSend& x) {
    // The first nullifier and the extras are tested as one list. A repeat inside the transaction
    // has to be caught here, since the spent set does not change between the lookups below and
    // would pass both copies.
    std::vector<Hash32> inputs{x.nullifier};
    inputs.insert(inputs.end(), x.extra_nullifiers.begin(), x.extra_nullifiers.end());
    if (ms::first_repeated(inputs)) return vesk_core::Err(E::shielded_rejected("two inputs name the same nullifier"));
    const auto epoch = VESK_TRY(spend_epoch(x.anchor));
    for (const Hash32& n : inputs)
      if (spent(epoch, n)) return vesk_core::Err(E::shielded_rejected("nullifier already spent"));
    // Ciphertexts are all or nothing: two outputs may come with none or with two, but not with
    // one.
    if (!x.note_ciphertexts.empty() && x.note_ciphertexts.size() != x.cm_outs.size())
      return vesk_core::Err(E::shielded_rejected("note_ciphertexts length must be 0 or match cm_outs"));
    // No wallet balance is staged: the fee travels inside the mutation along with the proof bytes,
    // which are copied here and not checked.
    t.muts.push_back(ms::ShieldedSpend{x.anchor, x.nullifier, x.extra_nullifiers, x.cm_outs, x.fee,
                                       std::vector<uint8_t>(x.proof.begin(), x.proof.end()), x.note_ciphertexts});
    t.emit(ev::ShieldedSend{Hash32{}, x.fee, uint32_t(inputs.size()), uint32_t(x.cm_outs.size()),
                            vesk_blake3::hash(x.proof), x.anchor});
    return t.finish();
  }

  // Takes a single nullifier, so no repeat test is needed. No balance is credited here and no
  // event is emitted; recipient and amount go to the commit in the mutation.
  ApplyOutcome operator()(const tx::Unshield& x) {
    const auto epoch = VESK_TRY(spend_epoch(x.anchor));
    if (spent(epoch, x.nullifier)) return vesk_core::Err(E::shielded_rejected("nullifier already spent"));
    // `to` passes unchanged: the commit binds it to the proof.
    t.muts.push_back(ms::Unshield{x.to, x.amount, x.anchor, x.nullifier, x.cm_outs,
                                  std::vector<uint8_t>(x.proof.begin(), x.proof.end()), x.note_ciphertexts});
    return t.finish();
  }

  // ---------------------------------------------------------------- stablecoin
  ApplyOutcome operator()(const tx::UsdsMint& x) {
    VESK_TRY_VOID(t.pay_fee(x.from, x.fee));
    // Taken after the fee is paid, so the planner works from what is left: with 100 native and a
    // fee of 5 it sees 95. Planning on `s` would let the mint spend the fee again, and the balance
    // it writes would erase the fee's debit.
    const OrmekState view = t.view(s);
    auto plan = ormek_usds::plan_mint(view, x.from, x.ormek_amount, h());
    if (!plan.ok()) return vesk_core::Err(usds_error(plan.error()));
    t.absorb(plan->mutations);
    t.emit(ev::UsdsMinted{x.from, x.ormek_amount, plan->usds_credited});
    return t.finish();
  }

  ApplyOutcome operator()(const tx::UsdsRedeem& x) {
    VESK_TRY_VOID(t.pay_fee(x.from, x.fee));
    // As in UsdsMint, the plan starts from the balance after the fee, so the native balance it
    // credits keeps the fee's debit.
    const OrmekState view = t.view(s);
    auto plan = ormek_usds::plan_redeem(view, x.from, x.usds_amount, h());
    if (!plan.ok()) return vesk_core::Err(usds_error(plan.error()));
    t.absorb(plan->mutations);
    t.emit(ev::UsdsRedeemed{x.from, x.usds_amount, plan->native_credited});
    return t.finish();
  }

  // ---------------------------------------------------------------- contracts
  ApplyOutcome operator()(const tx::ContractCall& x) {
    if (x.contract != talus::TALUS_CONTRACT_ID) {
      // No built-in contract answers: the call is an announcement, but it pays its fee.
      VESK_TRY_VOID(t.pay_fee(x.from, x.fee));
      t.emit(ev::ContractCall{x.contract, x.method, 0, Hash32{}});
      return t.finish();
    }
    auto call = talus::TalusCall::decode(x.calldata);
    if (!call.ok()) return vesk_core::Err(E::contract_refused(call.error().message()));
    // The contract runs before the fee is charged, so its own refusal is reported ahead of a fee
    // the caller cannot pay.
    auto out = talus::apply(s, x.from, x.method, *call, h());
    if (!out.ok()) return vesk_core::Err(E::contract_refused(out.error().message()));
    VESK_TRY_VOID(t.pay_fee(x.from, x.fee));
    // Gas is the number of mutations the contract returned, taken before they are merged. A call
    // that returns four reports 4, and the fee's debit is not counted.
    const uint64_t gas = out->mutations.size();
    t.absorb(out->mutations);
    t.emit(ev::ContractCall{x.contract, x.method, gas, out->result_digest});
    return t.finish();
  }

  // The contract id is the BLAKE3 hash of deployer then bytecode, so the same wallet deploying the
  // same code gets the same id again. The bytecode is not stored: the event, with its hash, is the
  // whole effect.
  ApplyOutcome operator()(const tx::ContractDeploy& x) {
    vesk_blake3::Hasher id;
    id.update(x.from);
    id.update(x.bytecode);
    t.emit(ev::ContractDeploy{x.from, id.finalize(), vesk_blake3::hash(x.bytecode), 0});
    return t.finish();
  }

  // ---------------------------------------------------------------- announcements
  ApplyOutcome operator()(const tx::TokenDeploy& x) {
    // The kinds in this group that only emit an event change no balance, slot or pool. The initial
    // supply, for example, is reported but credited to no wallet.
    t.emit(ev::TokenDeployed{x.creator, x.ticker, x.decimals, x.initial_supply});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::ValidatorJoin& x) {
    t.emit(ev::ValidatorJoined{x.validator, x.stake});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::ValidatorLeave& x) {
    t.emit(ev::ValidatorLeft{x.validator, 0});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::MandateCreate& x) {
    t.emit(ev::MandateCreated{x.id, x.agent, x.max_amount, x.purpose, x.created_ts, x.expires_ts});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::MandateClose& x) {
    t.emit(ev::MandateClosed{x.id, x.agent});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::BankPropose& x) {
    t.emit(ev::BankProposed{x.id, x.from, x.to, x.token, x.amount, x.proposer, x.created_ts});
    return t.finish();
  }
  ApplyOutcome operator()(const tx::BankApprove& x) {
    t.emit(ev::BankApproved{x.id, x.approver});
    return t.finish();
  }

  // Unlike BankPropose and BankApprove, this one moves funds. `id` only labels the event; no
  // ledger record is looked up by it.
  ApplyOutcome operator()(const tx::BankExecute& x) {
    // The signer moves its own funds only.
    if (x.executor != x.from) return vesk_core::Err(E::of(K::SignerNotPayer));
    if (contract_only_token(x.token)) return contract_only_refusal();
    // Required even when a wallet pays itself, so an execution for more than the wallet holds is
    // refused although nothing would move.
    VESK_TRY_VOID(t.require(x.from, x.token, x.amount));
    if (x.from != x.to) {
      t.set(x.from, x.token, t.bal(x.from, x.token) - x.amount);
      VESK_TRY_VOID(t.credit(x.to, x.token, x.amount));
    }
    t.emit(ev::BankExecuted{x.id, x.from, x.to, x.token, x.amount});
    return t.finish();
  }

  // ---------------------------------------------------------------- nation and oracle
  ApplyOutcome operator()(const tx::CitizenAttest& x) {
    // Without a master wallet nobody can attest.
    if (!s.master_wallet || *s.master_wallet != x.authority) return vesk_core::Err(E::of(K::NotNationAuthority));
    // A zero hash would store a slot that WelfareClaim reads as unregistered, leaving an
    // attestation event with no effect behind it.
    if (x.cpr_hash == Hash32{}) return vesk_core::Err(E::of(K::InvalidAttestation));
    VESK_TRY_VOID(t.pay_fee(x.authority, x.fee));
    t.muts.push_back(ms::SetContractSlot{CITIZEN_REGISTRY, x.citizen, x.cpr_hash});
    t.emit(ev::CitizenAttested{x.authority, x.citizen});
    return t.finish();
  }

  // Checks run from cheapest to costliest: registration, height, cooldown, fee cap. Then the
  // claimant pays the fee, the stipend is planned from the treasury, and the claim height is
  // staged with the plan's mutations, so a commit records both or neither.
  ApplyOutcome operator()(const tx::WelfareClaim& x) {
    if (x.citizen == WELFARE_TREASURY || s.contract_slot(CITIZEN_REGISTRY, x.citizen) == Hash32{})
      return vesk_core::Err(E::of(K::NotCitizen));
    // Height 0 would record a claim that reads back as never made.
    if (!height || *height == 0) return vesk_core::Err(E::welfare_cooldown(1));
    const uint64_t last = ormek_bank::welfare::decode_claim_height(s.contract_slot(WELFARE_CLAIMS, x.citizen));
    if (last != 0) {
      const uint64_t next = ormek_bank::welfare::next_claim_height(last);
      if (*height < next) return vesk_core::Err(E::welfare_cooldown(next));
    }
    // The cap is reported through the balance error, with the cap standing in as the amount held
    // and the fee as the amount needed.
    if (x.fee > WELFARE_MAX_FEE) return vesk_core::Err(E::insufficient_balance(WELFARE_MAX_FEE, x.fee));
    // The claimant pays its own fee; the treasury pays the stipend's collateral only.
    VESK_TRY_VOID(t.pay_fee(x.citizen, x.fee));
    // Planning on the view keeps the claimant's fee debit in any balance the plan writes.
    const OrmekState view = t.view(s);
    auto plan = ormek_usds::plan_welfare_mint(view, WELFARE_TREASURY, x.citizen, WELFARE_STIPEND, 0, *height);
    if (!plan.ok()) {
      // An underfunded treasury gets an error of its own with both amounts, so the claimant can
      // tell it from a shortage in its own wallet.
      if (plan.error().kind == ormek_usds::UsdsError::Kind::WelfarePayerUnderfunded)
        return vesk_core::Err(E::welfare_treasury_insufficient(plan.error().have, plan.error().need));
      return vesk_core::Err(usds_error(plan.error()));
    }
    t.absorb(plan->mutations);
    t.muts.push_back(ms::SetContractSlot{WELFARE_CLAIMS, x.citizen, ormek_bank::welfare::encode_claim_height(*height)});
    t.emit(ev::WelfareClaimed{x.citizen, plan->usds_amount});
    return t.finish();
  }

  // Two wallets may push prices and gauges: the master wallet and the current feeder. The feeder
  // is read from the ledger on each call, so a new delegation takes effect as soon as it is
  // committed. With neither set, every push is refused.
  bool oracle_authority(const Hash32& w) const {
    if (s.master_wallet && *s.master_wallet == w) return true;
    const auto feeder = ormek_oracle::read_feeder(s);
    return feeder && *feeder == w;
  }

  ApplyOutcome operator()(const tx::OraclePush& x) {
    if (!oracle_authority(x.authority)) return vesk_core::Err(E::of(K::NotOracleAuthority));
    if (x.price_usd_e8 == 0) return vesk_core::Err(E::of(K::ZeroOraclePrice));
    VESK_TRY_VOID(t.pay_fee(x.authority, x.fee));
    t.absorb(ormek_oracle::price_mutations(x.price_usd_e8, h()));
    return t.finish();
  }

  ApplyOutcome operator()(const tx::OracleDelegate& x) {
    if (!s.master_wallet || *s.master_wallet != x.authority) return vesk_core::Err(E::of(K::NotNationAuthority));
    // The authority is known to be the master wallet by now, and it may already push, so naming
    // itself as feeder is refused.
    if (x.feeder == x.authority) return vesk_core::Err(E::of(K::NotOracleAuthority));
    VESK_TRY_VOID(t.pay_fee(x.authority, x.fee));
    // There is one feeder slot, so naming a new feeder also ends the previous one's rights.
    t.muts.push_back(ms::SetContractSlot{ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::FEEDER_SLOT, x.feeder});
    return t.finish();
  }

  ApplyOutcome operator()(const tx::GaugePush& x) {
    if (!oracle_authority(x.authority)) return vesk_core::Err(E::of(K::NotOracleAuthority));
    if (!ormek_oracle::feed_name(x.feed)) return vesk_core::Err(E::of(K::UnknownGaugeFeed));
    if (!ormek_oracle::plausible_reading_date(x.reading_date))
      return vesk_core::Err(E::implausible_gauge_date(x.reading_date));
    const auto stored = ormek_oracle::read_gauge(s, x.feed);
    // An equal date passes, so a reading can be replaced on the same day. With 20240105 stored,
    // 20240105 is accepted and 20240104 is refused as stale.
    if (stored && stored->reading_date > x.reading_date)
      return vesk_core::Err(E::stale_gauge_reading(x.reading_date, stored->reading_date));
    VESK_TRY_VOID(t.pay_fee(x.authority, x.fee));
    // Numbers a feed's readings from 1: a stored nonce of 7 gives 8. At UINT32_MAX it stays there
    // instead of wrapping to 0.
    const uint32_t seq = !stored ? 1 : stored->nonce == UINT32_MAX ? UINT32_MAX : stored->nonce + 1;
    t.absorb(ormek_oracle::gauge_mutations(x.feed, x.value_e6, x.reading_date, h(), seq, x.attest_blake3));
    t.emit(ev::GaugePushed{x.authority, x.feed, x.value_e6, x.reading_date, x.attest_blake3});
    return t.finish();
  }

  // Keeps the visitor complete and turns an unrecognised kind into an error value.
  ApplyOutcome operator()(const tx::Unknown&) { return vesk_core::Err(E::of(K::UnknownKind)); }
};

}  // namespace

// The prefix keeps this hash apart from other hashes of a pool id. Holders' shares are stored
// under the result, so changing the string or the order of the updates would cut existing shares
// off from their pools.
Hash32 lp_token_id(const Hash32& pool_id) {
  vesk_blake3::Hasher h;
  h.update(std::string_view("ormek-tx/lp-share/v1"));
  h.update(pool_id);
  return h.finalize();
}

// Adds the exchange's two fee counters to the ledger pool's single total: 100 accrued with 3 and 0
// gives 103. The counters in `p` must therefore cover this operation alone, or earlier fees would
// be counted twice.
vesk_core::Result<PoolState, TxApplyError> pool_state_from_dex(const PoolState& base, const ormek_dex::DexPool& p) {
  u128 sum = 0, accrued = 0;
  if (__builtin_add_overflow(p.accrued_fees_a, p.accrued_fees_b, &sum) ||
      __builtin_add_overflow(base.accrued_fees, sum, &accrued))
    return vesk_core::Err(E::of(K::Overflow));
  // Starts from `base` so that fields the exchange does not carry, such as the token pair,
  // survive.
  PoolState out = base;
  out.reserve_a = p.reserve_a;
  out.reserve_b = p.reserve_b;
  out.lp_shares = p.lp_shares;
  out.fee_bps = p.fee_bps;
  out.accrued_fees = accrued;
  return out;
}

namespace {

// The common path behind all the apply_* entry points: precheck, the native-send rule, then
// dispatch. `hash_leaves` chooses whether event leaves are hashed now or left for
// hash_event_leaves. `storage`, when given, lends its vectors and is left moved-from.
ApplyOutcome apply_with(const OrmekState& state, const ormek_tx::SignedTx& stx, std::optional<uint64_t> height,
                        bool hash_leaves, ApplyResult* storage = nullptr) {
  if (auto c = ormek_tx::SignedTx::precheck(stx); !c.ok()) return vesk_core::Err(c.error());
  // Only a known height triggers this refusal. Through apply_tx, which has none, a native send
  // still reaches Send's native branch.
  if (height) {
    if (const auto* send = stx.tx.as<ormek_tx::Send>(); send && send->token == NATIVE)
      return vesk_core::Err(E::transparent_send_retired(*height, 0));
  }
  if (storage) {
    Kinds k{state, height, Tx(state, hash_leaves, std::move(storage->mutations), std::move(storage->events))};
    return std::visit(k, stx.tx.as_variant());
  }
  Kinds k{state, height, Tx(state, hash_leaves)};
  return std::visit(k, stx.tx.as_variant());
}

}  // namespace

ApplyOutcome apply_tx_inner(const OrmekState& state, const ormek_tx::SignedTx& stx, std::optional<uint64_t> height) {
  return apply_with(state, stx, height, true);
}

ApplyOutcome apply_tx_leaves_unhashed(const OrmekState& state, const ormek_tx::SignedTx& stx, uint64_t height) {
  return apply_with(state, stx, height, false);
}

vesk_core::Result<void, TxApplyError> apply_tx_leaves_unhashed_into(const OrmekState& state,
                                                                    const ormek_tx::SignedTx& stx, uint64_t height,
                                                                    ApplyResult& into) {
  auto r = apply_with(state, stx, height, false, &into);
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  // Hands the vectors taken from `into` back with the result, so their capacity serves the next
  // transaction. On an error they are not returned.
  into = std::move(*r);
  return {};
}

void hash_event_leaves(ApplyResult& r) {
  // Relies on the event leaves being the tail of the list: with five mutations and two events it
  // fills indices 3 and 4. Nothing may be appended to either vector before this runs. Running it
  // again writes the same hashes.
  const size_t first = r.mutations.size() - r.events.size();
  for (size_t i = 0; i < r.events.size(); ++i)
    r.mutations[first + i] = ormek_state::PushEventHash{ormek_events::OrmekEvent::leaf_hash(r.events[i])};
}

// Entries of `out` past the returned count must be ignored. A listed balance may go unread when
// the transfer is refused early, which costs a caller precision but not correctness. Must be kept
// in step with Send.
size_t balance_reads(const ormek_tx::SignedTx& stx, std::array<ormek_state::PairKey, 3>& out) {
  // Kinds::operator()(const tx::Send&) reads through the overlay (Tx::bal) and nothing
  // else; the precheck and the retired native send read no ledger.
  const auto* x = stx.tx.as<ormek_tx::Send>();
  if (!x) return 0;
  // The fee is tested against the sender's native balance whatever the token, so this key is
  // always listed.
  out[0] = {x->from, NATIVE};
  if (x->token == NATIVE) {
    out[1] = {x->to, NATIVE};
    // Paying oneself makes both keys the same entry, so one is reported even though out[1] has
    // been written.
    return x->from == x->to ? 1 : 2;
  }
  out[1] = {x->from, x->token};
  if (x->from == x->to) return 2;
  out[2] = {x->to, x->token};
  return 3;
}

ApplyOutcome apply_tx_at(const OrmekState& state, const ormek_tx::SignedTx& stx, uint64_t height) {
  return apply_tx_inner(state, stx, height);
}

// With no height, native sends are allowed, welfare claims are refused, and price, gauge and
// stablecoin plans are given height 0.
ApplyOutcome apply_tx(const OrmekState& state, const ormek_tx::SignedTx& stx) {
  return apply_tx_inner(state, stx, std::nullopt);
}

}  // namespace ormek_apply
