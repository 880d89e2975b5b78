#include "ormek_tx/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "ed25519_verdict.hpp"

namespace ormek_tx {

namespace ed = vesk_sqisign::ed25519;
using K = TxApplyError::Kind;

Hash32 batch_root(const std::vector<OrmekTx>& ops) {
  vesk_blake3::Hasher h;
  uint8_t n[8];
  vesk_core::store_le64(n, uint64_t(ops.size()));
  h.update(vesk_core::ByteSpan(n, 8));
  for (const OrmekTx& op : ops) {
    Hash32 id = OrmekTx::hash(op);
    h.update(id);
  }
  return h.finalize();
}

Hash32 batch_auth_message(const Bytes32& author, uint64_t nonce, const std::vector<OrmekTx>& ops) {
  Hash32 root = batch_root(ops);
  uint8_t buf[19 + 32 + 8 + 32];
  std::memcpy(buf, kBatchAuthLabel.data(), 19);
  std::memcpy(buf + 19, author.data(), 32);
  vesk_core::store_le64(buf + 51, nonce);
  std::memcpy(buf + 59, root.data(), 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
}

Check AuthorizedBatch::verify(const AuthorizedBatch& b) {
  static constexpr Bytes32 kNoPayer{};
  for (const OrmekTx& op : b.ops) {
    const Bytes32* payer = op.payer();
    if (*(payer ? payer : &kNoPayer) != b.author) return vesk_core::Err(TxApplyError::of(K::SignerNotPayer));
  }
  // A wrong key length has no variant of its own here.
  if (b.pubkey.size() != pubkey_len(b.sig_scheme) || wallet_id(b.pubkey) != b.author)
    return vesk_core::Err(TxApplyError::of(K::WalletBindingMismatch));
  Hash32 msg = batch_auth_message(b.author, b.nonce, b.ops);
  switch (b.sig_scheme) {
    case SigScheme::Dilithium5:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kDilithiumBatchPending)));
    case SigScheme::HybridSqiEd25519:
      return vesk_core::Err(TxApplyError::not_implemented(std::string(kHybridBatchPending)));
    case SigScheme::Ed25519Hot: {
      ed::PublicKey pk;
      std::memcpy(pk.data(), b.pubkey.data(), 32);
      if (!ed::is_valid_point(pk) || b.sig.size() != 64) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      ed::Signature sig;
      std::memcpy(sig.data(), b.sig.data(), 64);
      if (!ed::verify_plain(pk, msg, sig)) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
    case SigScheme::SqiSign5: {
      auto r = vesk_sqisign::verify(msg, b.sig, b.pubkey);
      if (!r) return vesk_core::Err(TxApplyError::signature_malformed(std::move(r).error()));
      if (!*r) return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
      return {};
    }
  }
  return vesk_core::Err(TxApplyError::of(K::SignatureInvalid));
}

std::vector<Chunk> partition_chunks(size_t n, unsigned processors) {
  std::vector<Chunk> out;
  if (n == 0) return out;
  size_t p = processors ? processors : std::max(1u, std::thread::hardware_concurrency());
  size_t c = (n + p - 1) / p;
  for (size_t at = 0; at < n; at += c) out.push_back({at, std::min(c, n - at)});
  return out;
}

