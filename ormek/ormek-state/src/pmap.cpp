#include "ormek_state/pmap.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace ormek_state::pmap_detail {

namespace {
std::atomic<uint64_t> g_owner{1};

constexpr size_t kHugePage = size_t(2) << 20;
static_assert(kPoolBlock % kHugePage == 0);

// The nodes of one size: the unused rest of its current block and its free list.
struct SizeClass {
  unsigned char* next = nullptr;
  size_t left = 0;
  size_t blocks = 0;
  std::vector<void*> free;
};
struct Pool {
  std::mutex mu;
  std::unordered_map<size_t, SizeClass> classes;  // by slot size
  std::vector<void*> blocks;                      // every block, for the record (never freed)
};
// Never destroyed: nodes may be freed by static destructors and exiting threads.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// A block for nodes of `slot` bytes: its head, the counts of its slots, then the slots.
void new_block(Pool& p, SizeClass& c, size_t slot) {
  // Each slot takes its bytes and a count; the counts, rounded up to a line, and then
  // the slots fit in the block.
  const size_t slots = (kPoolBlock - kPoolCounts - 64) / (slot + sizeof(uint32_t));
  const size_t first = (kPoolCounts + slots * sizeof(uint32_t) + 63) / 64 * 64;
  p.blocks.reserve(p.blocks.size() + 1);
  void* b = std::aligned_alloc(kPoolBlock, kPoolBlock);
  if (!b) throw std::bad_alloc();
#ifdef __linux__
  // Huge pages from the second block of a size on: a small map (most maps, and every
  // map of a small process) then costs no more than its 4 KiB pages. A hint: without it
  // the block works the same.
  if (c.blocks > 0) (void)madvise(b, kPoolBlock, MADV_HUGEPAGE);
#endif
  ++c.blocks;
  auto* base = static_cast<unsigned char*>(b);
  ::new (b) PoolBlockHead{uint32_t(slot), uint32_t(first)};
  auto* counts = reinterpret_cast<std::atomic<uint32_t>*>(base + kPoolCounts);
  for (size_t i = 0; i < slots; ++i) ::new (counts + i) std::atomic<uint32_t>(0);
  p.blocks.push_back(b);
  c.next = base + first;
  c.left = slots * slot;
}
}  // namespace

uint64_t fresh_owner() noexcept { return g_owner.fetch_add(1, std::memory_order_relaxed); }

void* pool_carve(size_t size, size_t count) {
  const size_t bytes = size * count;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  SizeClass& c = p.classes[size];
  if (c.left < bytes) new_block(p, c, size);  // the rest of the old block stays unused
  if (c.left < bytes) throw std::bad_alloc();    // a run larger than a block: not asked for
  void* out = c.next;
  c.next += bytes;
  c.left -= bytes;
  return out;
}

void pool_put(size_t size, void* const* nodes, size_t n) noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  try {
    auto& f = p.classes[size].free;
    f.insert(f.end(), nodes, nodes + n);
  } catch (...) {
    // Out of memory for the list itself: these nodes are not reused.
  }
}

size_t pool_take(size_t size, void** out, size_t max) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.classes.find(size);
  if (it == p.classes.end()) return 0;
  auto& f = it->second.free;
  const size_t n = std::min(max, f.size());
  std::copy(f.end() - std::ptrdiff_t(n), f.end(), out);
  f.resize(f.size() - n);
  return n;
}

}  // namespace ormek_state::pmap_detail
