#include "memtable.hpp"

#include "keycmp.hpp"

#include <algorithm>
#include <new>

#include <sys/mman.h>

namespace vesk_db {

namespace {
using vesk_core::ByteSpan;
constexpr size_t kArenaBlock = 1 << 20;

int compare(ByteSpan a, const uint8_t* b, size_t bn) { return compare_keys(a.data(), a.size(), b, bn); }

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
uint8_t* put_varint(uint8_t* p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

// populate: fault the pages in now, in one call. Writes fill a block front to back, so
// every page would otherwise fault on its own while the writer holds the write lock. A
// memtable's first block fills lazily, so one that stays small (most databases, most of
// the time) costs only what it uses.
void* map_block(size_t len, bool populate) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0),
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
}  // namespace

MemTable::MemTable() { head_ = new_node(0, {}, {}, kMaxHeight); }
MemTable::~MemTable() {
  for (const Block& b : blocks_) ::munmap(b.p, b.len);
}

uint8_t* MemTable::alloc(size_t n) {
  n = (n + 7) & ~size_t(7);
  if (n > left_) {
    if (n > kArenaBlock / 4) {
      const size_t len = (n + 4095) & ~size_t(4095);
      blocks_.reserve(blocks_.size() + 1);
      void* p = map_block(len, true);
      blocks_.push_back({p, len});
      memory_.fetch_add(len, std::memory_order_relaxed);
      return static_cast<uint8_t*>(p);
    }
    blocks_.reserve(blocks_.size() + 1);
    void* p = map_block(kArenaBlock, !blocks_.empty());
    blocks_.push_back({p, kArenaBlock});
    memory_.fetch_add(kArenaBlock, std::memory_order_relaxed);
    cur_ = static_cast<uint8_t*>(p);
    left_ = kArenaBlock;
  }
  uint8_t* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

MemTable::Node* MemTable::new_node(uint64_t seq, ByteSpan key, ByteSpan value, int height) {
  const size_t links = sizeof(std::atomic<Node*>) * size_t(height);
  const size_t size = links + sizeof(uint64_t) + varint_len(key.size()) + key.size() + varint_len(value.size()) +
                      value.size();
  uint8_t* mem = alloc(size);
  for (int i = 0; i < height; ++i) new (mem + sizeof(std::atomic<Node*>) * size_t(i)) std::atomic<Node*>(nullptr);
  Node* n = reinterpret_cast<Node*>(mem + links);
  n->seq = seq;
  uint8_t* p = put_varint(mem + links + sizeof(uint64_t), uint32_t(key.size()));
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p = put_varint(p + key.size(), uint32_t(value.size()));
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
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
    Node* next = x->next(level).load(std::memory_order_acquire);
    bool before = false;
    if (next && next != not_before) {
      // The node one level down is where the walk goes if next is not before the target:
      // asking for it now overlaps its cache miss with this comparison's.
      if (level > 0) __builtin_prefetch(x->next(level - 1).load(std::memory_order_relaxed));
      const ByteSpan nk = next->key_span();
      int c = -compare(key, nk.data(), nk.size());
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
    n->next(i).store(prev[i]->next(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    prev[i]->next(i).store(n, std::memory_order_release);
  }
  last_seq_.store(seq, std::memory_order_release);
}

namespace {

// Whether node n comes before (key, seq) in the list order: key ascending, newer first.
bool node_before(const MemTable::Node* n, ByteSpan key, uint64_t seq) {
  const ByteSpan nk = n->key_span();
  const int c = compare(key, nk.data(), nk.size());
  return c > 0 || (c == 0 && n->seq > seq);
}

}  // namespace

void MemTable::find_from(ByteSpan key, uint64_t seq, Node** prev) const {
  int level = max_height_.load(std::memory_order_relaxed) - 1;
  Node* x = prev[level];
  for (;;) {
    Node* next = x->next(level).load(std::memory_order_acquire);
    if (next && node_before(next, key, seq)) {
      x = next;
      continue;
    }
    prev[level] = x;
    if (level == 0) return;
    --level;
    // Go on from the later of this level's old finger and the node reached above: both
    // lie before the target.
    Node* p = prev[level];
    if (x == head_ || (p != head_ && p != x && node_before(x, p->key_span(), p->seq))) x = p;
  }
}

void MemTable::add_run(std::span<const Version> run) {
  if (run.empty()) return;
  Node* prev[kMaxHeight];
  find_ge(run[0].key, run[0].seq, prev);
  uint64_t top = last_seq_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < run.size(); ++i) {
    const Version& v = run[i];
    if (i > 0) find_from(v.key, v.seq, prev);
    const int h = random_height();
    const int cur = max_height_.load(std::memory_order_relaxed);
    if (h > cur) {
      for (int l = cur; l < h; ++l) prev[l] = head_;
      max_height_.store(h, std::memory_order_relaxed);
    }
    Node* n = new_node(v.seq, v.key, v.value, h);
    for (int l = 0; l < h; ++l) {
      n->next(l).store(prev[l]->next(l).load(std::memory_order_relaxed), std::memory_order_relaxed);
      prev[l]->next(l).store(n, std::memory_order_release);
      prev[l] = n;  // the next version comes after this one
    }
    top = std::max(top, v.seq);
  }
  last_seq_.store(top, std::memory_order_release);
}

std::optional<vesk_core::Bytes> MemTable::get(ByteSpan key) const {
  const Node* n = find_ge(key, UINT64_MAX, nullptr);
  if (n) {
    const ByteSpan k = n->key_span();
    if (compare(key, k.data(), k.size()) == 0) {
      const ByteSpan v = n->value_span();
      return vesk_core::Bytes(v.begin(), v.end());
    }
  }
  return std::nullopt;
}

void MemTable::Iterator::skip_newer() {
  while (node_ && node_->seq > snap_) node_ = node_->next(0).load(std::memory_order_acquire);
  // The following node is read by the next step: fetching it now overlaps its cache miss
  // with whatever the caller does in between.
  if (node_) {
    __builtin_prefetch(node_->next(0).load(std::memory_order_relaxed));
    key_ = node_->key_span();
  }
}

void MemTable::Iterator::seek_to_first() {
  node_ = mt_->head_->next(0).load(std::memory_order_acquire);
  skip_newer();
}

void MemTable::Iterator::seek(ByteSpan key) {
  node_ = mt_->find_ge(key, UINT64_MAX, nullptr);
  skip_newer();
}

void MemTable::Iterator::next() {
  const ByteSpan cur = key_;
  for (;;) {
    node_ = node_->next(0).load(std::memory_order_acquire);
    if (!node_) break;
    const ByteSpan k = node_->key_span();
    if (compare(cur, k.data(), k.size()) != 0) break;
  }
  skip_newer();
}

}  // namespace vesk_db
