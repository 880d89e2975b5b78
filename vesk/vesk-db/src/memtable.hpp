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
#include <span>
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
  // One version of a run added at once.
  struct Version {
    uint64_t seq;
    ByteSpan key, value;
  };
  // Adds versions given in the memtable's own order (key ascending, seq descending) whose
  // seqs are all above every seq added before: each search starts where the last insert
  // was, so a sorted run costs a short step per version instead of a walk from the top.
  void add_run(std::span<const Version> run);
  // The newest version of key: nullopt when the memtable does not know the key, an
  // empty value for a tombstone.
  std::optional<vesk_core::Bytes> get(ByteSpan key) const;
  bool empty() const { return head_->next(0).load(std::memory_order_acquire) == nullptr; }
  uint64_t last_seq() const { return last_seq_.load(std::memory_order_acquire); }
  size_t memory_bytes() const { return memory_.load(std::memory_order_relaxed); }

  // One version, in a single arena allocation laid out as
  //   next[height-1] .. next[0] | u64 seq | varint klen | key | varint vlen | value
  // with the node's address at seq. Keeping the links in front and the lengths as
  // varints makes a 16-byte key with a 100-byte value cost 136 bytes instead of 152: the
  // memtable is most of the engine's memory, and its byte count per entry exceeds the
  // log's, which is what decides when it is flushed.
  struct Node {
    uint64_t seq;
    std::atomic<Node*>& next(int i) { return reinterpret_cast<std::atomic<Node*>*>(this)[-1 - i]; }
    const std::atomic<Node*>& next(int i) const { return reinterpret_cast<const std::atomic<Node*>*>(this)[-1 - i]; }
    ByteSpan key_span() const {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(this) + sizeof(uint64_t);
      const uint32_t n = read_len(p);
      return {p, n};
    }
    ByteSpan value_span() const {
      const ByteSpan k = key_span();
      const uint8_t* p = k.data() + k.size();
      const uint32_t n = read_len(p);
      return {p, n};
    }
    // Reads a varint32 at p and moves p past it.
    static uint32_t read_len(const uint8_t*& p) {
      uint32_t v = *p++;
      if (v < 0x80) return v;
      v &= 0x7F;
      for (int shift = 7;; shift += 7) {
        const uint32_t b = *p++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) return v;
      }
    }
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
    // The key is decoded once per step: merges compare it many times.
    ByteSpan key() const { return key_; }
    ByteSpan value() const {
      const uint8_t* p = key_.data() + key_.size();
      const uint32_t n = Node::read_len(p);
      return {p, n};
    }

   private:
    void skip_newer();
    std::shared_ptr<const MemTable> mt_;
    uint64_t snap_;
    const Node* node_ = nullptr;
    ByteSpan key_;
  };

 private:
  static constexpr int kMaxHeight = 12;
  Node* new_node(uint64_t seq, ByteSpan key, ByteSpan value, int height);
  // First node >= (key, seq) in (key ascending, seq descending) order.
  const Node* find_ge(ByteSpan key, uint64_t seq, Node** prev) const;
  // Moves prev[] (each level's last node before an earlier target) to the last nodes
  // before (key, seq), a later target.
  void find_from(ByteSpan key, uint64_t seq, Node** prev) const;
  int random_height();
  uint8_t* alloc(size_t n);

  Node* head_;
  std::atomic<int> max_height_{1};
  std::atomic<uint64_t> last_seq_{0};
  std::atomic<size_t> memory_{0};
  // Arena blocks are mapped from the system, not taken from malloc: a memtable's memory
  // goes back to the system the moment the memtable is dropped (after its flush), and
  // pages of a block count only once written, so a small memtable stays small.
  struct Block {
    void* p;
    size_t len;
  };
  std::vector<Block> blocks_;
  uint8_t* cur_ = nullptr;
  size_t left_ = 0;
  std::minstd_rand rng_{0x5eed};
};

}  // namespace vesk_db
