#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ormek_tx/batch.hpp"
#include "samples.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_tx {
namespace {

using test::B;
using K = TxApplyError::Kind;
namespace ed = vesk_sqisign::ed25519;

TxApplyError err(const Check& c) { return c ? TxApplyError::of(K::UnknownKind) : c.error(); }

TEST(BatchRoot, KnownAnswers) {
  EXPECT_EQ(batch_root({}), vesk_blake3::hash(Bytes(8, 0)));
  OrmekTx op = WelfareClaim{B(1), 5};
  Bytes one = {1, 0, 0, 0, 0, 0, 0, 0};
  Hash32 id = OrmekTx::hash(op);
  one.insert(one.end(), id.begin(), id.end());
  EXPECT_EQ(batch_root({op}), vesk_blake3::hash(one));

  Bytes msg(std::begin(kBatchAuthLabel), std::end(kBatchAuthLabel));
  ASSERT_EQ(msg.size(), 19u);
  Bytes32 author = B(7);
  msg.insert(msg.end(), author.begin(), author.end());
  Bytes nonce = {0x2a, 0, 0, 0, 0, 0, 0, 1};
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  Hash32 root = batch_root({op});
  msg.insert(msg.end(), root.begin(), root.end());
  EXPECT_EQ(batch_auth_message(author, 0x010000000000002aULL, {op}), vesk_blake3::hash(msg));
}

TEST(BatchAuthMessage, CoversNonceAndOrder) {
  std::vector<OrmekTx> ops = {WelfareClaim{B(1), 5}, WelfareClaim{B(1), 6}};
  std::vector<OrmekTx> swapped = {ops[1], ops[0]};
  Hash32 m = batch_auth_message(B(1), 1, ops);
  EXPECT_NE(m, batch_auth_message(B(1), 2, ops));
  EXPECT_NE(m, batch_auth_message(B(1), 1, swapped));
  EXPECT_NE(m, batch_auth_message(B(2), 1, ops));
}

struct Author {
  Ed25519Wallet w = ed25519_keygen();
  AuthorizedBatch batch(std::vector<OrmekTx> ops, uint64_t nonce = 1) const {
    AuthorizedBatch b;
    b.author = w.wallet_id;
    b.nonce = nonce;
    b.pubkey.assign(w.public_key.begin(), w.public_key.end());
    b.sig_scheme = SigScheme::Ed25519Hot;
    b.ops = std::move(ops);
    ed::KeyPair kp = ed::keypair_from_seed(w.seed);
    ed::Signature s = ed::sign(kp, batch_auth_message(b.author, b.nonce, b.ops));
    b.sig.assign(s.begin(), s.end());
    return b;
  }
};

TEST(AuthorizedBatch, VerifyTable) {
  Author a;
  const Bytes32 me = a.w.wallet_id;
  auto mod = [](AuthorizedBatch b, auto f) {
    f(b);
    return b;
  };
  AuthorizedBatch good = a.batch({Send{me, B(2), 1, B(0), 0}, WelfareClaim{me, 1}});
  vesk_sqisign::SqiKeyPair sq = vesk_sqisign::keygen();
  AuthorizedBatch sqi;
  sqi.author = vesk_blake3::hash(sq.public_key);
  sqi.pubkey = sq.public_key;
  sqi.sig_scheme = SigScheme::SqiSign5;
  sqi.ops = {WelfareClaim{sqi.author, 1}};
  sqi.sig = *vesk_sqisign::sign(batch_auth_message(sqi.author, 0, sqi.ops), sq.secret_key, sq.public_key);
  AuthorizedBatch sqi_short = mod(sqi, [](AuthorizedBatch& b) { b.sig.resize(10); });
  auto sqi_short_err = vesk_sqisign::verify(batch_auth_message(sqi.author, 0, sqi.ops), sqi_short.sig, sqi.pubkey);
  ASSERT_FALSE(sqi_short_err);

  struct Row {
    const char* name;
    AuthorizedBatch b;
    std::optional<TxApplyError> want;
  };
  const Row rows[] = {
      {"good", good, std::nullopt},
      {"empty ops", a.batch({}), std::nullopt},
      {"shielded op", a.batch({ShieldedSend{}}), TxApplyError::of(K::SignerNotPayer)},
      {"unknown op", a.batch({Unknown{}}), TxApplyError::of(K::SignerNotPayer)},
      {"other payer", a.batch({Send{B(9), B(2), 1, B(0), 0}}), TxApplyError::of(K::SignerNotPayer)},
      {"key length", mod(good, [](AuthorizedBatch& b) { b.pubkey.push_back(0); }),
       TxApplyError::of(K::WalletBindingMismatch)},
      {"binding", mod(good, [](AuthorizedBatch& b) { b.pubkey[3] ^= 1; }), TxApplyError::of(K::WalletBindingMismatch)},
      {"nonce changed", mod(good, [](AuthorizedBatch& b) { b.nonce = 2; }), TxApplyError::of(K::SignatureInvalid)},
      {"sig 63", mod(good, [](AuthorizedBatch& b) { b.sig.resize(63); }), TxApplyError::of(K::SignatureInvalid)},
      {"dilithium", mod(a.batch({}), [](AuthorizedBatch& b) {
         b.sig_scheme = SigScheme::Dilithium5;
         b.pubkey.assign(2592, 1);
         b.author = vesk_blake3::hash(b.pubkey);
       }),
       TxApplyError::not_implemented(std::string(kDilithiumBatchPending))},
      {"hybrid", mod(a.batch({}), [](AuthorizedBatch& b) {
         b.sig_scheme = SigScheme::HybridSqiEd25519;
         b.pubkey.clear();
         b.author = vesk_blake3::hash(b.pubkey);
       }),
       TxApplyError::not_implemented(std::string(kHybridBatchPending))},
      {"sqisign", sqi, std::nullopt},
      {"sqisign short sig", sqi_short, TxApplyError::signature_malformed(sqi_short_err.error())},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Check c = AuthorizedBatch::verify(r.b);
    if (r.want) EXPECT_EQ(err(c), *r.want);
    else EXPECT_TRUE(c) << err(c).debug();
  }
}

TEST(PartitionChunks, Plans) {
  using V = std::vector<Chunk>;
  EXPECT_EQ(partition_chunks(0, 4), V{});
  EXPECT_EQ(partition_chunks(1, 8), (V{{0, 1}}));
  EXPECT_EQ(partition_chunks(10, 4), (V{{0, 3}, {3, 3}, {6, 3}, {9, 1}}));
  EXPECT_EQ(partition_chunks(3, 4), (V{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(partition_chunks(8, 4), (V{{0, 2}, {2, 2}, {4, 2}, {6, 2}}));
  EXPECT_EQ(partition_chunks(5, 1), (V{{0, 5}}));
  EXPECT_LE(partition_chunks(1000, 0).size(), std::max(1u, std::thread::hardware_concurrency()));
}

struct Wallets {
  std::vector<Ed25519Wallet> ws;
  explicit Wallets(size_t n) {
    for (size_t i = 0; i < n; ++i) ws.push_back(ed25519_keygen());
  }
  SignedTx sign(size_t i, u128 amount) const {
    return ed25519_sign_tx(Send{ws[i].wallet_id, B(2), amount, B(0), 1}, ws[i].seed, ws[i].public_key);
  }
};

TEST(VerifyPartitionParallel, OneBadSignatureFailsOnlyItself) {
  Wallets w(10);
  std::vector<SignedTx> txs;
  for (size_t i = 0; i < 10; ++i) txs.push_back(w.sign(i, i + 1));
  txs[4].sig[0] ^= 1;  // in the second chunk of 3, 3, 3, 1
  Partition p = verify_partition_parallel(txs, 4);
  ASSERT_EQ(p.failed.size(), 1u);
  EXPECT_EQ(p.failed[0], txs[4]);
  ASSERT_EQ(p.verified.size(), 9u);
  for (size_t i = 0, k = 0; i < 10; ++i) {
    if (i != 4) {
      EXPECT_EQ(p.verified[k++], txs[i]);  // input order kept
    }
  }
}

TEST(VerifyPartitionParallel, MixedChunksAndOrder) {
  Wallets w(6);
  std::vector<SignedTx> txs;
  for (size_t i = 0; i < 6; ++i) txs.push_back(w.sign(i, 10 + i));
  vesk_sqisign::SqiKeyPair sq = vesk_sqisign::keygen();
  SignedTx s;
  s.from_pubkey = vesk_blake3::hash(sq.public_key);
  s.tx = WelfareClaim{s.from_pubkey, 1};
  s.sig_scheme = SigScheme::SqiSign5;
  s.pubkey = sq.public_key;
  s.sig = *vesk_sqisign::sign(OrmekTx::hash(s.tx), sq.secret_key, sq.public_key);
  txs.insert(txs.begin() + 1, s);         // a SQIsign envelope inside an Ed25519 chunk
  txs.insert(txs.begin() + 3, SignedTx());  // Unknown: fails the cheap checks
  txs[5].pubkey[0] ^= 1;                    // binding broken
  for (unsigned p : {1u, 2u, 3u, 8u, 0u}) {
    Partition part = verify_partition_parallel(txs, p);
    std::vector<SignedTx> want_ok, want_bad;
    for (size_t i = 0; i < txs.size(); ++i) (SignedTx::verify_signature(txs[i]) ? want_ok : want_bad).push_back(txs[i]);
    EXPECT_EQ(part.verified, want_ok) << p;
    EXPECT_EQ(part.failed, want_bad) << p;
    EXPECT_EQ(part.failed.size(), 2u);
  }
  Partition none = verify_partition_parallel({}, 4);
  EXPECT_TRUE(none.verified.empty() && none.failed.empty());
}

// Workers take the list 64 envelopes at a time: refusals at a block's first and last
// place, on both sides of a boundary, in the short last block, and an envelope that sends
// its whole block to the full check, each keep the single check's verdict, and a good
// envelope next to them keeps its own, whatever the worker count.
TEST(VerifyVerdictsParallel, BlockEdgesKeepTheSingleChecksVerdicts) {
  Wallets w(4);
  std::vector<SignedTx> txs;
  for (size_t i = 0; i < 300; ++i) txs.push_back(w.sign(i % 4, i + 1));
  for (size_t at : {0u, 63u, 64u, 127u, 128u, 299u}) txs[at].sig[7] ^= 4;
  txs[200].pubkey[0] ^= 1;  // binding broken: block 192..255 goes to the full check
  txs[201] = SignedTx();    // Unknown, in the same block
  std::vector<Hash32> ids;
  std::vector<bool> want;
  for (const auto& t : txs) {
    ids.push_back(OrmekTx::hash(t.tx));
    want.push_back(SignedTx::verify_signature(t).ok());
  }
  EXPECT_EQ(std::count(want.begin(), want.end(), false), 8);
  for (unsigned p : {1u, 2u, 5u, 64u, 0u}) {
    EXPECT_EQ(verify_verdicts_parallel(txs, ids, p), want) << p;
    IdsAndVerdicts iv = ids_and_verdicts_parallel(txs, p);
    EXPECT_EQ(iv.ids, ids) << p;
    EXPECT_EQ(iv.valid, want) << p;
    Partition part = verify_partition_parallel(txs, p);
    EXPECT_EQ(part.failed.size(), 8u) << p;
    EXPECT_EQ(part.verified.size(), 292u) << p;
  }
  // Ids that do not match the list in count: nothing verifies.
  ids.pop_back();
  EXPECT_EQ(verify_verdicts_parallel(txs, ids, 4), std::vector<bool>(300, false));
  EXPECT_TRUE(verify_verdicts_parallel({}, {}, 4).empty());
}

// The workers outlive each call and are shared: lists checked from several threads at
// once, each with its refusals at other places, each get their own verdicts, call after
// call (a job handed to the wrong caller, or a call returning while a worker still
// writes its verdicts, shows here, under the sanitizers too).
TEST(VerifyVerdictsParallel, CallsFromSeveralThreadsAtOnceKeepTheirOwnVerdicts) {
  Wallets w(4);
  constexpr size_t kCallers = 4, kLen = 700;
  std::vector<std::vector<SignedTx>> lists(kCallers);
  std::vector<std::vector<bool>> want(kCallers);
  for (size_t c = 0; c < kCallers; ++c) {
    for (size_t i = 0; i < kLen; ++i) lists[c].push_back(w.sign(i % 4, 1000 * c + i + 1));
    for (size_t at = c; at < kLen; at += 97 + c) lists[c][at].sig[5] ^= 2;
    for (const auto& t : lists[c]) want[c].push_back(SignedTx::verify_signature(t).ok());
  }
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        IdsAndVerdicts iv = ids_and_verdicts_parallel(lists[c], 0);
        if (iv.valid != want[c]) ++wrong[c];
        if (iv.ids.size() != kLen || iv.ids[kLen - 1] != OrmekTx::hash(lists[c][kLen - 1].tx)) ++wrong[c];
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kCallers, 0));
}

TEST(TxIdsParallel, MatchTheIdsOneByOne) {
  // Around the size from which the hashing leaves the calling thread (1,024).
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2600u}) {
    std::vector<SignedTx> txs(n);
    for (size_t i = 0; i < n; ++i) txs[i].tx = WelfareClaim{B(uint8_t(i)), uint64_t(i)};
    std::vector<Hash32> want;
    for (const auto& t : txs) want.push_back(OrmekTx::hash(t.tx));
    for (unsigned p : {1u, 3u, 0u}) EXPECT_EQ(tx_ids_parallel(txs, p), want) << n << " on " << p;
  }
}

