// PMap: a persistent ordered map, a copy-on-write B+tree whose nodes are shared between
// copies. Leaves hold up to LeafCap entries in sorted arrays (keys apart from values, so
// a search touches only keys); inner nodes hold up to InnerCap children, each with a lower
// bound of its keys. Copying is O(1); a write copies only the leaf it touches and that
// leaf's ancestors, and only where another copy can still see them. Iteration is in
// ascending key order, leaf by leaf.
//
// Ownership: each map carries an owner id; a node stamped with the map's id was made by
// this map since its last copy and is seen by no other map, so it is changed in place.
// Copying re-stamps both sides with fresh ids, freezing every node they share. Many
// writes between two copies (a block's commit) thus copy each touched node once.
// Threading: node counts are atomic, so copies may live and change on different threads;
// one map is not safe against a concurrent writer (callers hold the ledger exclusively to
// write). Copying from the same map on several threads at once is safe.
//
// Shape: a leaf or inner node below half full is merged with a neighbour when both fit in
// one node; nodes are otherwise left as they are (so every two neighbours together hold
// at least a node's worth, and depth stays logarithmic).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ormek_state {

namespace pmap_detail {
uint64_t fresh_owner() noexcept;

// Three-way key order. 32-byte ids (and pairs of them), the ledger's keys, compare as
// four big-endian words: the same order as byte by byte.
template <class K>
int cmp(const K& a, const K& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
inline int cmp(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  return 0;
}
template <class A, class B>
int cmp(const std::pair<A, B>& a, const std::pair<A, B>& b) {
  const int c = cmp(a.first, b.first);
  return c ? c : cmp(a.second, b.second);
}

// A key's first 64 bits in key order (a < b implies prefix(a) <= prefix(b)): searches run
// over a node's packed prefixes and compare whole keys only on a tie. Keys without one
// give 0 (every search then compares whole keys).
template <class K>
uint64_t prefix(const K& k) {
  if constexpr (std::is_integral_v<K> && std::is_unsigned_v<K>) return uint64_t(k);
  else return 0;
}
inline uint64_t prefix(const std::array<uint8_t, 32>& a) {
  uint64_t x;
  std::memcpy(&x, a.data(), 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}
template <class A, class B>
uint64_t prefix(const std::pair<A, B>& p) {
  return prefix(p.first);
}

#ifndef ORMEK_PMAP_NODE_CACHE
#define ORMEK_PMAP_NODE_CACHE 1
#endif
// Under AddressSanitizer a free node's slot is poisoned until it is handed out again, so
// a use after free is still caught while the tests run the pool the node runs.
#if defined(__SANITIZE_ADDRESS__)
#define ORMEK_PMAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORMEK_PMAP_ASAN 1
#endif
#endif
#ifdef ORMEK_PMAP_ASAN
#include <sanitizer/asan_interface.h>
#define ORMEK_PMAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ORMEK_PMAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ORMEK_PMAP_POISON(p, n) ((void)(p), (void)(n))
#define ORMEK_PMAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// Node memory. Nodes are carved from large blocks that ask the system for transparent
// huge pages (from a size's second block on, so that small maps stay on small pages): a
// ledger's hundreds of thousands of nodes then cost a page fault per 2 MiB
// rather than per 4 KiB (faults cost microseconds on virtual machines, and the general
// allocator hands freed heap back to the system and faults it in again), and one TLB
// entry covers hundreds of nodes, which random lookups feel. Freed nodes are kept for
// reuse, never returned to the system: a map's memory stays at its high-water mark. Each
// thread keeps up to kMax free nodes of each size and trades batches with a shared list
// of that size (pmap.cpp). ORMEK_PMAP_NODE_CACHE=0 at build time gives plain new and
// delete instead.
// A fresh run of `count` slots of `size` bytes each (size a multiple of 64), 64-byte aligned.
void* pool_carve(size_t size, size_t count);
// The shared list of free nodes of `size` bytes: put adds n, take moves up to max out.
// (A node that cannot be listed for lack of memory is dropped: put does not fail.)
void pool_put(size_t size, void* const* nodes, size_t n) noexcept;
size_t pool_take(size_t size, void** out, size_t max);

// Pooled nodes of one size share blocks of kPoolBlock bytes on kPoolBlock boundaries. A
// block starts with its slot size and the offset of its first slot, then the reference
// counts of all its slots side by side: copying an inner node adds one to each child's
// count and dropping an old version takes it off again, and those tens of thousands of
// updates per commit then hit a few hundred kilobytes of counts (in cache) instead of a
// line of each child node.
inline constexpr size_t kPoolBlock = size_t(8) << 20;
struct PoolBlockHead {
  uint32_t slot;   // bytes per node
  uint32_t first;  // offset of slot 0
};
inline constexpr size_t kPoolCounts = 64;  // offset of the counts
inline std::atomic<uint32_t>& pooled_count(const void* node) {
  const auto a = reinterpret_cast<uintptr_t>(node);
  const uintptr_t base = a & ~uintptr_t(kPoolBlock - 1);
  const auto* h = reinterpret_cast<const PoolBlockHead*>(base);
  const uint32_t i = uint32_t(a - base - h->first) / h->slot;
  return std::launder(reinterpret_cast<std::atomic<uint32_t>*>(base + kPoolCounts))[i];
}

inline thread_local bool tl_node_cache_gone = false;  // trivially destructible: readable at thread exit
template <size_t Size>
struct NodeCache {
  static constexpr size_t kSlot = (Size + 63) / 64 * 64;
  static constexpr size_t kMax = 16384;
  static constexpr size_t kBatch = 256;
  std::vector<void*> free;
  ~NodeCache() {
    tl_node_cache_gone = true;
    if (!free.empty()) pool_put(kSlot, free.data(), free.size());
  }
  static void* take() {
#if ORMEK_PMAP_NODE_CACHE
    if (tl_node_cache_gone) {
      void* p;
      if (!pool_take(kSlot, &p, 1)) return pool_carve(kSlot, 1);
      ORMEK_PMAP_UNPOISON(p, kSlot);
      return p;
    }
    auto& f = list().free;
    if (f.empty()) refill(f);
    void* p = f.back();
    f.pop_back();
    ORMEK_PMAP_UNPOISON(p, kSlot);
    // The next node handed out is about to be written whole (a copy of a shared node, in
    // a commit one after another): its lines are asked for now, not at the first store.
    if (!f.empty()) {
      const char* c = static_cast<const char*>(f.back());
      for (size_t o = 0; o < Size; o += 64) __builtin_prefetch(c + o, 1);
    }
    return p;
#else
    return ::operator new(Size);
#endif
  }
  static void give(void* p) noexcept {
#if ORMEK_PMAP_NODE_CACHE
    ORMEK_PMAP_POISON(p, kSlot);
    if (tl_node_cache_gone) {
      pool_put(kSlot, &p, 1);
      return;
    }
    auto& f = list().free;
    if (f.size() >= kMax) {
      // Half to the shared list in one batch, so that a thread that only frees (the
      // holder of an old ledger version) does not take a lock per node.
      const size_t keep = kMax / 2;
      pool_put(kSlot, f.data() + keep, f.size() - keep);
      f.resize(keep);
    }
    try {
      f.push_back(p);
    } catch (...) {
      pool_put(kSlot, &p, 1);
    }
#else
    ::operator delete(p);
#endif
  }
  static NodeCache& list() {
    thread_local NodeCache c;
    return c;
  }

 private:
  static void refill(std::vector<void*>& f) {
    f.resize(kBatch);
    size_t got = pool_take(kSlot, f.data(), kBatch);
    if (got == 0) {
      // Handed out from the back: the slots go in ascending address order, so that
      // nodes made one after another (a map read from bytes) lie side by side.
      auto* run = static_cast<unsigned char*>(pool_carve(kSlot, kBatch));
      for (size_t i = 0; i < kBatch; ++i) f[i] = run + (kBatch - 1 - i) * kSlot;
      got = kBatch;
    }
    f.resize(got);
  }
};

// Node sizes: about 2 KiB of entries per node, within [8, 64] entries.
constexpr size_t node_cap(size_t entry_bytes) {
  const size_t n = 2048 / entry_bytes;
  return n < 8 ? 8 : (n > 64 ? 64 : n);
}

// Arrays of T in raw storage: [0, n) constructed, the rest not.
template <class T>
struct Slots {
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;
  // Opens position i of n live entries (i <= n) and constructs x there.
  static void insert(T* a, size_t n, size_t i, T&& x) {
    if constexpr (kTrivial) {
      std::memmove(static_cast<void*>(a + i + 1), a + i, (n - i) * sizeof(T));
      ::new (static_cast<void*>(a + i)) T(std::move(x));
    } else {
      if (i == n) {
        ::new (static_cast<void*>(a + n)) T(std::move(x));
        return;
      }
      ::new (static_cast<void*>(a + n)) T(std::move(a[n - 1]));
      std::move_backward(a + i, a + n - 1, a + n);
      a[i] = std::move(x);
    }
  }
  // Closes position i of n live entries.
  static void remove(T* a, size_t n, size_t i) {
    if constexpr (kTrivial) {
      std::memmove(static_cast<void*>(a + i), a + i + 1, (n - i - 1) * sizeof(T));
    } else {
      std::move(a + i + 1, a + n, a + i);
      a[n - 1].~T();
    }
  }
  // Constructs dst[0, n) from src[0, n) (moved when `move`).
  static void copy(T* dst, T* src, size_t n, bool move) {
    if constexpr (kTrivial) {
      if (n) std::memcpy(static_cast<void*>(dst), src, n * sizeof(T));
    } else if (move) {
      std::uninitialized_move_n(src, n, dst);
    } else {
      std::uninitialized_copy_n(src, n, dst);
    }
  }
  static void destroy(T* a, size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>) std::destroy_n(a, n);
  }
};
}  // namespace pmap_detail

template <class K, class V, size_t LeafCap = pmap_detail::node_cap(sizeof(K) + sizeof(V)),
          size_t InnerCap = pmap_detail::node_cap(sizeof(K) + sizeof(void*))>
class PMap {
  static_assert(LeafCap >= 4 && InnerCap >= 4);
  using KS = pmap_detail::Slots<K>;
  using VS = pmap_detail::Slots<V>;

