// Both mempool fronts refuse Shield: only the shielded bridge, which checks the note
// opening, brings deposits in.
#include <gtest/gtest.h>

#include "ormek_tx/mempool.hpp"
#include "samples.hpp"

namespace ormek_tx {
namespace {

using test::B;

TEST(MempoolShield, ShieldIsRefusedAndCounted) {
  Ed25519Wallet w = ed25519_keygen();
  std::vector<SignedTx> txs;
  txs.push_back(ed25519_sign_tx(Shield{w.wallet_id, 100, B(3), 1, std::nullopt}, w.seed, w.public_key));
  txs.push_back(ed25519_sign_tx(Send{w.wallet_id, B(2), 5, B(0), 1}, w.seed, w.public_key));
  Mempool m;
  IngestOutcome o = m.ingest(std::move(txs));
  IngestOutcome want;
  want.accepted = 1;
  want.shield_refused = 1;
  EXPECT_EQ(o, want);
  EXPECT_EQ(m.pending_len(), 1u);
  EXPECT_EQ(Mempool::shield_refusal().display(),
            "shielded tx rejected: deposits enter through the shielded bridge, which checks the note opening");
}

}  // namespace
}  // namespace ormek_tx
