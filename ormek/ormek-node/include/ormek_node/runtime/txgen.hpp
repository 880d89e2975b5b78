// The test-transaction generator (ORMEK_TXGEN = N): a feeder thread keeps three blocks'
// worth (3 × N) of signed transactions pending in the mempool, so a load test packs every
// block full. Each top-up's signing is split over T signer threads that live for that
// top-up only; the batch enters the mempool in one `ingest` call.
//
// Transaction h (a sequence number from 1, never reused in a run) is a fee-free token
// deployment by key h mod 256 of a key set made fresh at start and never stored: ticker
// "TXGEN<h>", initial supply h. A deployment needs no balance, so every generated
// transaction is one the chain applies (a native transfer is refused at every height,
// and fresh keys hold nothing to pay with).
//
// Threads: the feeder runs detached until the process ends; it reads the mempool's
// pending count and ingests only while no signer thread runs. Signer threads read the
// shared key set and write only their own lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ormek_tx/signed_tx.hpp"

namespace ormek_narwhal_mempool {
class MempoolBackend;
}

namespace ormek_node::runtime::txgen {

inline constexpr size_t kKeys = 256;
using Keys = std::vector<ormek_tx::Ed25519Wallet>;

// 256 fresh Ed25519 keys from the OS random source.
std::shared_ptr<const Keys> fresh_keys();

// Transaction h signed by key h mod 256.
ormek_tx::SignedTx make_tx(const Keys& keys, unsigned __int128 h);

struct WorkerTask {
  unsigned __int128 base = 0;
  uint64_t start = 0, end = 0;  // half-open index slice
  std::shared_ptr<const Keys> keys;
};
// Transactions base + start ... base + end - 1, in that order.
std::vector<ormek_tx::SignedTx> txgen_worker(const WorkerTask& task);

struct Feeder {
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool;
  uint64_t pack = 0;     // N
  uint64_t threads = 1;  // T (0 counts as 1)
  std::shared_ptr<const Keys> keys;
  unsigned __int128 next = 1;  // sequence number of the next transaction
};

// What one top-up signs at most: a huge N fills the pool over several top-ups instead of
// asking for one batch past what memory (or a vector) can hold.
inline constexpr uint64_t kMaxTopUp = uint64_t{1} << 16;

// One top-up: when fewer than 3 × N are pending, signs the deficit d (at most
// kMaxTopUp) over the threads (slice j = [u·j, min(d, u·j + u)) with u = ⌈d / T⌉, empty
// slices start no thread), ingests the lot in slice order and advances the counter by d.
// Returns d (0: stocked).
uint64_t top_up(Feeder& f);

// Prints the two TXGEN lines and starts the detached feeder (a top-up every 20 ms). No
// thread (the system refused one) leaves the node without a generator.
void start(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, uint64_t pack, uint64_t threads,
           std::FILE* err);

}  // namespace ormek_node::runtime::txgen
