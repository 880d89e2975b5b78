// PMap: a persistent ordered map (a treap whose nodes are shared between copies).
// Copying is O(1); a write costs O(log n) and copies only the nodes on its path that
// another copy can still see. Iteration is in ascending key order.
//
// Ownership: each map carries an owner id; a node stamped with the map's id was made by
// this map since its last copy and is seen by no other map, so it is changed in place.
// Copying re-stamps both sides with fresh ids, freezing every node they share.
// Threading: node counts are atomic, so copies may live and change on different threads;
// one map is not safe against a concurrent writer (callers hold the ledger exclusively to
// write). Copying from the same map on several threads at once is safe.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace ormek_state {

namespace pmap_detail {
uint64_t fresh_owner() noexcept;
uint64_t next_priority() noexcept;

// Three-way key order, one call per node visited. 32-byte ids (and pairs of them), the
// ledger's keys, compare as four big-endian words: the same order as byte by byte.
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
}  // namespace pmap_detail

template <class K, class V>
class PMap {
  struct Node {
    std::atomic<uint32_t> rc{1};
    uint64_t prio = 0;
    uint64_t owner = 0;
    Node* l = nullptr;
    Node* r = nullptr;
    K key;
    V val;
    Node(const K& k, V v, uint64_t p, uint64_t o) : prio(p), owner(o), key(k), val(std::move(v)) {}
    Node(const Node& n, uint64_t o) : prio(n.prio), owner(o), l(n.l), r(n.r), key(n.key), val(n.val) {
      if (l) l->rc.fetch_add(1, std::memory_order_relaxed);
      if (r) r->rc.fetch_add(1, std::memory_order_relaxed);
    }
  };

 public:
  using key_type = K;
  using mapped_type = V;

  PMap() : owner_(pmap_detail::fresh_owner()) {}
  PMap(const PMap& o) : root_(o.root_), size_(o.size_), owner_(pmap_detail::fresh_owner()) {
    if (root_) root_->rc.fetch_add(1, std::memory_order_relaxed);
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
    while (n) {
      const int c = pmap_detail::cmp(k, n->key);
      if (c < 0) n = n->l;
      else if (c > 0) n = n->r;
      else return &n->val;
    }
    return nullptr;
  }
  bool contains(const K& k) const { return find(k) != nullptr; }

  // Inserts or overwrites. Returns true when the key was absent.
  bool insert_or_assign(const K& k, V v) {
    bool inserted = false;
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    root_ = insert(root_, k, std::move(v), me, inserted);
    if (inserted) ++size_;
    return inserted;
  }
  // Inserts only when absent. Returns true when inserted.
  bool insert(const K& k, V v) {
    if (contains(k)) return false;
    return insert_or_assign(k, std::move(v));
  }
  // Removes the key if present. Returns true when it was present.
  bool erase(const K& k) {
    if (!contains(k)) return false;
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    root_ = erase_at(root_, k, me);
    --size_;
    return true;
  }

  // Replaces the contents with `items`, which must be strictly ascending by key: builds
  // the tree in one pass (O(n)) instead of n inserts.
  void assign_sorted(std::vector<std::pair<K, V>>&& items) {
    clear();
    const uint64_t me = owner_.load(std::memory_order_relaxed);
    root_ = build_sorted(items, me);
    size_ = items.size();
    items.clear();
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
    for_each_from_impl(root_, nullptr, f);
  }
  // Ascending from the first key not below `from`.
  template <class F>
  void for_each_from(const K& from, F&& f) const {
    for_each_from_impl(root_, &from, f);
  }

  // Forward iterator over (key, value) in ascending order.
  class const_iterator {
   public:
    const_iterator() = default;
    explicit const_iterator(const Node* root) { descend(root); }
    const K& key() const { return stack_.back()->key; }
    const V& value() const { return stack_.back()->val; }
    bool done() const { return stack_.empty(); }
    void next() {
      const Node* n = stack_.back();
      stack_.pop_back();
      descend(n->r);
    }

   private:
    void descend(const Node* n) {
      while (n) {
        stack_.push_back(n);
        n = n->l;
      }
    }
    std::vector<const Node*> stack_;
  };
  const_iterator iter() const { return const_iterator(root_); }

