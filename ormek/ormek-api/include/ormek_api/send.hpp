// The wrapper every operation queue of the API uses to hand an already checked
// transaction to the block producer.
#pragma once

#include "ormek_tx/signed_tx.hpp"

namespace ormek_api::send {

// The record a block carries for a transaction whose wallet signature the API checked
// at submission: from_pubkey = the transaction's acting wallet (its payer; 32 zero bytes
// for ShieldedSend, Unshield and Unknown), nonce 0, scheme Ed25519Hot, a signature of 64
// zero bytes and an empty public key. These prove nothing; the transaction rules rely on
// from_pubkey naming the payer. Never fails.
ormek_tx::SignedTx to_signed(ormek_tx::OrmekTx tx);

}  // namespace ormek_api::send
