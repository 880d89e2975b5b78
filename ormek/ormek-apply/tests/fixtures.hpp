// Helpers for the application tests: envelopes that pass the precheck, and a ledger to
// commit into.
#pragma once

#include "ormek_apply/apply.hpp"
#include "ormek_oracle/oracle.hpp"

namespace ormek_apply::test {

using ormek_oracle::filled;
using ormek_state::NATIVE;

// An envelope whose signer is the payer and whose signature has the scheme's length (the
// precheck looks at nothing else).
inline ormek_tx::SignedTx envelope(ormek_tx::OrmekTx tx) {
  ormek_tx::SignedTx s;
  s.tx = std::move(tx);
  s.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  s.sig.assign(ormek_tx::sig_len(s.sig_scheme), 0);
  if (const auto* p = s.tx.payer()) s.from_pubkey = *p;
  return s;
}

// Applies mutations as the commit would for the kinds the tests use.
inline void put(OrmekState& s, const std::vector<StateMutation>& ms) {
  for (const auto& m : ms) {
    if (auto* b = std::get_if<ormek_state::SetBalance>(&m)) s.set_balance(b->wallet, b->token, b->amount);
    if (auto* c = std::get_if<ormek_state::SetContractSlot>(&m)) s.set_contract_slot(c->contract, c->slot, c->value);
    if (auto* p = std::get_if<ormek_state::SetPool>(&m)) s.set_pool(p->pool, p->state);
  }
}

inline std::string outcome(const ApplyOutcome& r) { return r.ok() ? std::string("ok") : r.error().display(); }

}  // namespace ormek_apply::test
