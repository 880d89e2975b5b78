/*
 * Checks signed transactions and makes Ed25519 wallets and envelopes. A check goes from cheap to
 * costly: envelope shape and payer, then key length and the key's hash against the sender, and
 * last the signature of the chosen scheme. What is signed is the transaction's id, not the
 * envelope around it. The sender field holds the BLAKE3 hash of the public key, which is why the
 * key travels along.
 */
#include "ormek_tx/signed_tx.hpp"

#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/random.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "ed25519_verdict.hpp"

namespace ormek_tx {

namespace ed = vesk_sqisign::ed25519;

Hash32 wallet_id(vesk_core::ByteSpan public_key) noexcept { return vesk_blake3::hash(public_key); }

Check SignedTx::precheck(const SignedTx& stx) {
  TxKind k = stx.tx.kind();
  // These two kinds name no payer, so they leave before the signature length and payer
  // comparisons.
  if (k == TxKind::ShieldedSend || k == TxKind::Unshield) return {};
  if (k == TxKind::Unknown) return vesk_core::Err(TxApplyError::of(TxApplyError::Kind::UnknownKind));
  size_t want = sig_len(stx.sig_scheme);
  if (stx.sig.size() != want)
    return vesk_core::Err(TxApplyError::sig_length_mismatch(stx.sig_scheme, want, stx.sig.size()));
  const Bytes32* payer = stx.tx.payer();
  if (payer == nullptr || *payer != stx.from_pubkey)
    return vesk_core::Err(TxApplyError::of(TxApplyError::Kind::SignerNotPayer));
  return {};
}

// A key the strict check (libsodium's verdict) takes decodes to a point on the curve, and
// what that check takes the plain check takes too: only what it refuses needs the separate
// decoding (a field inversion's worth of work) and the plain check's own answer.
bool ed25519_verdict(const ed::PublicKey& pk, vesk_core::ByteSpan message, const ed::Signature& sig) noexcept {
  if (ed::verify_strict(pk, message, sig)) return true;
  return ed::is_valid_point(pk) && ed::verify_plain(pk, message, sig);
}

namespace {

// Steps 2 onwards of verify_signature: the envelope already passed precheck.
Check verify_after_precheck(const SignedTx& stx, const Hash32& id) {
  using K = TxApplyError::Kind;
  size_t want = pubkey_len(stx.sig_scheme);
  if (stx.pubkey.size() != want)
    return vesk_core::Err(TxApplyError::pubkey_length_mismatch(stx.sig_scheme, want, stx.pubkey.size()));
  // Ties the supplied key to the sender; without it any key's valid signature would pass for this
  // wallet.
  if (wallet_id(stx.pubkey) != stx.from_pubkey) return vesk_core::Err(TxApplyError::of(K::WalletBindingMismatch));
  switch (stx.sig_scheme) {
    // The pending schemes are reported after the key length and binding tests, so an envelope
    // failing those gets that error instead.
    case SigScheme::Dilithium5:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kDilithiumTxPending)));
    case SigScheme::HybridSqiEd25519:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kHybridTxPending)));
    case SigScheme::Ed25519Hot: {
      // The copy below reads 64 bytes whatever the vector holds.
      if (stx.sig.size() != 64) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      ed::PublicKey pk;
      std::memcpy(pk.data(), stx.pubkey.data(), 32);
      ed::Signature sig;
      std::memcpy(sig.data(), stx.sig.data(), 64);
      if (!ed25519_verdict(pk, id, sig)) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
    case SigScheme::SqiSign5: {
      auto r = vesk_sqisign::verify(id, stx.sig, stx.pubkey);
      // Two separate failures: an error means the signature could not be processed, a false result
      // that it does not match.
      if (!r) return vesk_core::Err(TxApplyError::signature_malformed(std::move(r).error()));
      if (!*r) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
  }
  // Reached when the scheme value is none of the cases above; it is refused.
  return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
}

}  // namespace

Check SignedTx::verify_signature(const SignedTx& stx) {
  if (Check c = precheck(stx); !c) return c;
  return verify_after_precheck(stx, OrmekTx::hash(stx.tx));
}

// For callers that already computed the id. It must be the hash of this same transaction: it is
// not recomputed, and the signature is tested against whatever is passed.
Check verify_signature_with_id(const SignedTx& stx, const Hash32& id) {
  if (Check c = SignedTx::precheck(stx); !c) return c;
  return verify_after_precheck(stx, id);
}

// The local seed is wiped once copied, but the returned wallet still carries it, and guarding that
// copy falls to the caller.
Ed25519Wallet ed25519_keygen() {
  Ed25519Wallet w;
  ed::Seed seed;
  vesk_core::os_random(seed);
  {
    ed::KeyPair kp = ed::keypair_from_seed(seed);  // wipes its seed copy when destroyed
    w.seed = seed;
    w.public_key = kp.public_key;
  }
  vesk_core::secure_wipe(seed);
  w.wallet_id = wallet_id(w.public_key);
  return w;
}

SignedTx ed25519_sign_tx(OrmekTx tx, const Bytes32& seed, const Bytes32& public_key) {
  // Hashed before the transaction is moved into the envelope further down.
  Hash32 id = OrmekTx::hash(tx);
  ed::Signature sig;
  {
    ed::KeyPair kp = ed::keypair_from_seed(seed);
    sig = ed::sign(kp, id);
  }
  SignedTx stx;
  stx.tx = std::move(tx);
  // Taken from the key passed in, while the signature comes from the seed; the two must belong
  // together or the envelope fails verification.
  stx.from_pubkey = wallet_id(public_key);
  stx.nonce = 0;
  stx.sig_scheme = SigScheme::Ed25519Hot;
  stx.sig.assign(sig.begin(), sig.end());
  stx.pubkey.assign(public_key.begin(), public_key.end());
  return stx;
}

}  // namespace ormek_tx
