#include "ormek_pipeline/chain/check.hpp"

#include "ormek_pipeline/chain/commit_ahead.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/bounded_memo.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/hybrid.hpp"

namespace ormek_pipeline::chain {

using vesk_core::Err;

namespace {

// Event lists this long have their leaves hashed on the pool.
constexpr size_t kParallelEvents = 512;

ChainError plain(std::string text) { return ChainError{std::move(text), std::nullopt}; }

std::string hex64(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h)); }

// Headers that passed the precheck and the producer gate, keyed by BLAKE3(header hash,
// pins digest, genesis hash, shielded-root activation height). The header hash covers
// every field the check reads, the signature included, and the activation height is the
// one setting the precheck reads, so a hit is the same header passing the same precheck
// under the same pins: the range road verifies a run once (checked_blocks) and the
// door, the loop's second check and the run find it here without checking it again. Every pool thread of
// a batch check and of a run asks for every header, so one lock would queue them all
// (and a queued thread sleeps): 16 shards by the key's first byte, each with two
// generations of at most 2,048 keys, a full generation becoming the old one and the
// older dropped.
class PassedHeaders {
 public:
  bool contains(const Hash32& key) {
    Shard& s = shards_[key[0] % kShards];
    std::lock_guard lk(s.mu);
    return s.memo.contains(key);
  }
  void insert(const Hash32& key) {
    Shard& s = shards_[key[0] % kShards];
    std::lock_guard lk(s.mu);
    s.memo.put(key);
  }

 private:
  static constexpr size_t kShards = 16, kGeneration = 2048;
  struct KeyHash {
    size_t operator()(const Hash32& h) const noexcept {
      size_t v;
      std::memcpy(&v, h.data() + 8, sizeof v);  // the key is a BLAKE3 output; byte 0 picks the shard
      return v;
    }
  };
  struct alignas(64) Shard {
    std::mutex mu;
    vesk_core::HashedMemo<Hash32, vesk_core::NoValue, KeyHash> memo{kGeneration};
  };
  std::array<Shard, kShards> shards_;
};

// Never destroyed: threads that check headers may still run while a process exits.
PassedHeaders& passed_headers() {
  static PassedHeaders& p = *new PassedHeaders;
  return p;
}

// Only the Ed25519Hot gate after genesis is a pure function of header, pins and genesis
// (hybrid headers keep their own cache; genesis is one hash comparison).
bool memoizable(const ormek_header::OrmekBlockHeaderV0& h) {
  return h.sig_scheme == ormek_header::SigScheme::Ed25519Hot && h.height != 0;
}

Hash32 memo_key(const Hash32& header_hash, const ProducerGate& gate) {
  uint8_t activation[8];
  const uint64_t a = ormek_header::shielded_pool_root_activation_height();
  for (int i = 0; i < 8; ++i) activation[i] = uint8_t(a >> (8 * i));
  vesk_blake3::Hasher k;
  k.update(header_hash);
  k.update(gate.rule->digest());
  k.update(gate.genesis_hash);
  k.update(vesk_core::ByteSpan(activation, sizeof activation));
  return k.finalize();
}

// Header hashes remembered with the header they belong to: a range answer's headers are
// hashed by checked_blocks on the request task, again by the loop's checked_blocks and
// by the run's pool tasks; each later call finds the hash here after comparing the whole
// header (a hit is the same header, so the same hash). Headers whose byte fields pass
// 4 KiB (proofs, long signatures) are hashed every time, so the memo stays small: 16
// shards of two generations of at most 128 headers each (4,096 at most).
using Header = ormek_header::OrmekBlockHeaderV0;

