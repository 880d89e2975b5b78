// The process-wide zeroing allocator. Every heap block is overwritten with zeros
// before it goes back to the heap, and no block is ever resized in place, so freed or
// moved memory keeps no copy of a key, a seed or a decoded record.
//
// Blocks with an alignment of at most 16 are heap blocks themselves (the heap aligns
// to 16). A block with a larger alignment A is carved from a heap block of size + A
// bytes; the heap block's address sits in the 8 bytes just before the aligned block.
// The allocator keeps no state: size and alignment come back with every release.
//
// The functions take the heap they sit on, so tests can instrument it; the program
// uses system_heap(). Thread-safe as far as the heap is (the system heap is).
#pragma once

#include <cstddef>

namespace vesk_wipe_alloc {

struct Heap {
  void* (*allocate)(size_t n);         // null when exhausted
  void* (*allocate_zeroed)(size_t n);  // null when exhausted
  void (*release)(void* p);
};

// The C library heap (malloc, calloc, free).
const Heap& system_heap() noexcept;

// `align` must be a power of two. Null when the heap is exhausted or size + align
// does not fit in size_t.
void* alloc(size_t size, size_t align, const Heap& heap = system_heap()) noexcept;
void* alloc_zeroed(size_t size, size_t align, const Heap& heap = system_heap()) noexcept;
// Wipes the `size` bytes of the block with stores the compiler may not remove, then
// frees the underlying heap block. Null blocks are ignored.
void dealloc(void* block, size_t size, size_t align, const Heap& heap = system_heap()) noexcept;
// Never in place: a new block, a copy of min(old_size, new_size) bytes, then dealloc
// of the old block. On failure returns null and leaves the old block untouched.
void* realloc(void* block, size_t old_size, size_t align, size_t new_size,
              const Heap& heap = system_heap()) noexcept;

// Releases a block whose size the caller no longer knows (unsized delete, C
// libraries that free without a size): the wipe covers the heap's usable size of the
// block, which includes every byte the caller had. Only for the system heap.
void dealloc_unsized(void* block, size_t align) noexcept;

// Routes the heaps of C libraries that allow it through this allocator: GMP (sizes
// known) and OpenSSL (usable size). Call once, early in main, before either library
// allocates. Idempotent.
void install_library_hooks() noexcept;

// zstd custom-memory callbacks (ZSTD_customMem{zstd_alloc, zstd_free, nullptr}).
void* zstd_alloc(void* opaque, size_t size) noexcept;
void zstd_free(void* opaque, void* address) noexcept;

}  // namespace vesk_wipe_alloc