  // A node's reference count: the number of parents and maps that hold it. Pooled nodes
  // keep it in their block's count array (see pooled_count), others in the node.
  struct Node {
#if !ORMEK_PMAP_NODE_CACHE
    std::atomic<uint32_t> count{1};
#endif
    uint32_t n = 0;
    uint64_t owner = 0;
    const bool leaf;
    Node(bool is_leaf, uint64_t o) : owner(o), leaf(is_leaf) {
#if ORMEK_PMAP_NODE_CACHE
      pmap_detail::pooled_count(this).store(1, std::memory_order_relaxed);
#endif
    }
  };
  static std::atomic<uint32_t>& rc(const Node* n) {
#if ORMEK_PMAP_NODE_CACHE
    return pmap_detail::pooled_count(n);
#else
    return const_cast<Node*>(n)->count;
#endif
  }
  struct Leaf : Node {
    uint64_t pre[LeafCap];  // prefix(keys()[i])
    alignas(K) unsigned char kraw[LeafCap * sizeof(K)];
    alignas(V) unsigned char vraw[LeafCap * sizeof(V)];
    explicit Leaf(uint64_t o) : Node(true, o) {}
    Leaf(const Leaf& x, uint64_t o) : Node(true, o) {
      std::memcpy(pre, x.pre, x.n * sizeof(uint64_t));
      KS::copy(keys(), const_cast<Leaf&>(x).keys(), x.n, false);
      VS::copy(vals(), const_cast<Leaf&>(x).vals(), x.n, false);
      this->n = x.n;
    }
    ~Leaf() {
      KS::destroy(keys(), this->n);
      VS::destroy(vals(), this->n);
    }
    static void* operator new(size_t) { return pmap_detail::NodeCache<sizeof(Leaf)>::take(); }
    static void operator delete(void* p) noexcept { pmap_detail::NodeCache<sizeof(Leaf)>::give(p); }
    K* keys() { return std::launder(reinterpret_cast<K*>(kraw)); }
    V* vals() { return std::launder(reinterpret_cast<V*>(vraw)); }
    const K* keys() const { return std::launder(reinterpret_cast<const K*>(kraw)); }
    const V* vals() const { return std::launder(reinterpret_cast<const V*>(vraw)); }
  };
  // keys[i] (i >= 1) is at most every key under kids[i] and above every key under
  // kids[i - 1]; keys[0] is not used to route.
  struct Inner : Node {
    uint64_t pre[InnerCap];  // prefix(keys()[i])
    Node* kids[InnerCap];
    alignas(K) unsigned char kraw[InnerCap * sizeof(K)];
    explicit Inner(uint64_t o) : Node(false, o) {}
    Inner(const Inner& x, uint64_t o) : Node(false, o) {
      std::memcpy(pre, x.pre, x.n * sizeof(uint64_t));
      KS::copy(keys(), const_cast<Inner&>(x).keys(), x.n, false);
      std::memcpy(kids, x.kids, x.n * sizeof(Node*));
      for (uint32_t i = 0; i < x.n; ++i) rc(kids[i]).fetch_add(1, std::memory_order_relaxed);
      this->n = x.n;
    }
    ~Inner() { KS::destroy(keys(), this->n); }
    static void* operator new(size_t) { return pmap_detail::NodeCache<sizeof(Inner)>::take(); }
    static void operator delete(void* p) noexcept { pmap_detail::NodeCache<sizeof(Inner)>::give(p); }
    K* keys() { return std::launder(reinterpret_cast<K*>(kraw)); }
    const K* keys() const { return std::launder(reinterpret_cast<const K*>(kraw)); }
  };