class RememberedHeaderHashes {
 public:
  Hash32 of(const Header& h) {
    if (payload_bytes(h) > kMaxPayload) return h.hash();
    const uint64_t f = fingerprint(h);
    Shard& s = shards_[f % kShards];
    {
      std::lock_guard lk(s.mu);
      if (const Entry* e = s.memo.find(f); e && e->header == h) return e->hash;
    }
    Entry e{h, h.hash(), std::nullopt};
    const Hash32 hash = e.hash;
    std::lock_guard lk(s.mu);
    s.memo.put(f, std::move(e));
    return hash;
  }
  // What check_header last passed `h` under. A header remembered with its hash and
  // passing under the same again is settled with one lookup, no key to hash.
  using PassedUnder = CheckedUnder;
  static PassedUnder passed_under(const ProducerGate& gate) { return checked_under(gate); }
  // The remembered hash of `h`, without hashing it when there is none, and whether `h`
  // passed under `under` (as remembered beside the hash).
  std::optional<std::pair<Hash32, bool>> find(const Header& h, const PassedUnder& under) {
    if (payload_bytes(h) > kMaxPayload) return std::nullopt;
    const uint64_t f = fingerprint(h);
    Shard& s = shards_[f % kShards];
    std::lock_guard lk(s.mu);
    if (const Entry* e = s.memo.find(f); e && e->header == h) return std::pair{e->hash, e->passed == under};
    return std::nullopt;
  }
  // Notes beside a remembered `h` that it passed under `under` (nothing when `h` is not
  // remembered).
  void mark_passed(const Header& h, const PassedUnder& under) {
    if (payload_bytes(h) > kMaxPayload) return;
    const uint64_t f = fingerprint(h);
    Shard& s = shards_[f % kShards];
    std::lock_guard lk(s.mu);
    if (Entry* e = s.memo.find(f); e && e->header == h) e->passed = under;
  }
  void clear() {
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      s.memo.clear();
    }
  }

 private:
  static constexpr size_t kShards = 16, kGeneration = 128, kMaxPayload = 4096;
  struct Entry {
    Header header;
    Hash32 hash;
    std::optional<PassedUnder> passed;
  };
  struct Shard {
    std::mutex mu;
    vesk_core::HashedMemo<uint64_t, Entry> memo{kGeneration};
  };

  static size_t payload_bytes(const Header& h) {
    size_t n = h.merge_parents.size() * 32 + h.nonce_sqisign.bytes.size() + h.vdf_proof.y.size() +
               h.vdf_proof.pi.size() + h.state_transition_proof.bytes.size() +
               h.veskc_artifact_proof.sqisign_sig.size() + h.veskc_artifact_proof.sqisign_pubkey.size() +
               h.producer_sig.bytes.size();
    for (const auto& e : h.extensions) n += e.data.size() + 8;
    return n;
  }
  // Any header may share a fingerprint with another: it only picks the slot.
  static uint64_t fingerprint(const Header& h) {
    uint64_t x = h.height * 0x9E3779B97F4A7C15ull ^ h.timestamp_ms;
    auto mix = [&x](const uint8_t* p, size_t n) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        x = (x ^ v) * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
      }
    };
    mix(h.parent_hash.data(), 32);
    mix(h.wallet_state_root.data(), 32);
    mix(h.producer_sig.bytes.data(), h.producer_sig.bytes.size());
    return x;
  }

  std::array<Shard, kShards> shards_;
};

// Never destroyed: threads that check headers may still run while a process exits.
RememberedHeaderHashes& remembered_header_hashes() {
  static auto* r = new RememberedHeaderHashes;
  return *r;
}

}  // namespace

CheckedUnder checked_under(const ProducerGate& gate) {
  return {gate.rule ? gate.rule->digest() : Hash32{}, gate.genesis_hash,
          ormek_header::shielded_pool_root_activation_height()};
}

Hash32 header_hash(const Block& block) { return remembered_header_hashes().of(block.header); }

void forget_header_hashes() { remembered_header_hashes().clear(); }

std::string hex_short(const Hash32& hash) {
  return vesk_core::hex_encode(vesk_core::ByteSpan(hash).first(4)) + "\xE2\x80\xA6";
}

