// commit_signed_tx: replay check, registry write first, then the transaction, committed
// all or nothing; and the error texts of the exchange and stablecoin carried unchanged.
#include <string>

#include "ormek_apply/apply.hpp"
#include "src_overlay.hpp"

namespace ormek_apply {

namespace {
// Turns a signed transaction into one state transition and reports either the new state roots or a
// CommitTxError. apply_tx_at plans the mutations, and commit_state_transition writes them together
// with the replay record. A refusal is wrapped according to the step it came from, and by_commit
// tells readers of the error which of its two members to use.
std::string dec(u128 v) { return ormek_dex::to_decimal(v); }
}  // namespace

// The meaning of e.a and e.b depends on the kind: for SlippageExceeded they are the minimum and
// the actual output, for InsufficientShares the shares held and those requested.
TxApplyError dex_error(const ormek_dex::DexError& e) {
  using K = ormek_dex::DexError::Kind;
  std::string debug;
  switch (e.kind) {
    case K::ZeroAmount: debug = "ZeroAmount"; break;
    case K::EmptyPool: debug = "EmptyPool"; break;
    case K::MathOverflow: debug = "MathOverflow"; break;
    case K::SlippageExceeded: debug = "SlippageExceeded { min_out: " + dec(e.a) + ", actual: " + dec(e.b) + " }"; break;
    case K::ReserveFloorViolated:
      debug = "ReserveFloorViolated { would_be: " + dec(e.a) + ", floor: " + dec(e.b) + " }";
      break;
    case K::KInvariantViolated: debug = "KInvariantViolated"; break;
    case K::FeeTooHigh: debug = "FeeTooHigh { fee_bps: " + dec(e.a) + ", max_bps: " + dec(e.b) + " }"; break;
    case K::InsufficientShares: debug = "InsufficientShares { have: " + dec(e.a) + ", requested: " + dec(e.b) + " }"; break;
    case K::RatioMismatch: debug = "RatioMismatch"; break;
  }
  return TxApplyError::dex(ormek_tx::CarriedError{ormek_dex::display(e), debug});
}

TxApplyError usds_error(const ormek_usds::UsdsError& e) {
  return TxApplyError::usds(ormek_tx::CarriedError{e.message(), e.debug()});
}

std::string CommitTxError::message() const { return by_commit ? commit.message() : tx.display(); }

// A replay is reported through the commit side, so by_commit is tested before the variant is
// looked at.
bool CommitTxError::already_applied() const {
  return by_commit && std::holds_alternative<ormek_state::ce::AlreadyApplied>(commit);
}

namespace {
vesk_core::Err<CommitTxError> refused_by_commit(ormek_state::CommitError e) {
  CommitTxError out;
  out.by_commit = true;
  out.commit = std::move(e);
  return vesk_core::Err(std::move(out));
}
// Leaves by_commit at its default, so message() takes its text from tx.
vesk_core::Err<CommitTxError> refused_tx(TxApplyError e) {
  CommitTxError out;
  out.tx = std::move(e);
  return vesk_core::Err(std::move(out));
}
}  // namespace

vesk_core::Result<ormek_state::StateRoots, CommitTxError> commit_signed_tx(OrmekState& state,
                                                                          const ormek_tx::SignedTx& stx,
                                                                          uint64_t height,
                                                                          std::optional<Hash32> request_key) {
  // Without a request key the hash covers stx.tx alone, so changing the fee gives a new key, while
  // the same transaction in another envelope does not.
  const Hash32 key = request_key ? *request_key : ormek_tx::OrmekTx::hash(stx.tx);
  // Tested before applying, so a repeat is reported as AlreadyApplied even when the first run
  // spent the balance it needs.
  if (ormek_state::is_applied(state, key))
    return refused_by_commit(ormek_state::CommitError{ormek_state::ce::AlreadyApplied{key}});
  auto applied = apply_tx_at(state, stx, height);
  if (!applied.ok()) return refused_tx(std::move(applied).error());
  ormek_state::StateTransition t;
  t.at_height = height;
  // One extra place for the registry entry: a native send to oneself plans three mutations (one
  // balance, two event hashes), so four are committed.
  t.mutations.reserve(1 + applied->mutations.size());
  t.mutations.push_back(
      ormek_state::SetContractSlot{ormek_state::APPLIED_REGISTRY, key, ormek_state::applied_registry_value(height)});
  for (auto& m : applied->mutations) t.mutations.push_back(std::move(m));
  auto roots = ormek_state::commit_state_transition(state, t, height);
  if (!roots.ok()) return refused_by_commit(std::move(roots).error());
  return *roots;
}

}  // namespace ormek_apply
