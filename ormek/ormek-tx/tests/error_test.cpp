/*
 * Pins the wording of TxApplyError: each error value is built by its factory, and the strings from
 * display() and debug() are compared with literals in a table. A flag per kind, set as the table
 * is walked, makes the first test fail when a kind has no row. The other two tests cover what the
 * table leaves open: that equality looks at the kind, the scheme and the text, that a copy owns
 * its text, and that debug() escapes control characters.
 */
#include <gtest/gtest.h>

#include "ormek_tx/error.hpp"
#include "samples.hpp"

namespace ormek_tx {
namespace {

using K = TxApplyError::Kind;

// One expected pair of texts for an error value. The debug text doubles as the trace label, so it
// should tell the row apart from the others when a check fails.
struct Row {
  TxApplyError e;
  const char* display;
  const char* debug;
};

// Texts are compared in full, so a changed space, dash or field name fails the row. A new kind
// needs a row here as well as its own texts.
TEST(TxApplyError, DisplayAndDebugTexts) {
  // All 128 bits set, that is 2^128 - 1, or 340282366920938463463374607431768211455 in decimal.
  // The row using it shows that amounts are printed at full width and not cut to 64 bits.
  const u128 max = ~u128(0);
  // Rows may stand in any order and a kind may appear twice, as the balance error does, since
  // coverage is tracked by kind and not by position. The bytes \xE2\x80\x94 are the UTF-8 form of
  // a long dash; the space after them also ends the last hex escape, which would otherwise swallow
  // a following hex digit. For errors carrying text, display() gives it raw, while debug() puts it
  // in quotes and escapes quotes, backslashes and tabs.
  const Row rows[] = {
      {TxApplyError::of(K::UnknownKind),
       "unknown transaction kind \xE2\x80\x94 this node is older than the transaction (upgrade the node)", "UnknownKind"},
      {TxApplyError::insufficient_balance(5, 10), "insufficient balance: wallet has 5, needs 10",
       "InsufficientBalance { have: 5, need: 10 }"},
      {TxApplyError::insufficient_balance(max, 0),
       "insufficient balance: wallet has 340282366920938463463374607431768211455, needs 0",
       "InsufficientBalance { have: 340282366920938463463374607431768211455, need: 0 }"},
      {TxApplyError::of(K::SignerNotPayer), "signer != fee_payer: txs MUST be signed by their fee payer", "SignerNotPayer"},
      {TxApplyError::of(K::DuplicateBatch), "duplicate batch: already in the mempool", "DuplicateBatch"},
      {TxApplyError::mempool_full(100000), "mempool full: batch lane at capacity (100000) \xE2\x80\x94 resubmit later",
       "MempoolFull { cap: 100000 }"},
      {TxApplyError::sig_length_mismatch(SigScheme::Ed25519Hot, 64, 63),
       "sig length mismatch: scheme Ed25519Hot expected 64, got 63",
       "SigLengthMismatch { scheme: Ed25519Hot, expected: 64, got: 63 }"},
      {TxApplyError::slippage_exceeded(7, 3), "slippage exceeded: min_out 7, got 3",
       "SlippageExceeded { min_out: 7, actual: 3 }"},
      {TxApplyError::of(K::PoolNotFound), "pool not found", "PoolNotFound"},
      {TxApplyError::of(K::Overflow), "integer overflow in tx arithmetic", "Overflow"},
      {TxApplyError::of(K::PoolMismatch), "pool mismatch: tx pair/fee disagrees with pool state", "PoolMismatch"},
      {TxApplyError::of(K::InvalidSwapToken), "invalid swap token: in_token not in pool", "InvalidSwapToken"},
      {TxApplyError::insufficient_lp_shares(1, 2),
       "insufficient LP shares: wallet owns 1 in this pool, tried to burn 2", "InsufficientLpShares { have: 1, need: 2 }"},
      {TxApplyError::of(K::LpTokenCollision), "pool token collides with the pool's own LP share token id",
       "LpTokenCollision"},
      {TxApplyError::dex({"pool is empty", "EmptyPool"}), "dex error: pool is empty", "Dex(EmptyPool)"},
      {TxApplyError::usds({"oracle price is stale", "StalePrice { age: 9 }"}), "usds error: oracle price is stale",
       "Usds(StalePrice { age: 9 })"},
      {TxApplyError::pubkey_length_mismatch(SigScheme::HybridSqiEd25519, 0, 32),
       "pubkey length mismatch: scheme HybridSqiEd25519 expected 0, got 32",
       "PubKeyLengthMismatch { scheme: HybridSqiEd25519, expected: 0, got: 32 }"},
      {TxApplyError::of(K::WalletBindingMismatch), "wallet binding mismatch: from_pubkey != BLAKE3(pubkey)",
       "WalletBindingMismatch"},
      {TxApplyError::of(K::SignatureInvalid), "signature invalid: did not verify under the carried pubkey",
       "SignatureInvalid"},
      {TxApplyError::signature_malformed("bad \"sig\"\\\t"), "signature malformed: bad \"sig\"\\\t",
       "SignatureMalformed(\"bad \\\"sig\\\"\\\\\\t\")"},
      {TxApplyError::not_implemented("x"), "not implemented yet: x", "NotImplemented(\"x\")"},
      {TxApplyError::transparent_send_retired(7, 0),
       "transparent sends are retired as of height 0 (this tx at 7): ORMEK is privacy-only \xE2\x80\x94 use Shield then "
       "ShieldedSend, or Unshield to exit",
       "TransparentSendRetired { height: 7, activated_at: 0 }"},
      {TxApplyError::shielded_rejected("t"), "shielded tx rejected: t", "ShieldedRejected(\"t\")"},
      {TxApplyError::nation_not_active(1, 2), "nation feature not active: activates at height 2, tx at 1",
       "NationNotActive { height: 1, activates_at: 2 }"},
      {TxApplyError::usds_not_active(1, 2), "USDS not active: activates at height 2, tx at 1",
       "UsdsNotActive { height: 1, activates_at: 2 }"},
      {TxApplyError::token_send_not_active(1, 2), "token transfers not active: activates at height 2, tx at 1",
       "TokenSendNotActive { height: 1, activates_at: 2 }"},
      {TxApplyError::of(K::NotOracleAuthority),
       "oracle push refused: signer is neither the master wallet nor the delegated feeder", "NotOracleAuthority"},
      {TxApplyError::of(K::NotNationAuthority), "attest refused: signer is not the nation authority (master wallet)",
       "NotNationAuthority"},
      {TxApplyError::of(K::ZeroOraclePrice), "oracle price must be non-zero", "ZeroOraclePrice"},
      {TxApplyError::contract_refused("no"), "contract refused: no", "ContractRefused(\"no\")"},
      {TxApplyError::gauge_not_active(3, 4), "gauge feed not active: activates at height 4, tx at 3",
       "GaugeNotActive { height: 3, activates_at: 4 }"},
      {TxApplyError::of(K::UnknownGaugeFeed), "gauge push refused: unknown feed", "UnknownGaugeFeed"},
      {TxApplyError::implausible_gauge_date(0), "gauge push refused: implausible reading date 0",
       "ImplausibleGaugeDate(0)"},
      {TxApplyError::stale_gauge_reading(7, 9), "gauge push refused: reading 7 is older than the committed 9",
       "StaleGaugeReading { pushed: 7, committed: 9 }"},
      {TxApplyError::of(K::InvalidAttestation), "attest refused: cpr_hash must be non-zero", "InvalidAttestation"},
      {TxApplyError::of(K::NotCitizen), "welfare refused: wallet is not an attested citizen", "NotCitizen"},
      {TxApplyError::welfare_cooldown(1200), "welfare cooldown: next claim allowed at height 1200",
       "WelfareCooldown { next_height: 1200 }"},
      {TxApplyError::welfare_treasury_insufficient(3, 4), "welfare treasury underfunded: has 3, stipend is 4",
       "WelfareTreasuryInsufficient { have: 3, need: 4 }"},
  };
  // The empty braces set every flag to false. Indexing by kind relies on the values of Kind
  // running from 0 to kVariantCount - 1 without gaps: a gap would leave a flag that no row can
  // set.
  bool seen[TxApplyError::kVariantCount] = {};
  for (const Row& r : rows) {
    // The checks below are shared by all rows, so a failure's line number alone would not say
    // which row it came from; the trace adds the debug text to the report.
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.e.display(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
    // Reached even when a text above did not match, because EXPECT_EQ does not end the test. A
    // wrong text is therefore not reported a second time as an untested variant.
    seen[size_t(r.e.kind)] = true;
  }
  // Runs after all rows are done and names a missing kind by its numeric value, so several gaps
  // show up in one run.
  for (size_t i = 0; i < TxApplyError::kVariantCount; ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " untested";
}

TEST(TxApplyError, EqualityCoversFieldsAndCopiesTexts) {
  TxApplyError a = TxApplyError::signature_malformed("x");
  TxApplyError b = a;
  EXPECT_EQ(a, b);
  // Only the copy is changed: b becomes "xy" while a must stay "x". If the two shared one buffer,
  // they would still compare equal on the next line.
  b.text += "y";
  EXPECT_NE(a, b);
  // Both errors carry the numbers 1 and 2, so the kind alone has to make them unequal.
  EXPECT_NE(TxApplyError::insufficient_balance(1, 2), TxApplyError::insufficient_lp_shares(1, 2));
  // Kind and both lengths agree here; the scheme is the one difference, so equality has to include
  // it.
  EXPECT_NE(TxApplyError::sig_length_mismatch(SigScheme::Ed25519Hot, 64, 63),
            TxApplyError::sig_length_mismatch(SigScheme::SqiSign5, 64, 63));
}

TEST(TxApplyError, DebugEscapesControlCharacters) {
  // The length 7 is given because the text holds a NUL: built from the pointer alone, the string
  // would end after "a\nb\r", four characters in. Newline, carriage return and NUL come out in
  // their short forms, while 0x7f, which has none, is written as its code point in braces.
  EXPECT_EQ(TxApplyError::signature_malformed(std::string("a\nb\r\0c\x7f", 7)).debug(),
            "SignatureMalformed(\"a\\nb\\r\\0c\\u{7f}\")");
}

}  // namespace
}  // namespace ormek_tx