  static_assert(alignof(Leaf) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && alignof(Inner) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }

 public:
  using key_type = K;
  using mapped_type = V;
  static constexpr size_t kLeafCap = LeafCap;
  static constexpr size_t kInnerCap = InnerCap;

  PMap() : owner_(pmap_detail::fresh_owner()) {}
  PMap(const PMap& o) : root_(o.root_), size_(o.size_), owner_(pmap_detail::fresh_owner()) {
    if (root_) rc(root_).fetch_add(1, std::memory_order_relaxed);
    o.owner_.store(pmap_detail::fresh_owner(), std::memory_order_relaxed);
  }
  PMap(PMap&& o) noexcept : root_(o.root_), size_(o.size_), owner_(o.owner_.load(std::memory_order_relaxed)) {
    o.root_ = nullptr;
    o.size_ = 0;
    o.owner_.store(pmap_detail::fresh_owner(), std::memory_order_relaxed);
  }
  PMap& operator=(const PMap& o) {
    if (this != &o) {
      PMap tmp(o);
      swap(tmp);
    }
    return *this;
  }
  PMap& operator=(PMap&& o) noexcept {
    if (this != &o) {
      PMap tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~PMap() { release(root_); }

  void swap(PMap& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    uint64_t a = owner_.load(std::memory_order_relaxed), b = o.owner_.load(std::memory_order_relaxed);
    owner_.store(b, std::memory_order_relaxed);
    o.owner_.store(a, std::memory_order_relaxed);
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() {
    release(root_);
    root_ = nullptr;
    size_ = 0;
  }

  const V* find(const K& k) const {
    const Node* n = root_;
    if (!n) return nullptr;
    while (!n->leaf) n = as_inner(n)->kids[route(as_inner(n), k)];
    const Leaf* l = as_leaf(n);
    const uint32_t i = lower(l, k);
    return i < l->n && pmap_detail::cmp(l->keys()[i], k) == 0 ? &l->vals()[i] : nullptr;
  }
  bool contains(const K& k) const { return find(k) != nullptr; }

  // Brings into cache what lookups of `keys` will read, walking all of them down the tree
  // one level at a time, so that their misses overlap instead of following one another.
  // A hint only: nothing changes. With `for_write`, a leaf that the write will copy (one
  // this map shares) is fetched whole. At most kPrefetchMax keys are taken.
  static constexpr size_t kPrefetchMax = 32;
  void prefetch(const K* keys, size_t count, bool for_write) const {
    if (!root_ || root_->leaf) return;
    count = std::min(count, kPrefetchMax);
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    const Node* at[kPrefetchMax];
    for (size_t j = 0; j < count; ++j) at[j] = root_;
    // Every leaf lies at the same depth: the first key tells when the walk has got there.
    while (count && !at[0]->leaf) {
      for (size_t j = 0; j < count; ++j) {
        const Inner* in = as_inner(at[j]);
        at[j] = in->kids[route(in, keys[j])];
        fetch(at[j], kSearchBytes);  // not read here: the next round reads it
      }
    }
    for (size_t j = 0; j < count; ++j) {
      const Leaf* l = as_leaf(at[j]);
      if (for_write && l->owner != me) {
        fetch(l, sizeof(Leaf));
      } else {
        const uint32_t i = std::min<uint32_t>(lower(l, keys[j]), l->n ? l->n - 1 : 0);
        fetch(l->keys() + i, sizeof(K));
        fetch(l->vals() + i, sizeof(V));
      }
    }
  }

  // The value under k, to change in place (its leaf and ancestors made this map's own
  // first), or nullptr when absent (nothing is copied then).
  V* find_mut(const K& k) {
    // The search runs once; the walk that takes the nodes over follows its positions (a
    // copy keeps its original's layout).
    constexpr size_t kDepth = 48;  // deeper than any real tree; past it, positions are searched again
    uint32_t path[kDepth];
    size_t depth = 0;
    const Node* n = root_;
    if (!n) return nullptr;
    while (!n->leaf) {
      const uint32_t c = route(as_inner(n), k);
      if (depth < kDepth) path[depth] = c;
      ++depth;
      n = as_inner(n)->kids[c];
    }
    const uint32_t at = lower(as_leaf(n), k);
    if (at >= n->n || pmap_detail::cmp(as_leaf(n)->keys()[at], k) != 0) return nullptr;
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    Node** slot = &root_;
    for (size_t d = 0; d < depth; ++d) {
      Inner* in = as_inner(*slot = own(*slot, me));
      slot = &in->kids[d < kDepth ? path[d] : route(in, k)];
    }
    return &as_leaf(*slot = own(*slot, me))->vals()[at];
  }

  // Inserts or overwrites. Returns true when the key was absent.
  bool insert_or_assign(const K& k, V v) {
    if (V* cur = find_mut(k)) {
      *cur = std::move(v);
      return false;
    }
    insert_absent(k, std::move(v));
    return true;
  }
  // Inserts k, which the caller knows to be absent (a search of this map, with no write
  // since, missed it): insert_or_assign without its search.
  void insert_absent(const K& k, V v) {
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    if (!root_) root_ = new Leaf(me);
    K sep{};
    if (Node* right = insert_at(root_, k, std::move(v), me, sep, nullptr, 0)) grow_root(right, std::move(sep), me);
    ++size_;
  }
  // Inserts k when absent and returns true; returns false, changing nothing (no node is
  // copied), when k is present. One search: the insert follows the positions it found
  // (a copy keeps its original's layout), as find_mut does.
  bool try_insert(const K& k, V v) {
    constexpr size_t kDepth = 48;  // deeper than any real tree; past it, the insert searches again
    uint32_t path[kDepth];
    size_t depth = 0;
    const Node* n = root_;
    if (!n) {
      insert_absent(k, std::move(v));
      return true;
    }
    while (!n->leaf) {
      const uint32_t c = route(as_inner(n), k);
      if (depth < kDepth) path[depth] = c;
      ++depth;
      n = as_inner(n)->kids[c];
    }
    const Leaf* l = as_leaf(n);
    const uint32_t at = lower(l, k);
    if (at < l->n && pmap_detail::cmp(l->keys()[at], k) == 0) return false;
    if (depth > kDepth) {
      insert_absent(k, std::move(v));
      return true;
    }
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    K sep{};
    if (Node* right = insert_at(root_, k, std::move(v), me, sep, path, at)) grow_root(right, std::move(sep), me);
    ++size_;
    return true;
  }
  // Inserts only when absent. Returns true when inserted.
  bool insert(const K& k, V v) { return try_insert(k, std::move(v)); }
  // Removes the key if present. Returns true when it was present.
  bool erase(const K& k) {
    if (!contains(k)) return false;
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    root_ = own(root_, me);
    erase_at(root_, k, me);
    --size_;
    // An inner root left with one child gives way to it; an empty leaf root to nothing.
    while (root_ && !root_->leaf && root_->n == 1) {
      Inner* top = as_inner(root_);
      root_ = top->kids[0];
      delete top;  // this map's own (made so above): its reference moves to root_
    }
    if (root_ && root_->n == 0) clear();
    return true;
  }

  // Builds a map from entries given in strictly ascending key order, leaf by leaf, without
  // an intermediate list: `key()`/`value()` give the next entry's slots to fill, `push()`
  // keeps it. Entries out of order (or repeated) are accepted too: the builder then
  // gathers them and sorts at `finish`, the later of repeated keys winning.
  class Builder {
   public:
    Builder() : me_(pmap_detail::fresh_owner()) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder() {
      drop_slot();
      for (Node* n : leaves_) release(n);
    }
    K& key() { return spilled_ ? spill_slot().first : *open_slot().first; }
    V& value() { return spilled_ ? spill_slot().second : *open_slot().second; }
    void push() {
      if (spilled_) {
        spill_open_ = false;
        return;
      }
      open_slot();
      Leaf* l = cur_;
      const K& k = l->keys()[l->n];
      l->pre[l->n] = pmap_detail::prefix(k);
      const K* prev = l->n ? &l->keys()[l->n - 1] : (leaves_.size() > 1 ? &last_key_of_prev() : nullptr);
      slot_live_ = false;
      ++l->n;
      if (prev && !(pmap_detail::cmp(*prev, k) < 0)) spill();
    }
    // Hands the entries to m (its old contents dropped).
    void finish(PMap& m) {
      drop_slot();
      if (spilled_) {
        if (spill_open_) spill_.pop_back();
        spill_open_ = false;
        m.assign(std::move(spill_));
        return;
      }
      if (cur_ && cur_->n == 0) {
        release(cur_);
        leaves_.pop_back();
      }
      cur_ = nullptr;
      m.clear();
      size_t count = 0;
      for (Node* n : leaves_) count += n->n;
      std::vector<Node*> level = std::move(leaves_);
      leaves_.clear();
      const uint64_t owner = m.owner_.load(std::memory_order_relaxed);
      for (Node* n : level) n->owner = owner;  // unshared: the map may change them in place
      m.root_ = build_levels(level, owner);
      m.size_ = count;
    }

   private:
    std::pair<K*, V*> open_slot() {
      if (!cur_ || cur_->n == LeafCap) {
        cur_ = new Leaf(me_);
        leaves_.push_back(cur_);
      }
      if (!slot_live_) {
        ::new (static_cast<void*>(cur_->keys() + cur_->n)) K();
        ::new (static_cast<void*>(cur_->vals() + cur_->n)) V();
        slot_live_ = true;
      }
      return {cur_->keys() + cur_->n, cur_->vals() + cur_->n};
    }
    void drop_slot() {
      if (!slot_live_) return;
      KS::destroy(cur_->keys() + cur_->n, 1);
      VS::destroy(cur_->vals() + cur_->n, 1);
      slot_live_ = false;
    }
    const K& last_key_of_prev() const {
      const Leaf* p = as_leaf(leaves_[leaves_.size() - 2]);
      return p->keys()[p->n - 1];
    }
    std::pair<K, V>& spill_slot() {
      if (!spill_open_) {
        spill_.emplace_back();
        spill_open_ = true;
      }
      return spill_.back();
    }
    // Out of order: every entry so far moves to a list, in reading order.
    void spill() {
      size_t count = 0;
      for (Node* n : leaves_) count += n->n;
      spill_.reserve(count + 1);
      for (Node* n : leaves_) {
        Leaf* l = as_leaf(n);
        for (uint32_t i = 0; i < l->n; ++i) spill_.emplace_back(std::move(l->keys()[i]), std::move(l->vals()[i]));
        release(n);
      }
      leaves_.clear();
      cur_ = nullptr;
      spilled_ = true;
    }

    uint64_t me_;
    std::vector<Node*> leaves_;
    Leaf* cur_ = nullptr;
    bool slot_live_ = false;
    bool spilled_ = false;
    bool spill_open_ = false;
    std::vector<std::pair<K, V>> spill_;
  };

  // Replaces the contents with `items`, which must be strictly ascending by key: builds
  // the tree bottom-up in one pass (O(n)) instead of n inserts.
  void assign_sorted(std::vector<std::pair<K, V>>&& items) {
    Builder b;
    for (auto& [k, v] : items) {
      b.key() = std::move(k);
      b.value() = std::move(v);
      b.push();
    }
    items.clear();
    b.finish(*this);
  }
  // Replaces the contents with `items` in any order; of repeated keys the later one wins,
  // as inserting them one after another would give.
  void assign(std::vector<std::pair<K, V>>&& items) {
    bool ascending = true;
    for (size_t i = 1; i < items.size() && ascending; ++i) ascending = pmap_detail::cmp(items[i - 1].first, items[i].first) < 0;
    if (!ascending) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return pmap_detail::cmp(a.first, b.first) < 0; });
      size_t w = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        // Keep the last of each run of equal keys.
        if (i + 1 < items.size() && pmap_detail::cmp(items[i].first, items[i + 1].first) == 0) continue;
        if (w != i) items[w] = std::move(items[i]);
        ++w;
      }
      items.resize(w);
    }
    assign_sorted(std::move(items));
  }

