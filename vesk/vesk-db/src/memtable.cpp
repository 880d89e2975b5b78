#include "memtable.hpp"

#include "keycmp.hpp"

#include <algorithm>
#include <new>

namespace vesk_db {

namespace {
constexpr size_t kArenaBlock = 1 << 20;

int compare(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) { return compare_keys(a, an, b, bn); }
}  // namespace

MemTable::MemTable() { head_ = new_node(0, {}, {}, kMaxHeight); }
MemTable::~MemTable() = default;  // nodes live in the arena blocks

uint8_t* MemTable::alloc(size_t n) {
  n = (n + 7) & ~size_t(7);
  if (n > left_) {
    if (n > kArenaBlock / 4) {
      blocks_.emplace_back(new uint8_t[n]);
      memory_.fetch_add(n, std::memory_order_relaxed);
      return blocks_.back().get();
    }
    blocks_.emplace_back(new uint8_t[kArenaBlock]);
    memory_.fetch_add(kArenaBlock, std::memory_order_relaxed);
    cur_ = blocks_.back().get();
    left_ = kArenaBlock;
  }
  uint8_t* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

MemTable::Node* MemTable::new_node(uint64_t seq, ByteSpan key, ByteSpan value, int height) {
  size_t size = sizeof(Node) + sizeof(std::atomic<Node*>) * size_t(height - 1) + key.size() + value.size();
  uint8_t* mem = alloc(size);
  Node* n = reinterpret_cast<Node*>(mem);
  n->seq = seq;
  n->klen = uint32_t(key.size());
  n->vlen = uint32_t(value.size());
  n->height = height;
  for (int i = 0; i < height; ++i) new (&n->next[i]) std::atomic<Node*>(nullptr);
  uint8_t* k = const_cast<uint8_t*>(n->key());
  if (!key.empty()) std::memcpy(k, key.data(), key.size());
  if (!value.empty()) std::memcpy(k + key.size(), value.data(), value.size());
  return n;
}

int MemTable::random_height() {
  int h = 1;
  while (h < kMaxHeight && (rng_() & 3) == 0) ++h;
  return h;
}

const MemTable::Node* MemTable::find_ge(ByteSpan key, uint64_t seq, Node** prev) const {
  Node* x = head_;
  int level = max_height_.load(std::memory_order_relaxed) - 1;
  const Node* not_before = nullptr;  // the node last found not before the target
  for (;;) {
    Node* next = x->next[level].load(std::memory_order_acquire);
    bool before = false;
    if (next && next != not_before) {
      // The node one level down is where the walk goes if next is not before the target:
      // asking for it now overlaps its cache miss with this comparison's.
      if (level > 0) __builtin_prefetch(x->next[level - 1].load(std::memory_order_relaxed));
      int c = compare(next->key(), next->klen, key.data(), key.size());
      before = c < 0 || (c == 0 && next->seq > seq);
    }
    if (before) {
      x = next;
    } else {
      not_before = next;
      if (prev) prev[level] = x;
      if (level == 0) return next;
      --level;
    }
  }
}

void MemTable::add(uint64_t seq, ByteSpan key, ByteSpan value) {
  Node* prev[kMaxHeight];
  find_ge(key, seq, prev);
  int h = random_height();
  int cur = max_height_.load(std::memory_order_relaxed);
  if (h > cur) {
    for (int i = cur; i < h; ++i) prev[i] = head_;
    max_height_.store(h, std::memory_order_relaxed);
  }
  Node* n = new_node(seq, key, value, h);
  for (int i = 0; i < h; ++i) {
    n->next[i].store(prev[i]->next[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    prev[i]->next[i].store(n, std::memory_order_release);
  }
  last_seq_.store(seq, std::memory_order_release);
}

std::optional<vesk_core::Bytes> MemTable::get(ByteSpan key) const {
  const Node* n = find_ge(key, UINT64_MAX, nullptr);
  if (n && compare(n->key(), n->klen, key.data(), key.size()) == 0) {
    return vesk_core::Bytes(n->value(), n->value() + n->vlen);
  }
  return std::nullopt;
}

void MemTable::Iterator::skip_newer() {
  while (node_ && node_->seq > snap_) node_ = node_->next[0].load(std::memory_order_acquire);
  // The following node is read by the next step: fetching it now overlaps its cache miss
  // with whatever the caller does in between.
  if (node_) __builtin_prefetch(node_->next[0].load(std::memory_order_relaxed));
}

void MemTable::Iterator::seek_to_first() {
  node_ = mt_->head_->next[0].load(std::memory_order_acquire);
  skip_newer();
}

void MemTable::Iterator::seek(ByteSpan key) {
  node_ = mt_->find_ge(key, UINT64_MAX, nullptr);
  skip_newer();
}

void MemTable::Iterator::next() {
  const Node* cur = node_;
  do {
    node_ = node_->next[0].load(std::memory_order_acquire);
  } while (node_ && compare(node_->key(), node_->klen, cur->key(), cur->klen) == 0);
  skip_newer();
}

}  // namespace vesk_db
