#include "ormek_pipeline/dag/body_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/dag/block_stored_hook.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_pipeline::dag {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The registry of refused bodies. `poisoned` marks a registry whose last holder failed
// mid-update: it is then left alone for the rest of the process.
struct Refused {
  ormek_deruvarav::HashMap<std::vector<Hash32>> fingerprints;
  std::set<Hash32> wanted;
};
vesk_core::Mutex g_refused_mu;
std::optional<Refused> g_refused GUARDED_BY(g_refused_mu);
bool g_refused_poisoned GUARDED_BY(g_refused_mu) = false;

void name_origin(BodyStore& bodies, const Hash32& hash, RawOrigin origin) {
  if (origin)
    bodies.raw_origin.insert_or_assign(hash, *origin);
  else
    bodies.raw_origin.erase(hash);
}

// Evicts one body by the given choice when the store is full and `hash` is new; calls
// the hook first. Returns after inserting.
template <class Choose>
void store_with(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block, RawOrigin origin,
                Choose&& choose) {
  call_block_stored_hook(hash, block.header.parent_hash, block.header.height);
  const uint64_t cap = capacity == 0 ? 1 : capacity;
  if (bodies.size() >= cap && !bodies.contains(hash)) {
    if (auto victim = choose()) {
      bodies.erase(*victim);
      bodies.raw_origin.erase(*victim);
      bodies.in_window.erase(*victim);
    }
  }
  bodies.insert_or_assign(hash, std::move(block));
  bodies.in_window.erase(hash);
  name_origin(bodies, hash, origin);
}

// Among bodies passing `keep`, the highest (height, hash) when `highest`, else the lowest.
template <class Keep>
std::optional<Hash32> pick(const BodyStore& bodies, bool highest, Keep&& keep) {
  std::optional<std::pair<uint64_t, Hash32>> best;
  for (const auto& [h, b] : bodies) {
    if (!keep(h)) continue;
    std::pair<uint64_t, Hash32> k{b.header.height, h};
    if (!best || (highest ? k > *best : k < *best)) best = k;
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::string hex12(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h).first(6)); }

}  // namespace

uint64_t max_bodies_from_env() {
  auto v = vesk_core::env_get("ORMEK_DAG_MAX_BODIES");
  if (!v) return kDefaultMaxBodies;
  return vesk_core::parse_unsigned(trim(*v)).value_or(kDefaultMaxBodies);
}

std::optional<Hash32> body_to_evict(const BodyStore& bodies, const RankFn& rank) {
  if (auto h = pick(bodies, true, [&](const Hash32& x) { return rank(x) == BodyRank::Unknown; })) return h;
  if (auto h = pick(bodies, true, [&](const Hash32& x) { return rank(x) == BodyRank::Parked; })) return h;
  return pick(bodies, false, [](const Hash32&) { return true; });
}

void dag_store_body_ranked(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block,
                           const RankFn& rank, RawOrigin origin) {
  store_with(bodies, capacity, hash, std::move(block), origin, [&] { return body_to_evict(bodies, rank); });
}

void dag_store_body(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block, RawOrigin origin) {
  store_with(bodies, capacity, hash, std::move(block), origin,
             [&] { return pick(bodies, false, [](const Hash32&) { return true; }); });
}

Hash32 body_fingerprint(const Block& block) {
  auto rec = ormek_chain_log::chain_log::encode_record(block);
  if (!rec.ok()) return vesk_blake3::hash(vesk_core::ByteSpan{});
  return vesk_blake3::hash(vesk_core::ByteSpan(*rec));
}

