// SignedTx: the envelope in which a transaction travels, with its cheap checks and the
// full signature check, and the Ed25519 helpers that make wallet keys and signed
// transactions. All functions are pure (ed25519_keygen reads the OS random source) and
// thread-safe.
#pragma once

#include <cstdint>

#include "ormek_tx/error.hpp"
#include "ormek_tx/sig_scheme.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_core/result.hpp"

namespace ormek_tx {

using Check = vesk_core::Result<void, TxApplyError>;

// Fixed texts of the schemes whose verification this version refuses.
inline constexpr std::string_view kDilithiumTxPending = "Dilithium5 verify pending vesk-zk dilithium integration";
inline constexpr std::string_view kHybridTxPending =
    "HybridSqiEd25519 tx verification not yet wired (block-header scheme only)";

struct SignedTx {
  OrmekTx tx;
  Bytes32 from_pubkey{};  // the signer's wallet id: BLAKE3(pubkey) and the payer
  uint64_t nonce = 0;     // covered neither by the id nor by the signature
  SigScheme sig_scheme = SigScheme::SqiSign5;
  Bytes sig;
  Bytes pubkey;

  bool operator==(const SignedTx&) const = default;

  // Cheap envelope checks, first failure returned: shielded kinds pass at once; Unknown
  // gives UnknownKind; a signature length other than the scheme's gives
  // SigLengthMismatch; a payer other than from_pubkey gives SignerNotPayer.
  static Check precheck(const SignedTx& stx);
  // precheck, then the public-key length, the wallet binding and the signature over the
  // transaction id, by scheme.
  static Check verify_signature(const SignedTx& stx);
};

// verify_signature with the transaction id already computed (the parallel checker and
// the mempool compute each id once).
Check verify_signature_with_id(const SignedTx& stx, const Hash32& id);

struct Ed25519Wallet {
  Bytes32 seed{};  // secret; wiped when the value is destroyed
  Bytes32 public_key{};
  Bytes32 wallet_id{};
  Ed25519Wallet() = default;
  Ed25519Wallet(const Ed25519Wallet&) = default;
  Ed25519Wallet& operator=(const Ed25519Wallet&) = default;
  ~Ed25519Wallet() { vesk_core::secure_wipe(seed); }
};

// A fresh wallet key from the OS random source: (seed, public key, BLAKE3(public key)).
Ed25519Wallet ed25519_keygen();
// Signs OrmekTx::hash(tx) with the seed; the envelope carries `public_key` as given (a key
// not belonging to the seed yields an envelope that fails with SignatureInvalid).
SignedTx ed25519_sign_tx(OrmekTx tx, const Bytes32& seed, const Bytes32& public_key);

// The wallet id of a public key: BLAKE3 of its bytes.
Hash32 wallet_id(vesk_core::ByteSpan public_key) noexcept;

}  // namespace ormek_tx