  friend bool operator==(const PMap& a, const PMap& b) {
    if (a.size_ != b.size_) return false;
    auto x = a.iter(), y = b.iter();
    for (; !x.done(); x.next(), y.next())
      if (!(x.key() == y.key()) || !(x.value() == y.value())) return false;
    return true;
  }

 private:
  static void release(Node* n) {
    if (!n) return;
    std::vector<Node*> todo{n};
    while (!todo.empty()) {
      Node* x = todo.back();
      todo.pop_back();
      if (x->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (x->l) todo.push_back(x->l);
        if (x->r) todo.push_back(x->r);
        delete x;
      }
    }
  }
  // Takes over the caller's reference to n; returns a node this map may change.
  static Node* own(Node* n, uint64_t me) {
    if (n->owner == me) return n;
    Node* c = new Node(*n, me);
    release(n);
    return c;
  }
  // Cartesian tree over ascending keys with fresh priorities: the same shape a sequence
  // of inserts would give, built with a stack of the right spine.
  static Node* build_sorted(std::vector<std::pair<K, V>>& items, uint64_t me) {
    std::vector<Node*> spine;
    for (auto& [k, v] : items) {
      Node* n = new Node(k, std::move(v), pmap_detail::next_priority(), me);
      Node* last = nullptr;
      while (!spine.empty() && spine.back()->prio < n->prio) {
        last = spine.back();
        spine.pop_back();
      }
      n->l = last;
      if (!spine.empty()) spine.back()->r = n;
      spine.push_back(n);
    }
    return spine.empty() ? nullptr : spine.front();
  }
  static Node* rot_right(Node* n) {
    Node* l = n->l;
    n->l = l->r;
    l->r = n;
    return l;
  }
  static Node* rot_left(Node* n) {
    Node* r = n->r;
    n->r = r->l;
    r->l = n;
    return r;
  }
  static Node* insert(Node* n, const K& k, V&& v, uint64_t me, bool& inserted) {
    if (!n) {
      inserted = true;
      return new Node(k, std::move(v), pmap_detail::next_priority(), me);
    }
    n = own(n, me);
    const int c = pmap_detail::cmp(k, n->key);
    if (c < 0) {
      n->l = insert(n->l, k, std::move(v), me, inserted);
      if (n->l->prio > n->prio) n = rot_right(n);
    } else if (c > 0) {
      n->r = insert(n->r, k, std::move(v), me, inserted);
      if (n->r->prio > n->prio) n = rot_left(n);
    } else {
      n->val = std::move(v);
    }
    return n;
  }
  static Node* merge(Node* a, Node* b, uint64_t me) {
    if (!a) return b;
    if (!b) return a;
    if (a->prio > b->prio) {
      a = own(a, me);
      a->r = merge(a->r, b, me);
      return a;
    }
    b = own(b, me);
    b->l = merge(a, b->l, me);
    return b;
  }
  // Precondition: k is present under n.
  static Node* erase_at(Node* n, const K& k, uint64_t me) {
    n = own(n, me);
    const int c = pmap_detail::cmp(k, n->key);
    if (c < 0) {
      n->l = erase_at(n->l, k, me);
      return n;
    }
    if (c > 0) {
      n->r = erase_at(n->r, k, me);
      return n;
    }
    Node *l = n->l, *r = n->r;
    n->l = n->r = nullptr;
    release(n);
    return merge(l, r, me);
  }
  template <class F>
  static bool for_each_from_impl(const Node* n, const K* from, F& f) {
    while (n) {
      if (from && pmap_detail::cmp(n->key, *from) < 0) {
        n = n->r;
        continue;
      }
      if (!for_each_from_impl(n->l, from, f)) return false;
      if (!f(n->key, n->val)) return false;
      n = n->r;
      from = nullptr;  // everything right of an accepted node is above `from`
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
    std::vector<std::pair<K, Unit>> kv;
    kv.reserve(items.size());
    for (K& k : items) kv.emplace_back(std::move(k), Unit{});
    items.clear();
    m_.assign(std::move(kv));
  }
  template <class F>
  void for_each(F&& f) const {
    m_.for_each([&](const K& k, const Unit&) { return f(k); });
  }
  template <class F>
  void for_each_from(const K& from, F&& f) const {
    m_.for_each_from(from, [&](const K& k, const Unit&) { return f(k); });
  }
  friend bool operator==(const PSet& a, const PSet& b) { return a.m_ == b.m_; }

 private:
  PMap<K, Unit> m_;
};

}  // namespace ormek_state
