// Neither backend admits a Shield: deposits enter through the shielded bridge only.
#include <gtest/gtest.h>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_tx/tx.hpp"

namespace ormek_narwhal_mempool {
namespace {

TEST(BackendShield, ShieldIsRefusedOnBothBackends) {
  for (bool sharded : {false, true}) {
    auto b = sharded ? MempoolBackend::braid_pool(ormek_braidpool::ShardedMempool(3, Hash32{}))
                     : MempoolBackend::plain();
    ormek_tx::Ed25519Wallet w = ormek_tx::ed25519_keygen();
    ormek_tx::Shield sh;
    sh.from = w.wallet_id;
    sh.amount = 100;
    ormek_tx::Send s;
    s.from = w.wallet_id;
    s.amount = 1;
    IngestOutcome o = b->ingest({ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(sh), w.seed, w.public_key),
                                 ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(s), w.seed, w.public_key)});
    EXPECT_EQ(o, (IngestOutcome{1, 1, 0, 0})) << sharded;
    EXPECT_EQ(b->len(), 1u);
  }
}

}  // namespace
}  // namespace ormek_narwhal_mempool
