// Block cache: decoded data blocks of sorted tables, evicted least
// recently used by bytes. Thread-safe; sharded by key so that readers on many threads
// rarely meet on one lock. Each shard is an exact LRU over its share of the budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/shared_bytes.hpp"

namespace vesk_db::cache {

// Buffers of decoded blocks come from one process-wide pool. Blocks are decoded on
// whichever thread misses and freed on whichever thread evicts them, so with plain malloc
// each reading thread's heap grows to hold what it inserted while the evicting threads'
// heaps keep the holes: the cache's 16 MiB then costs several times that. The pool hands
// a freed buffer of the same size class to the next decode, on any thread.
namespace block_pool {
void* allocate(size_t bytes);
void deallocate(void* p, size_t bytes) noexcept;
// Bytes of freed buffers the pool holds for reuse (bounded).
size_t pooled_bytes();
}  // namespace block_pool

// Allocates bytes without zeroing them (a decoded block is written whole by the
// decompressor, so clearing it first would only touch cold memory twice), from the pool.
template <class T>
struct UninitAllocator : vesk_core::DefaultInitAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(block_pool::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { block_pool::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
};
using BlockBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// A cached piece of a table: its bytes and, for decoded blocks, the start offsets of its
// well-formed entries (so searches can bisect). Immutable.
struct CachedBuf {
  BlockBytes data;
  std::vector<uint32_t> offsets;
  bool malformed = false;  // an entry ran past the end; offsets cover the part before it
};
using SharedBuf = std::shared_ptr<const CachedBuf>;

// file: the table's process-wide id (file_id_for); offset: relative to the data start.
struct BlockKey {
  uint64_t file = 0;
  uint64_t offset = 0;
  bool operator==(const BlockKey&) const = default;
};
struct BlockKeyHash {
  size_t operator()(const BlockKey& k) const noexcept {
    uint64_t x = k.file * 0x9E3779B97F4A7C15ull ^ (k.offset + 0x632BE59BD9B4E019ull);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return size_t(x ^ (x >> 32));
  }
};

// The stable id of a table path within this process (same path -> same id).
uint64_t file_id_for(const std::filesystem::path& path);

// One least-recently-used list with its own lock and byte budget. Each entry is one
// node that sits both in a hash chain and in the recency list, so a hit costs one hash
// and a short chain walk, a miss's insert one allocation, and an eviction no lookup.
class LruShard {
 public:
  explicit LruShard(uint64_t capacity);
  ~LruShard();
  LruShard(const LruShard&) = delete;
  LruShard& operator=(const LruShard&) = delete;
  std::optional<SharedBuf> get(const BlockKey& key);
  void put(const BlockKey& key, SharedBuf data);
  size_t invalidate_file(uint64_t file);
  uint64_t used() const;
  size_t size() const;

 private:
  struct Node {
    BlockKey key;
    SharedBuf data;
    uint64_t len = 0;
    size_t hash = 0;
    Node* prev = nullptr;   // recency list, toward the most recent
    Node* next = nullptr;   // recency list, toward the least recent
    Node* chain = nullptr;  // next node of the same hash bucket
  };
  Node** slot(const BlockKey& key, size_t hash);  // the link that points at key's node (or at null)
  void unlink(Node* n);                           // out of the recency list
  Node* detach(Node* n);                          // out of both, not freed
  void remove(Node* n);                           // out of both, freed
  void grow();
  mutable std::mutex mu_;
  Node head_;                  // recency sentinel: head_.next is the most recent
  std::vector<Node*> buckets_;  // a power of two in size
  size_t count_ = 0;
  uint64_t used_ = 0;
  uint64_t capacity_;
};

class BlockCache {
 public:
  // shards: a power of two; each shard gets capacity / shards bytes.
  explicit BlockCache(uint64_t capacity, size_t shards = 16);
  std::optional<SharedBuf> get(const BlockKey& key);
  void put(const BlockKey& key, SharedBuf data);
  // Drops every entry of the table; returns how many were dropped.
  size_t invalidate_sst(const std::filesystem::path& path);
  size_t invalidate_file(uint64_t file);
  uint64_t used() const;
  size_t size() const;

 private:
  LruShard& shard(const BlockKey& k) { return *shards_[BlockKeyHash{}(k) & (shards_.size() - 1)]; }
  std::vector<std::unique_ptr<LruShard>> shards_;
};

}  // namespace vesk_db::cache
