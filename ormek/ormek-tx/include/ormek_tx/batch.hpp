// Checking many transactions at once: authorised batches (many operations under one
// signature of one wallet) and the parallel signature check of individually signed
// transactions.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ormek_tx/signed_tx.hpp"

namespace ormek_tx {

inline constexpr std::string_view kBatchAuthLabel = "ORMEK/batch-auth/v1";
inline constexpr std::string_view kDilithiumBatchPending = "Dilithium5 batch verify pending vesk-zk dilithium integration";
inline constexpr std::string_view kHybridBatchPending =
    "HybridSqiEd25519 batch verify not yet wired (block-header scheme only)";

struct AuthorizedBatch {
  Bytes32 author{};  // BLAKE3(pubkey); every operation's payer
  uint64_t nonce = 0;
  Bytes pubkey;
  SigScheme sig_scheme = SigScheme::SqiSign5;
  Bytes sig;  // over batch_auth_message(author, nonce, ops)
  std::vector<OrmekTx> ops;

  bool operator==(const AuthorizedBatch&) const = default;

  // Payers, key length and binding, then the signature; first failure returned.
  // Pure and thread-safe.
  static Check verify(const AuthorizedBatch& batch);
};

// BLAKE3(u64le(ops.size()) || OrmekTx::hash(op) for each op).
Hash32 batch_root(const std::vector<OrmekTx>& ops);
// BLAKE3("ORMEK/batch-auth/v1" || author || u64le(nonce) || batch_root(ops)).
Hash32 batch_auth_message(const Bytes32& author, uint64_t nonce, const std::vector<OrmekTx>& ops);

// One chunk of the parallel check: [begin, begin + size) of the input.
struct Chunk {
  size_t begin = 0;
  size_t size = 0;
  bool operator==(const Chunk&) const = default;
};
// How n transactions are cut for P processors (P = 0 means the number the OS reports):
// chunk size ceil(n / P), consecutive chunks, the last possibly shorter; never more than
// P chunks; none for n = 0.
std::vector<Chunk> partition_chunks(size_t n, unsigned processors = 0);

struct Partition {
  std::vector<SignedTx> verified;
  std::vector<SignedTx> failed;
};

// Splits txs by SignedTx::verify_signature, each list in input order, on the calling
// thread and the process's oneTBB pool (in an arena below every other, so a node's block
// work gets the pool's threads first), every check done before it returns; a list that
// partition_chunks(txs.size(), processors) leaves in one chunk is checked on the calling
// thread alone. The list is handed out up to 64 transactions at a time (about four blocks
// a chunk for a short list), so a thread that gets its core late holds the call back by a
// few checks, not by a whole share. Blocks made only of Ed25519 envelopes that pass the
// cheap checks take each signature's verdict straight from its check. The reason of a
// failure is not kept.
Partition verify_partition_parallel(std::vector<SignedTx> txs, unsigned processors = 0);

// The verdicts alone, with the transaction ids supplied by the caller (ids[i] must be
// OrmekTx::hash(txs[i].tx); with a different count nothing verifies); the mempool
// computes each id once. The same threads as verify_partition_parallel.
std::vector<bool> verify_verdicts_parallel(const std::vector<SignedTx>& txs, const std::vector<Hash32>& ids,
                                           unsigned processors = 0);

// The ids and the verdicts in one pass on the same threads: ids[i] is
// OrmekTx::hash(txs[i].tx) and valid[i] the verdict verify_verdicts_parallel gives for it.
struct IdsAndVerdicts {
  std::vector<Hash32> ids;
  std::vector<bool> valid;
};
IdsAndVerdicts ids_and_verdicts_parallel(const std::vector<SignedTx>& txs, unsigned processors = 0);

// OrmekTx::hash of every transaction, in input order, on the same threads (a
// list of under 1,024 is hashed on the calling thread).
std::vector<Hash32> tx_ids_parallel(const std::vector<SignedTx>& txs, unsigned processors = 0);

}  // namespace ormek_tx