void refuse_body(BodyStore& bodies, const Hash32& hash) {
  auto it = bodies.find(hash);
  if (it == bodies.end()) return;
  Block body = std::move(it->second);
  bodies.erase(it);
  bodies.raw_origin.erase(hash);
  bodies.in_window.erase(hash);
  (void)ormek_chain_log::chain_log::take_raw(hash);
  const Hash32 fp = body_fingerprint(body);
  bool fresh = false;
  {
    vesk_core::MutexLock lk(g_refused_mu);
    if (g_refused_poisoned) return;
    try {
      if (!g_refused) g_refused.emplace();
      auto& reg = *g_refused;
      if (reg.fingerprints.size() >= kRefusedCap) reg.fingerprints.clear();
      auto& list = reg.fingerprints[hash];
      if (std::find(list.begin(), list.end(), fp) == list.end()) {
        if (list.size() >= kRefusedVersions) list.erase(list.begin());
        list.push_back(fp);
        fresh = true;
      }
      // Full: the lowest hash gives way, so a newly refused block can still be restored.
      if (!reg.wanted.contains(hash) && reg.wanted.size() >= kRefusedCap) reg.wanted.erase(reg.wanted.begin());
      reg.wanted.insert(hash);
    } catch (...) {
      g_refused_poisoned = true;
      return;
    }
  }
  if (fresh)
    fmt::print(stderr,
               "\U0001F9F9 refused body for H={} ({}) evicted \xE2\x80\x94 fetching the block again by hash (header kept)\n",
               body.header.height, hex12(hash));
}

bool restore_body(BodyStore& bodies, uint64_t capacity, const Hash32& hash, Block block, RawOrigin origin) {
  if (bodies.contains(hash)) return false;
  const Hash32 fp = body_fingerprint(block);
  {
    vesk_core::MutexLock lk(g_refused_mu);
    if (g_refused_poisoned || !g_refused) return false;
    auto& reg = *g_refused;
    if (!reg.wanted.contains(hash)) return false;
    if (auto f = reg.fingerprints.find(hash); f != reg.fingerprints.end() &&
                                              std::find(f->second.begin(), f->second.end(), fp) != f->second.end())
      return false;
    reg.wanted.erase(hash);
  }
  fmt::print(stderr, "\U0001FA79 a different body for wanted H={} stored \xE2\x80\x94 it settles if its roots match\n",
             block.header.height);
  dag_store_body(bodies, capacity, hash, std::move(block), origin);
  return true;
}

bool refused_version(const Hash32& hash, const Block& block) {
  {
    vesk_core::MutexLock lk(g_refused_mu);
    if (g_refused_poisoned || !g_refused || !g_refused->fingerprints.contains(hash)) return false;
  }
  const Hash32 fp = body_fingerprint(block);
  vesk_core::MutexLock lk(g_refused_mu);
  if (g_refused_poisoned || !g_refused) return false;
  auto f = g_refused->fingerprints.find(hash);
  return f != g_refused->fingerprints.end() && std::find(f->second.begin(), f->second.end(), fp) != f->second.end();
}

void forget_wanted(const Hash32& hash) {
  vesk_core::MutexLock lk(g_refused_mu);
  if (!g_refused_poisoned && g_refused) g_refused->wanted.erase(hash);
}

std::vector<Hash32> refused_fingerprints(const Hash32& hash) {
  vesk_core::MutexLock lk(g_refused_mu);
  if (g_refused_poisoned || !g_refused) return {};
  auto it = g_refused->fingerprints.find(hash);
  return it == g_refused->fingerprints.end() ? std::vector<Hash32>{} : it->second;
}

bool body_wanted(const Hash32& hash) {
  vesk_core::MutexLock lk(g_refused_mu);
  return !g_refused_poisoned && g_refused && g_refused->wanted.contains(hash);
}

size_t wanted_count() {
  vesk_core::MutexLock lk(g_refused_mu);
  return (!g_refused_poisoned && g_refused) ? g_refused->wanted.size() : 0;
}

bool pending_insert(PendingMap& pending, uint64_t next_height, uint64_t height, Block block) {
  if (height < next_height || height - next_height > kPendingSpan) return false;
  if (pending.size() >= kPendingCap) {
    if (pending.contains(height)) return true;
    if (height >= pending.rbegin()->first) return false;
    pending.erase(std::prev(pending.end()));
  }
  pending.try_emplace(height, std::move(block));
  return true;
}

std::vector<Block> backfill_candidates(std::vector<Block> blocks, const PendingMap& pending, uint64_t next_height) {
  std::vector<Block> kept;
  for (auto& b : blocks) {
    const uint64_t h = b.header.height;
    if (h >= next_height && h - next_height <= kPendingSpan && !pending.contains(h)) kept.push_back(std::move(b));
  }
  return kept;
}

void prune_mint_hash_tracking(MintTracking& tracking, const BodyStore& bodies) {
  std::erase_if(tracking, [&](const auto& kv) { return !bodies.contains(kv.first); });
}

}  // namespace ormek_pipeline::dag