CheckResult check_header(const Block& block, const ProducerGate& gate, const Hash32* header_hash) {
  const auto& h = block.header;
  // Only a header that passed the precheck is remembered, and its verdict is a function
  // of the header and the setting in the key: a hit needs neither run again.
  std::optional<Hash32> key;
  if (header_hash && gate.rule && memoizable(h)) {
    key = memo_key(*header_hash, gate);
    if (passed_headers().contains(*key)) return {};
  }
  if (auto e = h.precheck()) return Err(ChainError{"header precheck failed", e->to_string()});
  // The id covers the signature: a hybrid bundle must be the one encoding its signer
  // gives, so that nobody can hand the same block on under a second id.
  if (h.sig_scheme == ormek_header::SigScheme::HybridSqiEd25519) {
    constexpr vesk_sqisign::hybrid::SchemeId kOrder[] = {vesk_sqisign::hybrid::SchemeId::SQIsign,
                                                         vesk_sqisign::hybrid::SchemeId::Ed25519};
    if (auto c = vesk_sqisign::hybrid::check_canonical(h.producer_sig.bytes, kOrder); !c.ok())
      return Err(plain(fmt::format("hybrid producer signature rejected at height {}: {}", h.height, c.error())));
  }
  if (!gate.rule)
    return Err(plain(fmt::format("hybrid producer signature rejected at height {}: no producer gate", h.height)));
  if (auto g = gate.rule->admit(h, gate.genesis_hash); !g.ok())
    return Err(plain(fmt::format("hybrid producer signature rejected at height {}: {}", h.height, g.error())));
  if (key) {
    passed_headers().insert(*key);
    remembered_header_hashes().mark_passed(h, RememberedHeaderHashes::passed_under(gate));
  }
  return {};
}

CheckResult check_continuity(const Block& block, uint64_t expected_height, const Hash32& expected_parent,
                             MasterSchedule schedule) {
  const auto& h = block.header;
  if (h.height != expected_height)
    return Err(plain(fmt::format("block height mismatch: chain expects {}, block claims {}", expected_height, h.height)));
  if (h.parent_hash != expected_parent)
    return Err(plain(fmt::format("parent_hash mismatch: chain tip is {}, block parent is {}", hex_short(expected_parent),
                                 hex_short(h.parent_hash))));
  if (block.transition.at_height != h.height)
    return Err(plain(fmt::format("transition height mismatch with header: header={}, transition={}", h.height,
                                 block.transition.at_height)));
  if (auto wallet = ormek_state::scheduled_master_rotation_in(schedule, h.height)) {
    const auto& muts = block.transition.mutations;
    const auto* rot = muts.empty() ? nullptr : std::get_if<ormek_state::RotateMasterWallet>(&muts.front());
    if (!rot || rot->wallet != *wallet) {
      std::string first =
          muts.empty() ? std::string("none (empty transition)") : fmt::format("Discriminant({})", muts.front().index());
      return Err(plain(fmt::format(
          "block at height {} must open with the scheduled master-wallet rotation to {} \xE2\x80\x94 first mutation is {}",
          h.height, hex_short(*wallet), first)));
    }
  }
  return {};
}

CheckResult check_block(const Block& block, uint64_t expected_height, const Hash32& expected_parent,
                        MasterSchedule schedule, const ProducerGate& gate, const Hash32* header_hash) {
  if (auto c = check_header(block, gate, header_hash); !c.ok()) return c;
  return check_continuity(block, expected_height, expected_parent, schedule);
}

CheckResult check_events(const Block& block) {
  // The header commits to the events only through the transition's PushEventHash leaves
  // (the event-log root): the list a block carries must be exactly the events hashed.
  std::vector<const Hash32*> leaves;
  leaves.reserve(block.events.size());
  for (const auto& m : block.transition.mutations)
    if (const auto* pe = std::get_if<ormek_state::PushEventHash>(&m)) leaves.push_back(&pe->hash);
  const uint64_t height = block.header.height;
  if (leaves.size() != block.events.size())
    return Err(plain(fmt::format("events refused at height {}: {} events for {} event hashes", height,
                                 block.events.size(), leaves.size())));
  // The first event whose leaf differs (SIZE_MAX: none); long lists are hashed on the pool.
  std::atomic<size_t> first{SIZE_MAX};
  auto check = [&](size_t i) {
    if (ormek_events::OrmekEvent::leaf_hash(block.events[i]) == *leaves[i]) return;
    size_t cur = first.load(std::memory_order_relaxed);
    while (i < cur && !first.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
    }
  };
  if (leaves.size() >= kParallelEvents) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, leaves.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) check(i);
      });
    });
  } else {
    for (size_t i = 0; i < leaves.size() && first.load(std::memory_order_relaxed) == SIZE_MAX; ++i) check(i);
  }
  if (const size_t i = first.load(); i != SIZE_MAX)
    return Err(plain(fmt::format("events refused at height {}: event {} does not hash to its event hash", height, i)));
  return {};
}

