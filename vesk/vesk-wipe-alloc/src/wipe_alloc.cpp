#include "vesk_wipe_alloc/wipe_alloc.hpp"

#include <gmp.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vesk_wipe_alloc {
namespace {

constexpr size_t kHeapAlign = 16;

void* sys_allocate(size_t n) noexcept { return std::malloc(n); }
void* sys_allocate_zeroed(size_t n) noexcept { return std::calloc(1, n); }
void sys_release(void* p) noexcept { std::free(p); }

const Heap kSystemHeap{sys_allocate, sys_allocate_zeroed, sys_release};

// The C library's zeroing that the compiler may not drop as a dead store before the
// free; it clears whole words and vectors at a time, where byte-wise volatile stores
// cost a cycle a byte on every release of every thread.
void wipe(void* p, size_t n) noexcept {
  if (n != 0) ::explicit_bzero(p, n);
}

void* place(void* heap_block, size_t align) noexcept {
  if (heap_block == nullptr) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(heap_block);
  // base is 16-aligned, so the offset lies in [16, align]: room for the stored address.
  uintptr_t aligned = base + align - (base % align);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &heap_block, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void* heap_block_of(void* block, size_t align) noexcept {
  if (align <= kHeapAlign) return block;
  void* base;
  std::memcpy(&base, static_cast<uint8_t*>(block) - sizeof(void*), sizeof(void*));
  return base;
}

template <bool Zeroed>
void* alloc_impl(size_t size, size_t align, const Heap& heap) noexcept {
  auto get = Zeroed ? heap.allocate_zeroed : heap.allocate;
  if (align <= kHeapAlign) return get(size);
  if (size > SIZE_MAX - align) return nullptr;  // size + align would wrap
  return place(get(size + align), align);
}

}  // namespace

const Heap& system_heap() noexcept { return kSystemHeap; }

void* alloc(size_t size, size_t align, const Heap& heap) noexcept { return alloc_impl<false>(size, align, heap); }

void* alloc_zeroed(size_t size, size_t align, const Heap& heap) noexcept {
  return alloc_impl<true>(size, align, heap);
}

void dealloc(void* block, size_t size, size_t align, const Heap& heap) noexcept {
  if (block == nullptr) return;
  wipe(block, size);
  heap.release(heap_block_of(block, align));
}

void* realloc(void* block, size_t old_size, size_t align, size_t new_size, const Heap& heap) noexcept {
  void* fresh = alloc(new_size, align, heap);
  if (fresh == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    dealloc(block, old_size, align, heap);
  }
  return fresh;
}

void dealloc_unsized(void* block, size_t align) noexcept {
  if (block == nullptr) return;
  void* base = heap_block_of(block, align);
  size_t usable = malloc_usable_size(base);
  size_t offset = size_t(static_cast<uint8_t*>(block) - static_cast<uint8_t*>(base));
  wipe(block, usable - offset);
  std::free(base);
}

// ---- C library heaps -----------------------------------------------------------------

namespace {

void* gmp_alloc(size_t n) {
  void* p = alloc(n, kHeapAlign);
  if (p == nullptr) std::abort();  // GMP cannot handle a failed allocation
  return p;
}
void* gmp_realloc(void* p, size_t old_size, size_t new_size) {
  void* q = realloc(p, old_size, kHeapAlign, new_size);
  if (q == nullptr) std::abort();
  return q;
}
void gmp_free(void* p, size_t n) { dealloc(p, n, kHeapAlign); }

void* ossl_malloc(size_t n, const char*, int) { return alloc(n, kHeapAlign); }
void* ossl_realloc(void* p, size_t n, const char*, int) {
  if (p == nullptr) return alloc(n, kHeapAlign);
  size_t old_size = malloc_usable_size(p);
  return realloc(p, old_size, kHeapAlign, n);
}
void ossl_free(void* p, const char*, int) { dealloc_unsized(p, kHeapAlign); }

}  // namespace

void install_library_hooks() noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
  // Fails (returns 0) once OpenSSL has allocated; the default heap then stays in use.
  CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free);
}

void* zstd_alloc(void*, size_t size) noexcept { return alloc(size, kHeapAlign); }
void zstd_free(void*, void* address) noexcept { dealloc_unsized(address, kHeapAlign); }

}  // namespace vesk_wipe_alloc
