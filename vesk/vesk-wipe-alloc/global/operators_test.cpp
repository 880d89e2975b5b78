// The replaced global operators route every form of new/delete through the zeroing
// allocator: over-aligned blocks carry the heap address just before them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

struct alignas(64) Wide {
  uint8_t bytes[100];
};

// The word just below an over-aligned block, where the operator keeps the heap block's
// address. It lies outside the object the compiler sees, so the address is taken as a
// plain integer first: reading allocator bookkeeping is the point of this test.
void* stored_base(const void* p) {
  uintptr_t at = reinterpret_cast<uintptr_t>(p) - sizeof(void*);
  asm volatile("" : "+r"(at));  // hide the object's bounds from the optimiser
  void* base;
  std::memcpy(&base, reinterpret_cast<const void*>(at), sizeof(void*));
  return base;
}

}  // namespace

TEST(GlobalOperators, OverAlignedNewStoresHeapBlockAddress) {
  for (int i = 0; i < 20; ++i) {
    auto w = std::make_unique<Wide>();
    auto addr = reinterpret_cast<uintptr_t>(w.get());
    EXPECT_EQ(addr % 64, 0u);
    auto base = reinterpret_cast<uintptr_t>(stored_base(w.get()));
    EXPECT_GT(addr, base);
    EXPECT_LE(addr - base, 64u);
    EXPECT_GE(malloc_usable_size(stored_base(w.get())), sizeof(Wide) + 64 - (addr - base));
  }
  Wide* arr = new Wide[3];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arr) % 64, 0u);
  delete[] arr;
  void* raw = ::operator new(10, std::align_val_t(256), std::nothrow);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 256, 0u);
  ::operator delete(raw, std::align_val_t(256));
}

TEST(GlobalOperators, EveryFormAllocatesAndReleases) {
  std::vector<std::string> v;
  for (int i = 0; i < 1000; ++i) v.push_back(std::string(100 + i % 50, char('a' + i % 26)));
  EXPECT_EQ(v[999][0], char('a' + 999 % 26));
  int* nothrow_arr = new (std::nothrow) int[10]();
  ASSERT_NE(nothrow_arr, nullptr);
  EXPECT_EQ(nothrow_arr[9], 0);
  delete[] nothrow_arr;
  void* zero = ::operator new(0);
  void* zero2 = ::operator new(0);
  EXPECT_NE(zero, nullptr);
  EXPECT_NE(zero, zero2);
  ::operator delete(zero, size_t(0));
  ::operator delete(zero2);
  volatile size_t huge = SIZE_MAX - 8;  // size + alignment wraps: refused, not wrapped
  EXPECT_THROW((void)::operator new(huge, std::align_val_t(64)), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::align_val_t(64), std::nothrow), nullptr);
}
