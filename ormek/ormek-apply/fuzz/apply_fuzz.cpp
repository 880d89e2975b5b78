// libFuzzer target: apply_tx_inner on transactions decoded from arbitrary JSON, against a
// small funded ledger with pools, a price and a bootstrapped cover contract. Every
// refusal must be a value; an accepted transaction must commit or be refused by the
// commit, never crash.
#include <cstdint>

#include "ormek_apply/apply.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_tx/tx_json.hpp"

using namespace ormek_apply;

namespace {
OrmekState make_ledger() {
  OrmekState s;
  const Hash32 master = ormek_oracle::filled(0xAA);
  s.master_wallet = master;
  for (uint8_t b : {0x01, 0x02, 0xAA}) {
    const Hash32 w = ormek_oracle::filled(b);
    s.set_balance(w, ormek_state::NATIVE, 1'000'000'000'000ULL);
    s.set_balance(w, ormek_oracle::filled(0x11), 1'000'000'000ULL);
  }
  for (const auto& m : ormek_oracle::price_mutations(200'000'000, 1)) {
    const auto& c = std::get<ormek_state::SetContractSlot>(m);
    s.set_contract_slot(c.contract, c.slot, c.value);
  }
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const OrmekState ledger = make_ledger();
  auto tx = ormek_tx::tx_json::parse_tx({data, size});
  if (!tx.ok()) return 0;
  ormek_tx::SignedTx stx;
  stx.tx = std::move(*tx);
  stx.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  stx.sig.assign(ormek_tx::sig_len(stx.sig_scheme), 0);
  if (const auto* p = stx.tx.payer()) stx.from_pubkey = *p;
  for (std::optional<uint64_t> h : {std::optional<uint64_t>{}, std::optional<uint64_t>{2}}) {
    auto r = apply_tx_inner(ledger, stx, h);
    if (!r.ok()) {
      (void)r.error().display();
      continue;
    }
    OrmekState copy = ledger;
    (void)commit_signed_tx(copy, stx, 2);
  }
  return 0;
}