CheckResult commit_checked(ormek_state::OrmekState& state, const Block& block, uint64_t height,
                           MasterSchedule schedule) {
  return commit_checked_ahead(state, block, height, schedule, nullptr, nullptr);
}

CheckResult commit_checked_ahead(ormek_state::OrmekState& state, const Block& block, uint64_t height,
                                 MasterSchedule schedule, const ormek_state::PrecomputedView* pre,
                                 std::optional<Hash32>* pool_root) {
  if (auto e = check_events(block); !e.ok()) {
    if (pool_root) pool_root->reset();
    return e;
  }
  return commit_events_checked_ahead(state, block, height, schedule, pre, pool_root);
}

CheckResult commit_events_checked_ahead(ormek_state::OrmekState& state, const Block& block, uint64_t height,
                                        MasterSchedule schedule, const ormek_state::PrecomputedView* pre,
                                        std::optional<Hash32>* pool_root) {
  // The pool changes only through shielded mutations and when its second generation opens.
  const bool pool_kept = pool_root && pool_root->has_value() && pre && pre->shielded_untouched &&
                         (state.shielded.v7 || !ormek_header::v7_pool_active(height));
  std::optional<Hash32> kept_root;
  if (pool_kept) kept_root = **pool_root;
  if (pool_root) pool_root->reset();
  // The caller's state is already a copy (an error may leave it partly changed), so the
  // commit works on it directly: a run's copy then changes the leaves it made in place.
  auto roots = ormek_state::commit_state_transition_in_place(state, block.transition, height, schedule, pre);
  if (!roots.ok()) return Err(plain("state commit failed: " + roots.error().message()));
  const auto& r = *roots;
  const auto& h = block.header;
  if (r.wallet_state_root != h.wallet_state_root || r.dex_state_root != h.dex_state_root ||
      r.event_log_root != h.event_log_root || r.contract_state_root != h.contract_state_root)
    return Err(plain(fmt::format("STATE DIVERGENCE at height {} \xE2\x80\x94 local roots != header roots", height)));
  const Hash32 local = kept_root ? *kept_root : state.shielded_pool_root();
  const bool required = ormek_header::shielded_pool_root_required(height);
  if (h.shielded_pool_root ? (!required || *h.shielded_pool_root != local) : required)
    return Err(plain(fmt::format("STATE DIVERGENCE at height {} \xE2\x80\x94 shielded pool root: header {} != local {}",
                                 height, h.shielded_pool_root ? hex64(*h.shielded_pool_root) : std::string("none"),
                                 hex64(local))));
  if (height == ormek_header::shielded_pool_root_activation_height())
    fmt::print(stderr, "\U0001F50F shielded pool root ACTIVE from height {} \xE2\x80\x94 header commits {} (notes {}, nullifiers {})\n",
               height, hex64(local), state.shielded.notes.size(), state.shielded.nullifiers.size());
  if (pool_root) *pool_root = local;
  return {};
}

namespace {

// A passing Ed25519Hot header is remembered, so the door does not verify it again.
bool header_passes(const Block& block, const ProducerGate& gate) {
  if (!memoizable(block.header)) return check_header(block, gate).ok();
  const Hash32 hash = header_hash(block);
  return check_header(block, gate, &hash).ok();
}

}  // namespace