  // Calls f(key, value) in ascending key order; f returns false to stop.
  template <class F>
  void for_each(F&& f) const {
    if (root_) each_from(root_, nullptr, f);
  }
  // Ascending from the first key not below `from`.
  template <class F>
  void for_each_from(const K& from, F&& f) const {
    if (root_) each_from(root_, &from, f);
  }
  // Calls f(keys, values, n) for each leaf in ascending order: runs of entries that lie
  // side by side in memory, for bulk readers such as the ledger's encoder.
  template <class F>
  void for_each_run(F&& f) const {
    if (root_) each_run(root_, f);
  }

  // Forward iterator over (key, value) in ascending order.
  class const_iterator {
   public:
    const_iterator() = default;
    explicit const_iterator(const Node* root) {
      if (root) descend(root);
    }
    const K& key() const { return leaf_->keys()[i_]; }
    const V& value() const { return leaf_->vals()[i_]; }
    bool done() const { return leaf_ == nullptr; }
    void next() {
      if (++i_ < leaf_->n) return;
      leaf_ = nullptr;
      while (!stack_.empty()) {
        auto& [in, j] = stack_.back();
        if (++j < in->n) {
          descend(in->kids[j]);
          return;
        }
        stack_.pop_back();
      }
    }

   private:
    void descend(const Node* n) {
      while (!n->leaf) {
        stack_.emplace_back(as_inner(n), 0u);
        n = as_inner(n)->kids[0];
      }
      leaf_ = as_leaf(n);
      i_ = 0;
      if (leaf_->n == 0) next_leaf_from_empty();
    }
    void next_leaf_from_empty() {
      i_ = 0;
      leaf_ = nullptr;
      while (!stack_.empty()) {
        auto& [in, j] = stack_.back();
        if (++j < in->n) {
          descend(in->kids[j]);
          return;
        }
        stack_.pop_back();
      }
    }
    std::vector<std::pair<const Inner*, uint32_t>> stack_;
    const Leaf* leaf_ = nullptr;
    uint32_t i_ = 0;
  };
  const_iterator iter() const { return const_iterator(root_); }

