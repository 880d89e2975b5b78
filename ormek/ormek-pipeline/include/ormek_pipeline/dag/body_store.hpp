// The DAG body store and its companions, all owned by the node's main task:
//  - the store, a bounded map from block hash to Block that evicts by braid rank when
//    full (blocks the braid does not know first, highest first; accepted blocks last,
//    lowest first);
//  - the process-wide registry of refused bodies (behind one mutex), which remembers
//    every refused version of a block so that only a different version is kept later;
//  - the pending map of range-backfilled blocks above the applied tip;
//  - the tracking of locally minted blocks to the work they settle.
// Every store first calls the block-stored hook (block_stored_hook.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ormek_deruvarav/view.hpp"
#include "ormek_chain_log/block.hpp"

namespace ormek_pipeline::dag {

using ormek_chain_log::block::Block;
using vesk_core::Hash32;

// `raw_origin` names, for a body decoded from an entry of the raw record cache, that
// entry's number: while the cache holds the entry under that number, its bytes decode to
// exactly the stored body, so the drain logs them without decoding them again. The store
// functions below keep it (a body stored, replaced, evicted, refused or pruned sets or
// drops its name), so bodies are written through them: a body put into the map directly
// would keep the name of whatever body its hash held before. The drain also hands the name
// to the door, which adopts a ledger our own mint committed only for the body named by
// the entry of the mint's own record (numbers are never given twice).
//
// `in_window` marks an applied block whose mutations and events the tip's window took
// (the drain moves them there instead of copying): its entry keeps the header and height
// only, which is all the walks, the gossip door's held-copy check and finality read of
// an applied block; its whole body is read from the window (DagRoad::lookup). The store
// functions drop the mark with the entry or when another body replaces it.
struct BodyStore : ormek_deruvarav::HashMap<Block> {
  using ormek_deruvarav::HashMap<Block>::HashMap;
  ormek_deruvarav::HashMap<uint64_t> raw_origin;
  ormek_deruvarav::HashSet in_window;
  bool header_only(const Hash32& hash) const { return in_window.contains(hash); }
};
using RawOrigin = std::optional<uint64_t>;
using PendingMap = std::map<uint64_t, Block>;

// One piece of settled work a minted block carries: the transaction id and the key under
// which its queue or the applied registry knows it (the id itself for mempool work).
struct SettledRef {
  Hash32 id{};
  Hash32 key{};
  bool operator==(const SettledRef&) const = default;
};
using MintTracking = ormek_deruvarav::HashMap<std::vector<SettledRef>>;

enum class BodyRank : uint8_t { Unknown = 0, Parked = 1, Known = 2 };
using RankFn = std::function<BodyRank(const Hash32&)>;

inline constexpr uint64_t kDefaultMaxBodies = 32768;
inline constexpr size_t kRefusedCap = 4096;
// Refused versions remembered per block: a peer may send any number of forged bodies
// under one genuine header, so past this the oldest version is forgotten (sent again, it
// is refused again at its cost).
inline constexpr size_t kRefusedVersions = 64;
inline constexpr size_t kPendingCap = 32768;
inline constexpr uint64_t kPendingSpan = 32768;
inline constexpr size_t kTrackingPruneAt = 32769;

// ORMEK_DAG_MAX_BODIES: decimal, blank space trimmed, optional leading "+"; else 32,768.
uint64_t max_bodies_from_env();

// `origin`: the raw cache entry `block` was decoded from, if any.
void dag_store_body_ranked(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block, const RankFn& rank,
                           RawOrigin origin = std::nullopt);
void dag_store_body(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block,
                    RawOrigin origin = std::nullopt);
std::optional<Hash32> body_to_evict(const BodyStore& bodies, const RankFn& rank);

// BLAKE3 of the block's chain-log record bytes (of the empty input if encoding fails).
Hash32 body_fingerprint(const Block& block);
// Drops the body of a block that failed to apply and records its version as refused
// (the newest last; at most kRefusedVersions per block).
void refuse_body(BodyStore& bodies, const Hash32& hash);
// Keeps a newly received body for a known block only when another body is wanted for it
// and this version differs from every refused one.
bool restore_body(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block,
                  RawOrigin origin = std::nullopt);
// Whether this very version of the block was refused before: a copy gossiped or fetched
// again is dropped at the door, before its signature is checked. Costs one hash lookup
// unless the hash was refused (then one encoding).
bool refused_version(const Hash32& hash, const Block& block);
// A block whose body applied needs no other body: it leaves `wanted`.
void forget_wanted(const Hash32& hash);

// Registry reads (for the node's views and tests).
std::vector<Hash32> refused_fingerprints(const Hash32& hash);
bool body_wanted(const Hash32& hash);
size_t wanted_count();

bool pending_insert(PendingMap& pending, uint64_t next_height, uint64_t height, Block block);
std::vector<Block> backfill_candidates(std::vector<Block> blocks, const PendingMap& pending, uint64_t next_height);

void prune_mint_hash_tracking(MintTracking& tracking, const BodyStore& bodies);

}  // namespace ormek_pipeline::dag