namespace {

// True for a header whose hash is remembered and which passed the precheck and the gate
// under these pins and settings before (check_header's verdict then); nothing otherwise.
// Costs no header hash, precheck or signature check, so the caller can ask it of a whole
// answer on its own thread.
std::optional<bool> passed_before(const Block& block, const ProducerGate& gate) {
  if (!gate.rule || !memoizable(block.header)) return std::nullopt;
  const auto found = remembered_header_hashes().find(block.header, RememberedHeaderHashes::passed_under(gate));
  if (!found) return std::nullopt;
  if (found->second) return true;
  if (!passed_headers().contains(memo_key(found->first, gate))) return std::nullopt;
  return true;
}

}  // namespace

namespace {

// verify_all_parallel's flags as bytes. `uniform`, when given, is cleared when a pool
// thread's precheck setting (a per-thread value) differs from the caller's, so that the
// caller's setting does not name what those headers were checked under.
std::vector<uint8_t> verify_all(const std::vector<Block>& blocks, const ProducerGate& gate, bool* uniform) {
  // vector<bool> packs bits: write through bytes so parallel writers never share a word.
  std::vector<uint8_t> flags(blocks.size(), 0);
  // An answer its request task checked comes to the loop all remembered: its verdicts are
  // taken here without the pool, which meanwhile checks the next answers.
  std::vector<size_t> rest;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto v = passed_before(blocks[i], gate))
      flags[i] = *v;
    else
      rest.push_back(i);
  }
  if (rest.size() >= 16) {
    // Isolated: the caller (the node loop, a request task) waits only for its own blocks,
    // never running another caller's work meanwhile.
    const uint64_t activation = ormek_header::shielded_pool_root_activation_height();
    std::atomic<bool> same{true};
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t(0), rest.size(), [&](size_t j) {
        if (uniform && ormek_header::shielded_pool_root_activation_height() != activation)
          same.store(false, std::memory_order_relaxed);
        flags[rest[j]] = header_passes(blocks[rest[j]], gate);
      });
    });
    if (uniform && !same.load()) *uniform = false;
  } else {
    for (size_t i : rest) flags[i] = header_passes(blocks[i], gate);
  }
  return flags;
}

std::vector<Block> kept_blocks(std::vector<Block> blocks, const std::vector<uint8_t>& flags) {
  // The loop's second check of an answer mostly keeps every block: hand it back as it came.
  if (std::find(flags.begin(), flags.end(), 0) == flags.end()) return blocks;
  std::vector<Block> kept;
  kept.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i)
    if (flags[i]) kept.push_back(std::move(blocks[i]));
  return kept;
}

}  // namespace

std::vector<bool> verify_all_parallel(const std::vector<Block>& blocks, const ProducerGate& gate) {
  const auto flags = verify_all(blocks, gate, nullptr);
  return std::vector<bool>(flags.begin(), flags.end());
}

std::vector<Block> checked_blocks(std::vector<Block> blocks, const ProducerGate& gate) {
  const auto flags = verify_all(blocks, gate, nullptr);
  return kept_blocks(std::move(blocks), flags);
}

CheckedBlocks checked_blocks_under(std::vector<Block> blocks, const ProducerGate& gate) {
  // The setting is read on both sides of the checks: a verdict names it only when every
  // header was checked under the one value.
  const CheckedUnder before = checked_under(gate);
  bool uniform = true;
  const auto flags = verify_all(blocks, gate, &uniform);
  CheckedBlocks out{kept_blocks(std::move(blocks), flags), std::nullopt};
  if (uniform && checked_under(gate) == before) out.under = before;
  return out;
}

std::vector<Block> still_checked(CheckedBlocks checked, const ProducerGate& gate) {
  // Every verdict is a function of the header and of what `under` names, so a list that
  // passed under what the gate checks under now passes again, block for block.
  if (checked.under && *checked.under == checked_under(gate)) return std::move(checked.blocks);
  return checked_blocks(std::move(checked.blocks), gate);
}

}  // namespace ormek_pipeline::chain
