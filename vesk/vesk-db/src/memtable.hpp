// The memtable: an ordered multi-version map of byte strings (a skip list in an arena).
// Every write adds a version tagged with a sequence number; the newest version of a
// key wins, an empty value is a tombstone. Versions are kept until the memtable is
// dropped, so an iterator can read the state as of its snapshot while writes go on.
//
// Threads: one writer at a time (the engine serialises writes under its exclusive
// lock); any number of readers concurrently with it, without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace vesk_db {

class MemTable {
 public:
  using ByteSpan = vesk_core::ByteSpan;
  MemTable();
  ~MemTable();
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Adds a version; seq must grow with every call.
  void add(uint64_t seq, ByteSpan key, ByteSpan value);
  // The newest version of key: nullopt when the memtable does not know the key, an
  // empty value for a tombstone.
  std::optional<vesk_core::Bytes> get(ByteSpan key) const;
  bool empty() const { return head_->next[0].load(std::memory_order_acquire) == nullptr; }
  uint64_t last_seq() const { return last_seq_.load(std::memory_order_acquire); }
  size_t memory_bytes() const { return memory_.load(std::memory_order_relaxed); }

  struct Node {
    uint64_t seq;
    uint32_t klen, vlen;
    int height;
    std::atomic<Node*> next[1];
    const uint8_t* key() const { return reinterpret_cast<const uint8_t*>(&next[height]); }
    const uint8_t* value() const { return key() + klen; }
    ByteSpan key_span() const { return {key(), klen}; }
    ByteSpan value_span() const { return {value(), vlen}; }
  };

  // Walks the newest version (with seq <= snapshot) of each key in key order,
  // tombstones included.
  class Iterator {
   public:
    Iterator(std::shared_ptr<const MemTable> mt, uint64_t snapshot) : mt_(std::move(mt)), snap_(snapshot) {}
    void seek_to_first();
    void seek(ByteSpan key);
    bool valid() const { return node_ != nullptr; }
    void next();
    ByteSpan key() const { return node_->key_span(); }
    ByteSpan value() const { return node_->value_span(); }

   private:
    void skip_newer();
    std::shared_ptr<const MemTable> mt_;
    uint64_t snap_;
    const Node* node_ = nullptr;
  };

 private:
  static constexpr int kMaxHeight = 12;
  Node* new_node(uint64_t seq, ByteSpan key, ByteSpan value, int height);
  // First node >= (key, seq) in (key ascending, seq descending) order.
  const Node* find_ge(ByteSpan key, uint64_t seq, Node** prev) const;
  int random_height();
  uint8_t* alloc(size_t n);

  Node* head_;
  std::atomic<int> max_height_{1};
  std::atomic<uint64_t> last_seq_{0};
  std::atomic<size_t> memory_{0};
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cur_ = nullptr;
  size_t left_ = 0;
  std::minstd_rand rng_{0x5eed};
};

}  // namespace vesk_db
