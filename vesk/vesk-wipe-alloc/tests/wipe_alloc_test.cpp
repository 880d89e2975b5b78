// The allocator on an instrumented heap: a heap that records what it hands out and,
// on release, what the block held at that moment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "vesk_wipe_alloc/wipe_alloc.hpp"

using namespace vesk_wipe_alloc;

namespace {

struct Record {
  size_t size;
  bool zeroed_request;
};

// One instrumented heap per test (the callbacks are plain function pointers).
struct Instrumented {
  static inline std::map<void*, Record> live;
  static inline std::vector<std::vector<uint8_t>> released;  // contents at release
  static inline std::vector<void*> released_ptrs;
  static inline bool fail = false;

  static void* allocate(size_t n) {
    if (fail) return nullptr;
    void* p = std::malloc(n);
    std::memset(p, 0xAB, n);  // garbage, so the zeroed variant is told apart
    live[p] = {n, false};
    return p;
  }
  static void* allocate_zeroed(size_t n) {
    if (fail) return nullptr;
    void* p = std::calloc(1, n);
    live[p] = {n, true};
    return p;
  }
  static void release(void* p) {
    auto it = live.find(p);
    ASSERT_NE(it, live.end()) << "release of a pointer the heap never gave out";
    auto* b = static_cast<uint8_t*>(p);
    released.emplace_back(b, b + it->second.size);
    released_ptrs.push_back(p);
    live.erase(it);
    std::free(p);
  }
  static Heap heap() { return Heap{allocate, allocate_zeroed, release}; }
  static void reset() {
    live.clear();
    released.clear();
    released_ptrs.clear();
    fail = false;
  }
};

class WipeAlloc : public ::testing::Test {
 protected:
  void SetUp() override { Instrumented::reset(); }
  void TearDown() override { EXPECT_TRUE(Instrumented::live.empty()) << "leaked heap blocks"; }
  Heap heap = Instrumented::heap();
};

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

TEST_F(WipeAlloc, DeallocWipesTheCallersBytesBeforeFreeing) {
  for (size_t align : {size_t(1), size_t(8), size_t(16), size_t(32), size_t(64), size_t(4096)}) {
    Instrumented::reset();
    auto* p = static_cast<uint8_t*>(alloc(100, align, heap));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 100);
    dealloc(p, 100, align, heap);
    ASSERT_EQ(Instrumented::released.size(), 1u);
    const auto& seen = Instrumented::released[0];
    size_t offset = size_t(p - static_cast<uint8_t*>(Instrumented::released_ptrs[0]));
    EXPECT_TRUE(all_zero(seen.data() + offset, 100)) << "align " << align;
  }
  dealloc(nullptr, 10, 16, heap);  // ignored
  EXPECT_EQ(Instrumented::released.size(), 1u);
}

TEST_F(WipeAlloc, SmallAlignmentReturnsTheHeapBlockItself) {
  for (size_t align : {size_t(1), size_t(2), size_t(16)}) {
    void* p = alloc(24, align, heap);
    ASSERT_EQ(Instrumented::live.count(p), 1u) << "align " << align;
    EXPECT_EQ(Instrumented::live[p].size, 24u);
    dealloc(p, 24, align, heap);
    EXPECT_EQ(Instrumented::released_ptrs.back(), p);
  }
}

TEST_F(WipeAlloc, OverAlignedBlockStoresItsHeapBaseAndFreesIt) {
  auto* p = static_cast<uint8_t*>(alloc(40, 64, heap));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  ASSERT_EQ(Instrumented::live.size(), 1u);
  void* base = Instrumented::live.begin()->first;
  EXPECT_EQ(Instrumented::live.begin()->second.size, 40u + 64u);
  void* stored;
  std::memcpy(&stored, p - 8, 8);
  EXPECT_EQ(stored, base);
  size_t offset = size_t(p - static_cast<uint8_t*>(base));
  EXPECT_GE(offset, 16u);
  EXPECT_LE(offset, 64u);
  dealloc(p, 40, 64, heap);
  EXPECT_EQ(Instrumented::released_ptrs.back(), base);  // the heap block, not the aligned address
}

TEST_F(WipeAlloc, ZeroedAllocationReadsAsZero) {
  auto* p = static_cast<uint8_t*>(alloc_zeroed(77, 32, heap));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
  EXPECT_TRUE(all_zero(p, 77));
  EXPECT_TRUE(Instrumented::live.begin()->second.zeroed_request);
  dealloc(p, 77, 32, heap);
  auto* q = static_cast<uint8_t*>(alloc_zeroed(50, 8, heap));
  EXPECT_TRUE(all_zero(q, 50));
  dealloc(q, 50, 8, heap);
}

TEST_F(WipeAlloc, ReallocNeverInPlaceBothWays) {
  struct Case {
    size_t from, to, align;
  };
  for (const Case c : {Case{100, 10, 8}, Case{10, 100, 8}, Case{100, 10, 64}, Case{10, 100, 64}}) {
    Instrumented::reset();
    auto* old_block = static_cast<uint8_t*>(alloc(c.from, c.align, heap));
    for (size_t i = 0; i < c.from; ++i) old_block[i] = uint8_t(i + 1);
    void* old_base = Instrumented::live.begin()->first;
    auto* fresh = static_cast<uint8_t*>(realloc(old_block, c.from, c.align, c.to, heap));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old_block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % c.align, 0u);
    size_t kept = std::min(c.from, c.to);
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(fresh[i], uint8_t(i + 1)) << i;
    // The old block was wiped over all its bytes, then freed.
    ASSERT_EQ(Instrumented::released_ptrs.size(), 1u);
    EXPECT_EQ(Instrumented::released_ptrs[0], old_base);
    size_t offset = size_t(old_block - static_cast<uint8_t*>(old_base));
    EXPECT_TRUE(all_zero(Instrumented::released[0].data() + offset, c.from));
    dealloc(fresh, c.to, c.align, heap);
  }
}

TEST_F(WipeAlloc, FailingReallocLeavesOldBlockIntact) {
  auto* p = static_cast<uint8_t*>(alloc(32, 64, heap));
  std::memset(p, 0x42, 32);
  Instrumented::fail = true;
  EXPECT_EQ(realloc(p, 32, 64, 4096, heap), nullptr);
  EXPECT_TRUE(Instrumented::released.empty());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0x42);
  EXPECT_EQ(alloc(8, 8, heap), nullptr);
  EXPECT_EQ(alloc_zeroed(8, 128, heap), nullptr);
  Instrumented::fail = false;
  dealloc(p, 32, 64, heap);
}

TEST_F(WipeAlloc, SizePlusAlignmentOverflowReturnsNull) {
  EXPECT_EQ(alloc(SIZE_MAX - 10, 64, heap), nullptr);
  EXPECT_EQ(alloc_zeroed(SIZE_MAX - 63, 64, heap), nullptr);
  EXPECT_EQ(realloc(nullptr, 0, 4096, SIZE_MAX, heap), nullptr);
  EXPECT_TRUE(Instrumented::live.empty());  // nothing was asked of the heap
}

TEST(WipeAllocLibraries, HooksInstallAndLibrariesStillWork) {
  install_library_hooks();
  install_library_hooks();  // idempotent
  void* z = zstd_alloc(nullptr, 1000);
  ASSERT_NE(z, nullptr);
  std::memset(z, 1, 1000);
  zstd_free(nullptr, z);
  zstd_free(nullptr, nullptr);
}