namespace {

// The verdicts of one block. Fast path: every envelope Ed25519 and through the cheap
// checks, then each signature's verdict as the single check gives it; any doubt falls
// back to the full check of each envelope.
void check_chunk(const SignedTx* txs, const Hash32* ids, size_t n, std::vector<char>& out) {
  out.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const SignedTx& t = txs[i];
    if (t.sig_scheme != SigScheme::Ed25519Hot || !SignedTx::precheck(t) || t.pubkey.size() != 32 || t.sig.size() != 64 ||
        wallet_id(t.pubkey) != t.from_pubkey) {
      for (size_t j = 0; j < n; ++j) out[j] = verify_signature_with_id(txs[j], ids[j]).ok() ? 1 : 0;
      return;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    ed::PublicKey pk;
    ed::Signature sig;
    std::memcpy(pk.data(), txs[i].pubkey.data(), 32);
    std::memcpy(sig.data(), txs[i].sig.data(), 64);
    out[i] = ed25519_verdict(pk, vesk_core::ByteSpan(ids[i]), sig) ? 1 : 0;
  }
}

// The checks run on the process's one data-parallel pool, in an arena of their own below
// every other: a node's block work (mint, record encoding, the door) gets the pool's
// threads first and a check takes what is left, instead of a second set of threads
// contending with the pool's for the same cores. The caller always works in its own
// call, so a check finishes even while the pool is busy elsewhere.
tbb::task_arena& check_arena() {
  // Never destroyed: a check may still be running on some thread while the process exits.
  static tbb::task_arena& arena =
      *new tbb::task_arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
  return arena;
}

// Runs fn(begin, size) over [0, n) in blocks of at most `most`, on the calling thread and
// the pool, every block done before it returns; a list that partition_chunks(n,
// processors) leaves in one chunk stays on the calling thread. Each block is a task of
// its own, so a thread that gets its core late takes fewer blocks instead of holding the
// whole call back by a fixed share, which is what a busy machine does to equal shares. A
// short list is cut into about four blocks a chunk, so that every thread still has a
// share.
template <class Fn>
void run_blocks(size_t n, unsigned processors, size_t most, const Fn& fn) {
  const std::vector<Chunk> chunks = partition_chunks(n, processors);
  if (chunks.empty()) return;
  const size_t quarter = (n + 4 * chunks.size() - 1) / (4 * chunks.size());
  const size_t block = std::clamp<size_t>(quarter, 1, most);
  if (chunks.size() == 1) {
    for (size_t b = 0; b < n; b += block) fn(b, std::min(block, n - b));
    return;
  }
  const size_t blocks = (n + block - 1) / block;
  check_arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, blocks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i < r.end(); ++i) fn(i * block, std::min(block, n - i * block));
        },
        tbb::simple_partitioner());
  });
}

// Small enough that the last blocks even out the threads, large enough that taking one
// costs nothing beside its checks (about 5 ms of one core for 64).
constexpr size_t kVerifyBlock = 64;
// An id is a hash of about 200 bytes: blocks of this many keep the counter out of sight.
constexpr size_t kIdBlock = 256;

// The verdicts of `txs` under their ids `ids`, checked in blocks; `before(b, m)` runs on
// each block's thread ahead of its checks.
template <class Before>
std::vector<bool> verdicts_in_blocks(const std::vector<SignedTx>& txs, const Hash32* ids, unsigned processors,
                                     const Before& before) {
  // Each block writes its own bytes; std::vector<bool> packs bits, which blocks would share.
  std::vector<char> verdict(txs.size(), 0);
  run_blocks(txs.size(), processors, kVerifyBlock, [&](size_t b, size_t m) {
    before(b, m);
    std::vector<char> local;
    check_chunk(txs.data() + b, ids + b, m, local);
    std::copy(local.begin(), local.end(), verdict.begin() + long(b));
  });
  return std::vector<bool>(verdict.begin(), verdict.end());
}

}  // namespace

std::vector<Hash32> tx_ids_parallel(const std::vector<SignedTx>& txs, unsigned processors) {
  std::vector<Hash32> ids(txs.size());
  // Below a few blocks a thread's start costs more than the hashing.
  if (txs.size() < 4 * kIdBlock) processors = 1;
  run_blocks(txs.size(), processors, kIdBlock, [&](size_t b, size_t m) {
    for (size_t i = b; i < b + m; ++i) ids[i] = OrmekTx::hash(txs[i].tx);
  });
  return ids;
}

std::vector<bool> verify_verdicts_parallel(const std::vector<SignedTx>& txs, const std::vector<Hash32>& ids,
                                           unsigned processors) {
  if (ids.size() != txs.size()) return std::vector<bool>(txs.size(), false);  // a caller's mistake: nothing verifies
  return verdicts_in_blocks(txs, ids.data(), processors, [](size_t, size_t) {});
}

IdsAndVerdicts ids_and_verdicts_parallel(const std::vector<SignedTx>& txs, unsigned processors) {
  IdsAndVerdicts out;
  out.ids.resize(txs.size());
  // Each block hashes its ids and checks them at once: one hand-out of the list, and no
  // wait between the hashing and the checks for the thread that hashed last.
  out.valid = verdicts_in_blocks(txs, out.ids.data(), processors, [&](size_t b, size_t m) {
    for (size_t i = b; i < b + m; ++i) out.ids[i] = OrmekTx::hash(txs[i].tx);
  });
  return out;
}

Partition verify_partition_parallel(std::vector<SignedTx> txs, unsigned processors) {
  Partition out;
  if (txs.empty()) return out;
  const std::vector<bool> v = ids_and_verdicts_parallel(txs, processors).valid;
  for (size_t i = 0; i < txs.size(); ++i) (v[i] ? out.verified : out.failed).push_back(std::move(txs[i]));
  return out;
}

}  // namespace ormek_tx
