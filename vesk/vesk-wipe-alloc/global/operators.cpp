// Replaces every global operator new and delete so that all C++ heap blocks of the
// program go through the zeroing allocator. Linked into the shipped executables only
// (an object library), never into sanitizer builds, whose runtime owns the heap.
#include <new>

#include "vesk_wipe_alloc/wipe_alloc.hpp"

namespace {

constexpr size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* allocate_or_throw(size_t size, size_t align) {
  if (size == 0) size = 1;  // distinct non-null pointers for empty objects
  for (;;) {
    if (void* p = vesk_wipe_alloc::alloc(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(size_t size, size_t align) noexcept {
  try {
    return allocate_or_throw(size, align);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return allocate_or_throw(size, kDefaultAlign); }
void* operator new[](size_t size) { return allocate_or_throw(size, kDefaultAlign); }
void* operator new(size_t size, std::align_val_t al) { return allocate_or_throw(size, size_t(al)); }
void* operator new[](size_t size, std::align_val_t al) { return allocate_or_throw(size, size_t(al)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kDefaultAlign); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kDefaultAlign); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, size_t(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, size_t(al));
}

// Sized forms wipe exactly the object; unsized forms (code compiled without sized
// deallocation, polymorphic deletes through libraries) wipe the heap's usable size.
void operator delete(void* p) noexcept { vesk_wipe_alloc::dealloc_unsized(p, kDefaultAlign); }
void operator delete[](void* p) noexcept { vesk_wipe_alloc::dealloc_unsized(p, kDefaultAlign); }
void operator delete(void* p, size_t size) noexcept { vesk_wipe_alloc::dealloc(p, size ? size : 1, kDefaultAlign); }
void operator delete[](void* p, size_t size) noexcept { vesk_wipe_alloc::dealloc(p, size ? size : 1, kDefaultAlign); }
void operator delete(void* p, std::align_val_t al) noexcept { vesk_wipe_alloc::dealloc_unsized(p, size_t(al)); }
void operator delete[](void* p, std::align_val_t al) noexcept { vesk_wipe_alloc::dealloc_unsized(p, size_t(al)); }
void operator delete(void* p, size_t size, std::align_val_t al) noexcept {
  vesk_wipe_alloc::dealloc(p, size ? size : 1, size_t(al));
}
void operator delete[](void* p, size_t size, std::align_val_t al) noexcept {
  vesk_wipe_alloc::dealloc(p, size ? size : 1, size_t(al));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { vesk_wipe_alloc::dealloc_unsized(p, kDefaultAlign); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vesk_wipe_alloc::dealloc_unsized(p, kDefaultAlign); }
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  vesk_wipe_alloc::dealloc_unsized(p, size_t(al));
}
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  vesk_wipe_alloc::dealloc_unsized(p, size_t(al));
}
