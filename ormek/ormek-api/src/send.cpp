#include "ormek_api/send.hpp"

namespace ormek_api::send {

ormek_tx::SignedTx to_signed(ormek_tx::OrmekTx tx) {
  ormek_tx::SignedTx out;
  if (const ormek_tx::Bytes32* payer = tx.payer()) out.from_pubkey = *payer;
  out.tx = std::move(tx);
  out.nonce = 0;
  out.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  out.sig.assign(64, 0);
  out.pubkey.clear();
  return out;
}

}  // namespace ormek_api::send
