/*
 * Checks signed envelopes from key generation through precheck and verify_signature, for the
 * Ed25519, SQIsign, hybrid and Dilithium schemes. The central table starts from one valid envelope
 * and damages one aspect at a time, repairing the fields that depend on it so that the intended
 * check is the one that fails. Wallet ids are BLAKE3 hashes of public keys, and signatures cover
 * the transaction id, so a changed key breaks the binding while a changed transaction breaks the
 * signature.
 */
#include <gtest/gtest.h>

#include "ormek_tx/signed_tx.hpp"
#include "samples.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_tx {
namespace {

using test::B;
using K = TxApplyError::Kind;

// A passing check has no error to read, so it is mapped to UnknownKind; comparing with an error of
// another kind then fails if the check passed.
TxApplyError err(const Check& c) { return c ? TxApplyError::of(K::UnknownKind) : c.error(); }

// Holds a key pair for the length of a test. sign does not fill in the payer, so callers put
// w.wallet_id into the transaction themselves.
struct Signer {
  Ed25519Wallet w = ed25519_keygen();
  SignedTx sign(OrmekTx tx) const { return ed25519_sign_tx(std::move(tx), w.seed, w.public_key); }
};

TEST(SignedTx, KeygenAndSignVerify) {
  Signer s;
  // The binding between wallet and key rests on this equation; the cases below recompute it
  // whenever they replace the key.
  EXPECT_EQ(s.w.wallet_id, vesk_blake3::hash(s.w.public_key));
  SignedTx stx = s.sign(Send{s.w.wallet_id, B(2), 5, B(0), 1});
  EXPECT_EQ(stx.nonce, 0u);
  EXPECT_EQ(stx.sig_scheme, SigScheme::Ed25519Hot);
  EXPECT_EQ(stx.sig.size(), 64u);
  EXPECT_EQ(stx.from_pubkey, s.w.wallet_id);
  EXPECT_TRUE(SignedTx::verify_signature(stx));

  // A public key that is not the seed's: the envelope is built but does not verify.
  Signer other;
  // Payer and public key both belong to `other`, so the binding holds and the failure comes from
  // the signature, made with the seed of `s`.
  SignedTx wrong = ed25519_sign_tx(Send{other.w.wallet_id, B(2), 5, B(0), 1}, s.w.seed, other.w.public_key);
  EXPECT_EQ(err(SignedTx::verify_signature(wrong)), TxApplyError::of(K::SignatureInvalid));
}

// The id is the hash of the encoded transaction alone, so replacing nonce, signature, key and
// scheme leaves it unchanged.
TEST(SignedTx, IdIgnoresEnvelope) {
  Signer s;
  SignedTx a = s.sign(Send{s.w.wallet_id, B(2), 5, B(0), 1});
  Hash32 id = OrmekTx::hash(a.tx);
  SignedTx b = a;
  b.nonce = 99;
  b.sig.assign(64, 7);
  b.pubkey.clear();
  b.sig_scheme = SigScheme::SqiSign5;
  EXPECT_EQ(OrmekTx::hash(b.tx), id);
  EXPECT_EQ(id, vesk_blake3::hash(OrmekTx::encode(a.tx)));
}

// Runs both checks on each envelope. The expectations show precheck catching an unknown kind, a
// wrong signature length and a signer who is not the payer, while key length, binding and the
// signature itself are left to verify_signature.
TEST(SignedTx, PrecheckAndVerifyTable) {
  Signer s;
  const Bytes32 me = s.w.wallet_id;
  const Bytes32 empty_id = vesk_blake3::hash(vesk_core::ByteSpan());

  SignedTx good = s.sign(Send{me, B(2), 5, B(0), 1});
  // Takes the envelope by value, so each variant changes its own copy and `good` stays valid for
  // the next one.
  auto with = [](SignedTx t, auto f) {
    f(t);
    return t;
  };
  struct Row {
    const char* name;
    SignedTx stx;
    std::optional<TxApplyError> precheck;  // nullopt: passes
    std::optional<TxApplyError> verify;
  };
  SignedTx unknown = with(good, [](SignedTx& t) { t.tx = Unknown{}; });
  SignedTx short_sig = with(good, [](SignedTx& t) { t.sig.resize(63); });
  SignedTx not_payer = s.sign(BankPropose{"p", me, B(2), B(3), 1, B(4), 0, 0});  // signed by `from`
  // Binding holds, signature too short: only the signature check notices.
  SignedTx shielded_short = with(s.sign(ShieldedSend{B(1), B(2), {}, {}, 0, {}, {}}),
                                 [](SignedTx& t) { t.sig.resize(63); });
  // An Unshield passes precheck with an unrelated from_pubkey; verify_signature then finds that
  // this is not the hash of the public key.
  SignedTx unshield_any_payer = with(s.sign(Unshield{B(7), 1, B(1), B(2), {}, {}, 0, {}}),
                                     [](SignedTx& t) { t.from_pubkey = test::B(9); });
  // The signature has the length that the hybrid scheme expects, but the 32-byte Ed25519 key is
  // still there where 0 bytes are expected.
  SignedTx hybrid_key = with(good, [](SignedTx& t) { t.sig_scheme = SigScheme::HybridSqiEd25519; t.sig.assign(529, 0); });
  // With no key bytes the length matches, and payer and from_pubkey are the hash of empty input,
  // so the binding holds and verification gets as far as the not-implemented answer.
  SignedTx hybrid_empty;
  hybrid_empty.tx = Send{empty_id, B(2), 5, B(0), 1};
  hybrid_empty.from_pubkey = empty_id;
  hybrid_empty.sig_scheme = SigScheme::HybridSqiEd25519;
  hybrid_empty.sig.assign(529, 0);
  // Key and signature get accepted lengths first, then from_pubkey and the payer are derived from
  // the new key. The order matters: hashing before the key is replaced would end in a binding
  // error.
  SignedTx dilithium = with(good, [](SignedTx& t) {
    t.sig_scheme = SigScheme::Dilithium5;
    t.sig.assign(4595, 0);
    t.pubkey.assign(2592, 1);
    t.from_pubkey = vesk_blake3::hash(t.pubkey);
    t.tx = Send{t.from_pubkey, test::B(2), 5, test::B(0), 1};
  });
  // One flipped key bit changes the key's hash while from_pubkey keeps the old one.
  SignedTx binding = with(good, [](SignedTx& t) { t.pubkey[0] ^= 1; });
  SignedTx bad_point = good;
  bad_point.pubkey.assign(32, 0xff);  // y >= p: no point
  // Rehashing the replaced key keeps the binding intact, so the unusable point is reported as an
  // invalid signature.
  bad_point.from_pubkey = vesk_blake3::hash(bad_point.pubkey);
  bad_point.tx = Send{bad_point.from_pubkey, B(2), 5, B(0), 1};
  SignedTx flipped = with(good, [](SignedTx& t) { t.sig[10] ^= 1; });
  // Amount 5 becomes 6, which changes the id that was signed; the payer stays the same, so
  // precheck still passes.
  SignedTx tampered_tx = with(good, [](SignedTx& t) { std::get<Send>(t.tx).amount = 6; });

  const Row rows[] = {
      {"good", good, std::nullopt, std::nullopt},
      {"unknown", unknown, TxApplyError::of(K::UnknownKind), TxApplyError::of(K::UnknownKind)},
      {"short sig", short_sig, TxApplyError::sig_length_mismatch(SigScheme::Ed25519Hot, 64, 63),
       TxApplyError::sig_length_mismatch(SigScheme::Ed25519Hot, 64, 63)},
      {"bank from", not_payer, TxApplyError::of(K::SignerNotPayer), TxApplyError::of(K::SignerNotPayer)},
      {"shielded short sig", shielded_short, std::nullopt, TxApplyError::of(K::SignatureInvalid)},
      {"unshield any payer", unshield_any_payer, std::nullopt, TxApplyError::of(K::WalletBindingMismatch)},
      {"hybrid with key", hybrid_key, std::nullopt,
       TxApplyError::pubkey_length_mismatch(SigScheme::HybridSqiEd25519, 0, 32)},
      {"hybrid empty key", hybrid_empty, std::nullopt, TxApplyError::not_implemented(std::string(kHybridTxPending))},
      {"dilithium", dilithium, std::nullopt, TxApplyError::not_implemented(std::string(kDilithiumTxPending))},
      {"binding", binding, std::nullopt, TxApplyError::of(K::WalletBindingMismatch)},
      {"bad point", bad_point, std::nullopt, TxApplyError::of(K::SignatureInvalid)},
      {"flipped sig", flipped, std::nullopt, TxApplyError::of(K::SignatureInvalid)},
      {"tampered tx", tampered_tx, std::nullopt, TxApplyError::of(K::SignatureInvalid)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Check p = SignedTx::precheck(r.stx);
    if (r.precheck) EXPECT_EQ(err(p), *r.precheck) << err(p).debug();
    else EXPECT_TRUE(p) << err(p).debug();
    Check v = SignedTx::verify_signature(r.stx);
    if (r.verify) EXPECT_EQ(err(v), *r.verify) << err(v).debug();
    else EXPECT_TRUE(v) << err(v).debug();
  }
}

TEST(SignedTx, HybridKeyLengthCheckedBeforeBinding) {
  // Payer and from_pubkey agree, key present: the length error names expected 0.
  Signer s;
  SignedTx t = s.sign(Send{s.w.wallet_id, B(2), 5, B(0), 1});
  t.sig_scheme = SigScheme::HybridSqiEd25519;
  t.sig.assign(529, 0);
  EXPECT_EQ(err(SignedTx::verify_signature(t)),
            TxApplyError::pubkey_length_mismatch(SigScheme::HybridSqiEd25519, 0, 32));
}

// Builds the envelope by hand and signs the transaction id with SQIsign directly, then compares
// verify_signature with what the library's own verifier says.
TEST(SignedTx, SqiSignEnvelopes) {
  vesk_sqisign::SqiKeyPair kp = vesk_sqisign::keygen();
  Bytes32 id = vesk_blake3::hash(kp.public_key);
  SignedTx t;
  t.tx = WelfareClaim{id, 1};
  t.from_pubkey = id;
  t.sig_scheme = SigScheme::SqiSign5;
  t.pubkey = kp.public_key;
  Hash32 msg = OrmekTx::hash(t.tx);
  auto sig = vesk_sqisign::sign(msg, kp.secret_key, kp.public_key);
  // Ends the test here on a signing failure, before the empty result is dereferenced below.
  ASSERT_TRUE(sig);
  t.sig = *sig;
  EXPECT_TRUE(SignedTx::verify_signature(t));

  // Whatever the verifier says about a damaged signature is passed on unchanged.
  SignedTx bad = t;
  bad.sig[100] ^= 0x40;
  auto r = vesk_sqisign::verify(msg, bad.sig, bad.pubkey);
  // Three outcomes are mapped: a verifier error becomes signature_malformed, a plain no becomes
  // SignatureInvalid, and a yes becomes UnknownKind, which is what err returns for a passing
  // check.
  TxApplyError want = !r ? TxApplyError::signature_malformed(r.error())
                         : (*r ? TxApplyError::of(K::UnknownKind) : TxApplyError::of(K::SignatureInvalid));
  EXPECT_EQ(err(SignedTx::verify_signature(bad)), want);

  // A well-formed signature over another message: plainly invalid.
  SignedTx other = t;
  // A fee of 2 instead of 1 gives another id, while the signature bytes still decode. The verifier
  // therefore returns a value, and that value is false.
  other.tx = WelfareClaim{id, 2};
  auto r2 = vesk_sqisign::verify(OrmekTx::hash(other.tx), other.sig, other.pubkey);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  EXPECT_EQ(err(SignedTx::verify_signature(other)), TxApplyError::of(K::SignatureInvalid));
}

}  // namespace
}  // namespace ormek_tx
