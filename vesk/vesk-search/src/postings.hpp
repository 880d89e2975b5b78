// One term's postings (slot, count), ascending by slot, in blocks of at most kBlock
// entries coded as LEB128 slot deltas and counts: about two bytes a posting where a
// posting struct costs eight. Appends at the end are cheap; an insert or a removal
// elsewhere recodes one block. Owned by the engine, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vesk_search {

class PostingList {
 public:
  static constexpr uint32_t kBlock = 128;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Adds (slot, count) before the first posting of a slot not below `slot`.
  void add(uint32_t slot, uint32_t count);
  // Removes the first posting of `slot`; false when there is none.
  bool erase(uint32_t slot);
  // The count of the first posting of `slot`, 0 when there is none.
  uint32_t count_of(uint32_t slot) const;
  // Calls f(slot, count) for each posting in order.
  template <class F>
  void for_each(F&& f) const {
    for (const Block& b : blocks_) {
      const uint8_t* p = b.bytes.data();
      uint32_t slot = b.first;
      for (uint32_t i = 0; i < b.n; ++i) {
        slot += read(p);
        f(slot, read(p));
      }
    }
  }
  // Bytes held (for the benchmark's breakdown).
  size_t bytes() const;

 private:
  struct Block {
    uint32_t first = 0, last = 0, n = 0;  // slots of the first and last posting, postings
    std::vector<uint8_t> bytes;           // per posting: slot - previous (first: - first), count
  };
  static uint32_t read(const uint8_t*& p) {
    uint32_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7f;
    for (int shift = 7;; shift += 7) {
      const uint8_t byte = *p++;
      v |= uint32_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
  }
  static void put(std::vector<uint8_t>& out, uint32_t v);
  // The first block whose last slot is not below `slot`, or blocks_.size().
  size_t block_of(uint32_t slot) const;
  static std::vector<std::pair<uint32_t, uint32_t>> decode(const Block& b);
  static void encode(Block& b, const std::pair<uint32_t, uint32_t>* first, size_t n);

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace vesk_search
