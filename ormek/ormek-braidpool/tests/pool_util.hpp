// Signed transactions for pool tests: Ed25519 wallets and Send transactions whose
// amount makes each one unique.
#pragma once

#include <vector>

#include "ormek_braidpool/worker.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx.hpp"

namespace ormek_braidpool::test {

inline ormek_tx::SignedTx send(const ormek_tx::Ed25519Wallet& w, uint64_t amount) {
  ormek_tx::Send s;
  s.from = w.wallet_id;
  s.to.fill(0x22);
  s.amount = amount;
  s.fee = 1;
  return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(s), w.seed, w.public_key);
}

inline ormek_tx::SignedTx bad_send(const ormek_tx::Ed25519Wallet& w, uint64_t amount) {
  ormek_tx::SignedTx t = send(w, amount);
  t.sig[0] ^= 1;
  return t;
}

inline Hash32 id_of(const ormek_tx::SignedTx& t) { return ormek_tx::OrmekTx::hash(t.tx); }

// A wallet whose transactions land on worker `want` of `pool`.
inline ormek_tx::Ed25519Wallet wallet_on(const ShardedMempool& pool, size_t want) {
  for (;;) {
    ormek_tx::Ed25519Wallet w = ormek_tx::ed25519_keygen();
    if (pool.shard_of(w.wallet_id) == want) return w;
  }
}

}  // namespace ormek_braidpool::test