  friend bool operator==(const PMap& a, const PMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    auto x = a.iter(), y = b.iter();
    for (; !x.done(); x.next(), y.next())
      if (!(x.key() == y.key()) || !(x.value() == y.value())) return false;
    return true;
  }

  // Checks the tree's own rules (order, bounds, counts, fill): for tests.
  bool valid() const {
    if (!root_) return size_ == 0;
    size_t count = 0;
    const K* prev = nullptr;
    return valid_at(root_, nullptr, nullptr, count, prev, true) && count == size_;
  }

 private:
  // First i in [lo, n) with pre[i] >= pk.
  static uint32_t lower_pre(const uint64_t* pre, uint32_t lo, uint32_t n, uint64_t pk) {
    uint32_t len = n - lo;
    while (len > 0) {
      const uint32_t half = len / 2;
      if (pre[lo + half] < pk) {
        lo += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    return lo;
  }
  // The first i in [from, n) that is not before k, where pre[from] == prefix(k) and the
  // keys before `from` are below k: `before(key)` tells whether a key with k's prefix
  // comes before k. Keys sharing a prefix (one contract's slots, and every key of the
  // applied registry) can fill whole nodes, so a run of equal prefixes is searched by
  // halves, not key by key.
  template <class Before>
  static uint32_t past_equal(const uint64_t* pre, const K* keys, uint32_t from, uint32_t n, uint64_t pk,
                             Before before) {
    if (from + 1 == n || pre[from + 1] != pk) return before(keys[from]) ? from + 1 : from;
    uint32_t lo = from, len = n - from;
    while (len > 0) {
      const uint32_t half = len / 2;
      const uint32_t x = lo + half;
      if (pre[x] == pk && before(keys[x])) {
        lo = x + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    return lo;
  }
  // First i with keys[i] >= k.
  static uint32_t lower(const Leaf* l, const K& k) {
    const uint64_t pk = pmap_detail::prefix(k);
    const uint32_t i = lower_pre(l->pre, 0, l->n, pk);
    if (i == l->n || l->pre[i] != pk) return i;
    return past_equal(l->pre, l->keys(), i, l->n, pk, [&](const K& x) { return pmap_detail::cmp(x, k) < 0; });
  }
  // The child whose range holds k: the last i (i >= 1) with keys[i] <= k, else 0.
  static uint32_t route(const Inner* in, const K& k) {
    const uint64_t pk = pmap_detail::prefix(k);
    const uint32_t i = lower_pre(in->pre, 1, in->n, pk);
    if (i == in->n || in->pre[i] != pk) return i - 1;
    return past_equal(in->pre, in->keys(), i, in->n, pk, [&](const K& x) { return pmap_detail::cmp(x, k) <= 0; }) - 1;
  }
  // The bytes a search reads first in either kind of node: the header and the prefixes.
  static constexpr size_t kSearchBytes = sizeof(Node) + 8 * (LeafCap > InnerCap ? LeafCap : InnerCap);
  static void fetch(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o);
    __builtin_prefetch(c + bytes - 1);
  }
  static const K& first_key(const Node* n) {
    while (!n->leaf) n = as_inner(n)->kids[0];
    return as_leaf(n)->keys()[0];
  }

  static void release(Node* n) {
    if (!n) return;
    if (rc(n).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete as_leaf(n);
      return;
    }
    Inner* in = as_inner(n);
    for (uint32_t i = 0; i < in->n; ++i) release(in->kids[i]);
    delete in;
  }
  // Takes over the caller's reference to n; returns a node this map may change.
  static Node* own(Node* n, uint64_t me) {
    if (n->owner == me) return n;
    Node* c = n->leaf ? static_cast<Node*>(new Leaf(*as_leaf(n), me)) : static_cast<Node*>(new Inner(*as_inner(n), me));
    release(n);
    return c;
  }

  // A root that split: a new root above it and its new right sibling.
  void grow_root(Node* right, K&& sep, uint64_t me) {
    Inner* top = new Inner(me);
    ::new (static_cast<void*>(top->keys())) K(first_key(root_));
    ::new (static_cast<void*>(top->keys() + 1)) K(std::move(sep));
    top->pre[0] = pmap_detail::prefix(top->keys()[0]);
    top->pre[1] = pmap_detail::prefix(top->keys()[1]);
    top->kids[0] = root_;
    top->kids[1] = right;
    top->n = 2;
    root_ = top;
  }

  // Inserts an absent key under `slot` (made this map's own here). Returns the new right
  // sibling when the node split, with its lowest key in `sep`. With `path`, a search
  // that just missed k gave the child to take at each level and `leaf_at` the position
  // in the leaf, so none is searched for again.
  static Node* insert_at(Node*& slot, const K& k, V&& v, uint64_t me, K& sep, const uint32_t* path,
                         uint32_t leaf_at) {
    Node* n = slot = own(slot, me);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      uint32_t i = path ? leaf_at : lower(l, k);
      if (l->n < LeafCap) {
        put_leaf(l, i, k, std::move(v));
        return nullptr;
      }
      Leaf* r = new Leaf(me);
      const uint32_t half = uint32_t(LeafCap / 2);
      move_leaf_tail(l, r, half);
      if (i <= half) put_leaf(l, i, k, std::move(v));
      else put_leaf(r, i - half, k, std::move(v));
      sep = r->keys()[0];
      return r;
    }
    Inner* in = as_inner(n);
    const uint32_t c = path ? *path : route(in, k);
    K child_sep{};
    Node* right = insert_at(in->kids[c], k, std::move(v), me, child_sep, path ? path + 1 : nullptr, leaf_at);
    if (!right) return nullptr;
    if (in->n < InnerCap) {
      put_inner(in, c + 1, std::move(child_sep), right);
      return nullptr;
    }
    Inner* r = new Inner(me);
    const uint32_t half = uint32_t(InnerCap / 2);
    KS::copy(r->keys(), in->keys() + half, in->n - half, true);
    KS::destroy(in->keys() + half, in->n - half);
    std::memcpy(r->pre, in->pre + half, (in->n - half) * sizeof(uint64_t));
    for (uint32_t j = half; j < in->n; ++j) r->kids[j - half] = in->kids[j];
    r->n = in->n - half;
    in->n = half;
    if (c + 1 <= half) put_inner(in, c + 1, std::move(child_sep), right);
    else put_inner(r, c + 1 - half, std::move(child_sep), right);
    sep = r->keys()[0];
    return r;
  }
  static void put_leaf(Leaf* l, uint32_t i, const K& k, V&& v) {
    std::memmove(l->pre + i + 1, l->pre + i, (l->n - i) * sizeof(uint64_t));
    l->pre[i] = pmap_detail::prefix(k);
    KS::insert(l->keys(), l->n, i, K(k));
    VS::insert(l->vals(), l->n, i, std::move(v));
    ++l->n;
  }
  static void put_inner(Inner* in, uint32_t i, K&& k, Node* kid) {
    std::memmove(in->pre + i + 1, in->pre + i, (in->n - i) * sizeof(uint64_t));
    in->pre[i] = pmap_detail::prefix(k);
    KS::insert(in->keys(), in->n, i, std::move(k));
    std::memmove(in->kids + i + 1, in->kids + i, (in->n - i) * sizeof(Node*));
    in->kids[i] = kid;
    ++in->n;
  }
  // Moves entries [from, n) of l to the empty leaf r.
  static void move_leaf_tail(Leaf* l, Leaf* r, uint32_t from) {
    const uint32_t m = l->n - from;
    std::memcpy(r->pre, l->pre + from, m * sizeof(uint64_t));
    KS::copy(r->keys(), l->keys() + from, m, true);
    VS::copy(r->vals(), l->vals() + from, m, true);
    KS::destroy(l->keys() + from, m);
    VS::destroy(l->vals() + from, m);
    r->n = m;
    l->n = from;
  }

  // Removes a present key under n, which is this map's own.
  static void erase_at(Node* n, const K& k, uint64_t me) {
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      const uint32_t i = lower(l, k);
      std::memmove(l->pre + i, l->pre + i + 1, (l->n - i - 1) * sizeof(uint64_t));
      KS::remove(l->keys(), l->n, i);
      VS::remove(l->vals(), l->n, i);
      --l->n;
      return;
    }
    Inner* in = as_inner(n);
    const uint32_t c = route(in, k);
    Node* kid = in->kids[c] = own(in->kids[c], me);
    erase_at(kid, k, me);
    if (kid->n == 0) {
      delete_kid(in, c);
      return;
    }
    const size_t cap = kid->leaf ? LeafCap : InnerCap;
    if (kid->n * 2 >= cap || in->n < 2) return;
    // Below half: merge with a neighbour when both fit in one node.
    const uint32_t a = c + 1 < in->n ? c : c - 1;  // merge kids[a] and kids[a + 1]
    if (size_t(in->kids[a]->n) + in->kids[a + 1]->n > cap) return;
    Node* left = in->kids[a] = own(in->kids[a], me);
    Node* right = in->kids[a + 1];
    if (left->leaf) {
      Leaf* l = as_leaf(left);
      const Leaf* r = as_leaf(right);
      // The right leaf may be shared: its entries are copied, not moved.
      std::memcpy(l->pre + l->n, r->pre, r->n * sizeof(uint64_t));
      KS::copy(l->keys() + l->n, const_cast<Leaf*>(r)->keys(), r->n, false);
      VS::copy(l->vals() + l->n, const_cast<Leaf*>(r)->vals(), r->n, false);
      l->n += r->n;
    } else {
      Inner* l = as_inner(left);
      Inner* r = as_inner(right);
      // The right node's first bound is not kept; the parent's bound for it holds.
      ::new (static_cast<void*>(l->keys() + l->n)) K(in->keys()[a + 1]);
      l->pre[l->n] = in->pre[a + 1];
      if (r->n > 1) KS::copy(l->keys() + l->n + 1, r->keys() + 1, r->n - 1, false);
      if (r->n > 1) std::memcpy(l->pre + l->n + 1, r->pre + 1, (r->n - 1) * sizeof(uint64_t));
      for (uint32_t j = 0; j < r->n; ++j) {
        l->kids[l->n + j] = r->kids[j];
        rc(r->kids[j]).fetch_add(1, std::memory_order_relaxed);
      }
      l->n += r->n;
    }
    delete_kid(in, a + 1);
  }
  static void delete_kid(Inner* in, uint32_t i) {
    release(in->kids[i]);
    std::memmove(in->pre + i, in->pre + i + 1, (in->n - i - 1) * sizeof(uint64_t));
    KS::remove(in->keys(), in->n, i);
    std::memmove(in->kids + i, in->kids + i + 1, (in->n - i - 1) * sizeof(Node*));
    --in->n;
  }

  static Node* build_levels(std::vector<Node*>& level, uint64_t me) {
    if (level.empty()) return nullptr;
    while (level.size() > 1) {
      std::vector<Node*> up;
      up.reserve(level.size() / InnerCap + 1);
      size_t i = 0;
      while (i < level.size()) {
        size_t take = std::min(InnerCap, level.size() - i);
        // Split the last two groups evenly rather than leave a thin last node.
        const size_t rest = level.size() - i;
        if (rest > InnerCap && rest < InnerCap + InnerCap / 2) take = rest / 2;
        Inner* in = new Inner(me);
        for (size_t j = 0; j < take; ++j) {
          ::new (static_cast<void*>(in->keys() + j)) K(first_key(level[i + j]));
          in->pre[j] = pmap_detail::prefix(in->keys()[j]);
          in->kids[j] = level[i + j];
        }
        in->n = uint32_t(take);
        up.push_back(in);
        i += take;
      }
      level = std::move(up);
    }
    return level[0];
  }

  template <class F>
  static bool each_from(const Node* n, const K* from, F& f) {
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      const K* keys = l->keys();
      const V* vals = l->vals();
      for (uint32_t i = from ? lower(l, *from) : 0; i < l->n; ++i)
        if (!f(keys[i], vals[i])) return false;
      return true;
    }
    const Inner* in = as_inner(n);
    uint32_t i = from ? route(in, *from) : 0;
    if (!each_from(in->kids[i], from, f)) return false;
    for (++i; i < in->n; ++i)
      if (!each_from(in->kids[i], nullptr, f)) return false;
    return true;
  }
  template <class F>
  static void each_run(const Node* n, F& f) {
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      if (l->n) f(l->keys(), l->vals(), size_t(l->n));
      return;
    }
    // Nodes lie wherever their writes put them: fetch the next one while this one is read.
    const Inner* in = as_inner(n);
    for (uint32_t i = 0; i < in->n; ++i) {
      if (i + 1 < in->n) fetch(in->kids[i + 1], sizeof(Leaf) > sizeof(Inner) ? sizeof(Leaf) : sizeof(Inner));
      each_run(in->kids[i], f);
    }
  }

  static bool valid_at(const Node* n, const K* lo, const K* hi, size_t& count, const K*& prev, bool is_root) {
    if (n->n == 0) return false;
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      if (l->n > LeafCap) return false;
      for (uint32_t i = 0; i < l->n; ++i) {
        const K& k = l->keys()[i];
        if (l->pre[i] != pmap_detail::prefix(k)) return false;
        if (prev && !(pmap_detail::cmp(*prev, k) < 0)) return false;
        if (lo && pmap_detail::cmp(k, *lo) < 0) return false;
        if (hi && !(pmap_detail::cmp(k, *hi) < 0)) return false;
        prev = &k;
      }
      count += l->n;
      return true;
    }
    const Inner* in = as_inner(n);
    if (in->n > InnerCap || (is_root && in->n < 2)) return false;
    for (uint32_t i = 0; i < in->n; ++i) {
      if (in->pre[i] != pmap_detail::prefix(in->keys()[i])) return false;
      const K* clo = i ? &in->keys()[i] : lo;
      const K* chi = i + 1 < in->n ? &in->keys()[i + 1] : hi;
      if (!valid_at(in->kids[i], clo, chi, count, prev, false)) return false;
    }
    return true;
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
  mutable std::atomic<uint64_t> owner_;
};

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// Persistent ordered set over PMap.
template <class K>
class PSet {
 public:
  size_t size() const noexcept { return m_.size(); }
  bool empty() const noexcept { return m_.empty(); }
  bool contains(const K& k) const { return m_.contains(k); }
  // True when k was absent.
  bool insert(const K& k) { return m_.insert(k, Unit{}); }
  bool erase(const K& k) { return m_.erase(k); }
  void clear() { m_.clear(); }
  // Replaces the contents with `items` in any order (repeats kept once).
  void assign(std::vector<K>&& items) {
    typename PMap<K, Unit>::Builder b;
    for (K& k : items) {
      b.key() = std::move(k);
      b.push();
    }
    items.clear();
    b.finish(m_);
  }
  template <class F>
  void for_each(F&& f) const {
    m_.for_each([&](const K& k, const Unit&) { return f(k); });
  }
  template <class F>
  void for_each_from(const K& from, F&& f) const {
    m_.for_each_from(from, [&](const K& k, const Unit&) { return f(k); });
  }
  // Runs of members side by side in memory (see PMap::for_each_run).
  template <class F>
  void for_each_run(F&& f) const {
    m_.for_each_run([&](const K* keys, const Unit*, size_t n) { f(keys, n); });
  }
  bool valid() const { return m_.valid(); }
  friend bool operator==(const PSet& a, const PSet& b) { return a.m_ == b.m_; }

 private:
  PMap<K, Unit> m_;
};

}  // namespace ormek_state
