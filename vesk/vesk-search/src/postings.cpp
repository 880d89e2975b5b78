/*
 * Keeps one term's postings sorted as varint-coded blocks: a lookup finds a block by binary search
 * on last slots, then walks it from the front. Appends write straight onto the last block's bytes,
 * while other inserts and removals decode a block, change the plain pairs and code it again. Both
 * ways must keep a block's first, last and n in step with its bytes, as readers have no other end
 * mark.
 */
#include "postings.hpp"

#include <algorithm>

namespace vesk_search {

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
void PostingList::put(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

size_t PostingList::block_of(uint32_t slot) const {
  return size_t(std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.last < slot; }) -
                blocks_.begin());
}

std::vector<std::pair<uint32_t, uint32_t>> PostingList::decode(const Block& b) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // One entry to spare, so the insert in add() does not reallocate.
  out.reserve(b.n + 1);
  const uint8_t* p = b.bytes.data();
  uint32_t slot = b.first;
  for (uint32_t i = 0; i < b.n; ++i) {
    slot += read(p);
    const uint32_t count = read(p);
    out.emplace_back(slot, count);
  }
  return out;
}

// n must be at least 1, since first[0] and first[n - 1] are read.
void PostingList::encode(Block& b, const std::pair<uint32_t, uint32_t>* first, size_t n) {
  b.bytes.clear();
  b.n = uint32_t(n);
  b.first = first[0].first;
  b.last = first[n - 1].first;
  uint32_t prev = b.first;
  for (size_t i = 0; i < n; ++i) {
    put(b.bytes, first[i].first - prev);
    put(b.bytes, first[i].second);
    prev = first[i].first;
  }
  b.bytes.shrink_to_fit();
}

void PostingList::add(uint32_t slot, uint32_t count) {
  ++size_;
  if (blocks_.empty() || blocks_.back().last < slot) {
    if (blocks_.empty() || blocks_.back().n >= kBlock) {
      if (!blocks_.empty()) blocks_.back().bytes.shrink_to_fit();
      blocks_.emplace_back();
      blocks_.back().first = slot;
      // last starts at slot too, so the first delta is 0, as in encode().
      blocks_.back().last = slot;
    }
    Block& b = blocks_.back();
    put(b.bytes, slot - b.last);
    put(b.bytes, count);
    b.last = slot;
    ++b.n;
    return;
  }
  // Within the postings: the block holding the first slot not below it takes it.
  const size_t at = block_of(slot);
  Block& b = blocks_[at];
  auto entries = decode(b);
  const auto pos = std::partition_point(entries.begin(), entries.end(), [&](const auto& e) { return e.first < slot; });
  entries.insert(pos, {slot, count});
  if (entries.size() <= 2 * kBlock) {
    encode(b, entries.data(), entries.size());
    return;
  }
  // 257 entries split into 128 and 129. Both halves are coded before the insert into blocks_,
  // which may move the blocks and invalidate `b`.
  const size_t half = entries.size() / 2;
  Block tail;
  encode(tail, entries.data() + half, entries.size() - half);
  encode(b, entries.data(), half);
  blocks_.insert(blocks_.begin() + ptrdiff_t(at + 1), std::move(tail));
}

bool PostingList::erase(uint32_t slot) {
  const size_t at = block_of(slot);
  if (at == blocks_.size()) return false;
  Block& b = blocks_[at];
  auto entries = decode(b);
  const auto pos = std::partition_point(entries.begin(), entries.end(), [&](const auto& e) { return e.first < slot; });
  if (pos == entries.end() || pos->first != slot) return false;
  entries.erase(pos);
  --size_;
  // An emptied block must go: encode() cannot code zero entries.
  if (entries.empty()) {
    blocks_.erase(blocks_.begin() + ptrdiff_t(at));
  } else {
    encode(b, entries.data(), entries.size());
  }
  return true;
}

uint32_t PostingList::count_of(uint32_t slot) const {
  const size_t at = block_of(slot);
  if (at == blocks_.size()) return 0;
  const Block& b = blocks_[at];
  const uint8_t* p = b.bytes.data();
  uint32_t s = b.first;
  for (uint32_t i = 0; i < b.n; ++i) {
    s += read(p);
    const uint32_t count = read(p);
    // Slots ascend, so the first one not below `slot` settles the answer.
    if (s >= slot) return s == slot ? count : 0;
  }
  return 0;
}

size_t PostingList::bytes() const {
  size_t n = blocks_.capacity() * sizeof(Block);
  for (const Block& b : blocks_) n += b.bytes.capacity();
  return n;
}

}  // namespace vesk_search