TEST(VerifyPartitionParallel, SmallOrderKeysFollowThePlainCheck) {
  // The identity point as public key with an all-zero-scalar signature is accepted by
  // the plain (cofactorless) check; the batch path must agree with the single check.
  Bytes32 id_point{};
  id_point[0] = 1;
  SignedTx t;
  t.from_pubkey = vesk_blake3::hash(id_point);
  t.tx = WelfareClaim{t.from_pubkey, 1};
  t.sig_scheme = SigScheme::Ed25519Hot;
  t.pubkey.assign(id_point.begin(), id_point.end());
  t.sig.assign(64, 0);
  t.sig[0] = 1;  // R = identity, S = 0
  bool single = SignedTx::verify_signature(t).ok();
  Wallets w(1);
  std::vector<SignedTx> txs = {t, w.sign(0, 1)};
  Partition p = verify_partition_parallel(txs, 1);
  EXPECT_EQ(p.verified.size(), single ? 2u : 1u);
}

// Keys at the edges of decoding, each beside a good envelope in one chunk: the batch
// verdict is the single check's, whichever decoding settles it.
TEST(VerifyPartitionParallel, KeyEdgesFollowTheSingleCheck) {
  Wallets w(1);
  const SignedTx good = w.sign(0, 7);
  auto with_key = [&](Bytes32 key, bool keep_sig) {
    SignedTx t = good;
    t.pubkey.assign(key.begin(), key.end());
    t.from_pubkey = vesk_blake3::hash(key);
    t.tx = Send{t.from_pubkey, B(2), 5, B(0), 1};
    if (!keep_sig) {
      t.sig.assign(64, 0);
      t.sig[0] = 1;  // R = identity, S = 0
    }
    return t;
  };
  Bytes32 no_point{};
  no_point.fill(0xff);
  no_point[31] = 0x7f;  // y = 2^255 - 1 >= p
  Bytes32 identity{};
  identity[0] = 1;
  Bytes32 p_plus_one{};  // the identity's y written at or above p (not canonical)
  p_plus_one.fill(0xff);
  p_plus_one[0] = 0xee;
  p_plus_one[31] = 0x7f;
  Bytes32 negative_identity = identity;
  negative_identity[31] = 0x80;  // sign bit set on x = 0
  SignedTx flipped = good;
  flipped.sig[5] ^= 0x10;
  struct Case {
    const char* name;
    SignedTx tx;
    std::optional<bool> want;  // none: whatever the single check says
  };
  const Case cases[] = {
      {"good", good, true},
      {"a flipped signature bit", flipped, false},
      {"no point on the curve", with_key(no_point, true), false},
      {"identity key, zero scalar", with_key(identity, false), std::nullopt},
      {"identity key written above p", with_key(p_plus_one, false), std::nullopt},
      {"identity key with the sign bit", with_key(negative_identity, false), std::nullopt},
      {"a good signature under another key", with_key(identity, true), false},
  };
  for (const auto& c : cases) {
    const bool single = SignedTx::verify_signature(c.tx).ok();
    if (c.want) {
      EXPECT_EQ(single, *c.want) << c.name;
    }
    const SignedTx other = w.sign(0, 8);
    const std::vector<bool> v =
        verify_verdicts_parallel({other, c.tx}, {OrmekTx::hash(other.tx), OrmekTx::hash(c.tx.tx)}, 1);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0]) << c.name;
    EXPECT_EQ(v[1], single) << c.name;
  }
}

}  // namespace
}  // namespace ormek_tx
