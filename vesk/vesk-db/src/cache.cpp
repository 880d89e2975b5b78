// Sharded byte-budget LRU of decoded blocks and index groups.
#include "vesk_db/cache.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

// A pooled buffer is poisoned for AddressSanitizer while it waits for reuse, so a read
// of a freed block is still reported.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VESK_DB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VESK_DB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VESK_DB_POISON(p, n) ((void)(p), (void)(n))
#define VESK_DB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
#include <unordered_map>
#include <string>

namespace vesk_db::cache {

namespace block_pool {
namespace {
// Size classes of 128 bytes up to 64 KiB; larger buffers bypass the pool. A block is cut
// once it holds 4 KiB, so nearly all decoded blocks fall into two or three classes.
constexpr size_t kGrain = 128, kLargest = 64 * 1024, kClasses = kLargest / kGrain + 1;
// Freed buffers kept for reuse, in bytes. Evictions and inserts come in pairs once the
// cache is full, so a small reserve covers the mix of classes; the rest goes back to malloc.
constexpr size_t kPoolCap = 2 << 20;
// The reserve is split into stripes, each thread using its own first, so that threads
// decoding blocks at once do not queue on one lock; a thread whose stripe has no buffer of
// the class takes one from another stripe, so a buffer freed on one thread still serves a
// decode on any other. The buffer freed last of each class up to 8 KiB waits in a slot of
// its own and serves the next decode first, whichever thread freed it, as one shared
// last-in-first-out pool would.
constexpr size_t kRecentClasses = 8192 / kGrain + 1, kRecentCap = 8192 * kRecentClasses / 2;
constexpr size_t kStripes = 16, kStripeCap = (kPoolCap - kRecentCap) / kStripes;
std::atomic<void*> recent[kRecentClasses];

struct alignas(64) Stripe {
  std::mutex mu;
  std::vector<void*> free[kClasses];
  size_t bytes = 0;                      // guarded by mu
  std::atomic<size_t> bytes_hint{0};     // bytes, readable without mu (skips empty stripes)
};
Stripe* stripes() {
  static Stripe* p = new Stripe[kStripes];  // never destroyed: blocks may be freed while the process exits
  return p;
}
size_t own_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}
size_t class_of(size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

void* take(Stripe& st, size_t c) {
  if (st.bytes_hint.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lk(st.mu);
  if (st.free[c].empty()) return nullptr;
  void* b = st.free[c].back();
  st.free[c].pop_back();
  st.bytes -= c * kGrain;
  st.bytes_hint.store(st.bytes, std::memory_order_relaxed);
  VESK_DB_UNPOISON(b, c * kGrain);
  return b;
}

bool keep(Stripe& st, void* b, size_t c) noexcept {
  if (st.bytes_hint.load(std::memory_order_relaxed) + c * kGrain > kStripeCap) return false;
  std::lock_guard lk(st.mu);
  if (st.bytes + c * kGrain > kStripeCap) return false;
  try {
    st.free[c].push_back(b);
  } catch (...) {
    return false;  // no room to remember it
  }
  st.bytes += c * kGrain;
  st.bytes_hint.store(st.bytes, std::memory_order_relaxed);
  VESK_DB_POISON(b, c * kGrain);
  return true;
}
}  // namespace

void* allocate(size_t bytes) {
  if (bytes == 0 || bytes > kLargest) return ::operator new(bytes == 0 ? 1 : bytes);
  const size_t c = class_of(bytes);
  if (c < kRecentClasses && recent[c].load(std::memory_order_relaxed)) {
    if (void* b = recent[c].exchange(nullptr, std::memory_order_acquire)) {
      VESK_DB_UNPOISON(b, c * kGrain);
      return b;
    }
  }
  const size_t own = own_stripe();
  for (size_t i = 0; i < kStripes; ++i) {
    if (void* b = take(stripes()[(own + i) % kStripes], c)) return b;
  }
  return ::operator new(c * kGrain);
}

void deallocate(void* b, size_t bytes) noexcept {
  if (!b) return;
  if (bytes == 0 || bytes > kLargest) {
    ::operator delete(b);
    return;
  }
  const size_t c = class_of(bytes);
  if (c < kRecentClasses) {
    VESK_DB_POISON(b, c * kGrain);
    b = recent[c].exchange(b, std::memory_order_acq_rel);  // the one it displaces goes on
    if (!b) return;
    VESK_DB_UNPOISON(b, c * kGrain);
  }
  const size_t own = own_stripe();
  for (size_t i = 0; i < kStripes; ++i) {
    if (keep(stripes()[(own + i) % kStripes], b, c)) return;
  }
  ::operator delete(b);
}

size_t pooled_bytes() {
  size_t n = 0;
  for (size_t c = 0; c < kRecentClasses; ++c) n += recent[c].load(std::memory_order_relaxed) ? c * kGrain : 0;
  for (size_t i = 0; i < kStripes; ++i) {
    std::lock_guard lk(stripes()[i].mu);
    n += stripes()[i].bytes;
  }
  return n;
}
}  // namespace block_pool

uint64_t file_id_for(const std::filesystem::path& path) {
  // Never destroyed: background threads may still use it while the process exits.
  struct Registry {
    std::shared_mutex mu;
    std::unordered_map<std::string, uint64_t> ids;
  };
  static Registry* reg = new Registry();
  std::string key = path.lexically_normal().string();
  {
    std::shared_lock lk(reg->mu);
    auto it = reg->ids.find(key);
    if (it != reg->ids.end()) return it->second;
  }
  std::unique_lock lk(reg->mu);
  auto [it, inserted] = reg->ids.emplace(key, reg->ids.size() + 1);
  return it->second;
}

namespace {
// Bucket index from the hash bits above those that chose the shard.
inline size_t bucket_of(size_t hash, size_t buckets) { return (hash >> 8) & (buckets - 1); }
}  // namespace

LruShard::LruShard(uint64_t capacity) : buckets_(16, nullptr), capacity_(capacity) {
  head_.prev = head_.next = &head_;
}

LruShard::~LruShard() {
  for (Node* n = head_.next; n != &head_;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

LruShard::Node** LruShard::slot(const BlockKey& key, size_t hash) {
  Node** p = &buckets_[bucket_of(hash, buckets_.size())];
  while (*p && !((*p)->hash == hash && (*p)->key == key)) p = &(*p)->chain;
  return p;
}

void LruShard::unlink(Node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

LruShard::Node* LruShard::detach(Node* n) {
  Node** p = slot(n->key, n->hash);
  *p = n->chain;
  unlink(n);
  used_ = used_ > n->len ? used_ - n->len : 0;  // never below zero
  --count_;
  return n;
}

void LruShard::remove(Node* n) { delete detach(n); }

void LruShard::grow() {
  std::vector<Node*> bigger(buckets_.size() * 2, nullptr);
  for (Node* n = head_.next; n != &head_; n = n->next) {
    Node*& b = bigger[bucket_of(n->hash, bigger.size())];
    n->chain = b;
    b = n;
  }
  buckets_.swap(bigger);
}

std::optional<SharedBuf> LruShard::get(const BlockKey& key) {
  const size_t h = BlockKeyHash{}(key);
  std::lock_guard lk(mu_);
  Node* n = *slot(key, h);
  if (!n) return std::nullopt;
  if (head_.next != n) {
    unlink(n);
    n->next = head_.next;
    n->prev = &head_;
    head_.next->prev = n;
    head_.next = n;
  }
  return n->data;
}

void LruShard::put(const BlockKey& key, SharedBuf data) {
  const uint64_t len = data ? data->data.size() : 0;
  if (len > capacity_) return;  // never cached
  const size_t h = BlockKeyHash{}(key);
  // Allocation and freeing stay outside the lock, which every read of the shard takes:
  // a thread holding it must not wait on the heap (or be preempted there) meanwhile.
  std::unique_ptr<Node> fresh(new Node());
  Node* victims = nullptr;  // evicted, chained through `chain`, freed after the lock
  SharedBuf old;
  {
    std::lock_guard lk(mu_);
    Node** p = slot(key, h);
    Node* n = *p;
    if (n) {
      unlink(n);
      used_ = used_ > n->len ? used_ - n->len : 0;
      old = std::move(n->data);
    } else {
      n = fresh.release();
      n->key = key;
      n->hash = h;
      *p = n;
      ++count_;
    }
    n->data = std::move(data);
    n->len = len;
    n->next = head_.next;
    n->prev = &head_;
    head_.next->prev = n;
    head_.next = n;
    used_ += len;
    // The new entry is at the front and fits alone, so it is never its own victim.
    while (used_ > capacity_ && head_.prev != &head_) {
      Node* v = detach(head_.prev);
      v->chain = victims;
      victims = v;
    }
    if (count_ > buckets_.size()) grow();
  }
  while (victims) {
    Node* next = victims->chain;
    delete victims;
    victims = next;
  }
}

size_t LruShard::invalidate_file(uint64_t file) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (Node* e = head_.next; e != &head_;) {
    Node* next = e->next;
    if (e->key.file == file) {
      remove(e);
      ++n;
    }
    e = next;
  }
  return n;
}

uint64_t LruShard::used() const {
  std::lock_guard lk(mu_);
  return used_;
}
size_t LruShard::size() const {
  std::lock_guard lk(mu_);
  return count_;
}

BlockCache::BlockCache(uint64_t capacity, size_t shards) {
  size_t n = 1;
  while (n < shards) n <<= 1;
  for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<LruShard>(capacity / n));
}

std::optional<SharedBuf> BlockCache::get(const BlockKey& key) { return shard(key).get(key); }
void BlockCache::put(const BlockKey& key, SharedBuf data) { shard(key).put(key, std::move(data)); }
size_t BlockCache::invalidate_sst(const std::filesystem::path& path) { return invalidate_file(file_id_for(path)); }
size_t BlockCache::invalidate_file(uint64_t file) {
  size_t n = 0;
  for (auto& s : shards_) n += s->invalidate_file(file);
  return n;
}
uint64_t BlockCache::used() const {
  uint64_t u = 0;
  for (const auto& s : shards_) u += s->used();
  return u;
}
size_t BlockCache::size() const {
  size_t u = 0;
  for (const auto& s : shards_) u += s->size();
  return u;
}

}  // namespace vesk_db::cache
