// Bytes that travel without copies: a read-only view kept alive by a shared owner, and a
// byte vector whose growth leaves the new bytes unwritten, for buffers a read fills next.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace vesk_core {

// Value-initialises nothing: `resize` on a vector of it leaves the new bytes as they were,
// so a buffer about to be overwritten (by pread, a copy) costs no pass of zeros first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using UninitBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Read-only bytes with shared ownership: copying one copies a pointer, not the bytes.
// Built from a vector that it takes over, or from bytes another owner already shares (a
// cache entry), so one answer can be cached and sent at once.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes b) : SharedBytes(std::make_shared<const Bytes>(std::move(b))) {}
  explicit SharedBytes(UninitBytes b) {
    auto owner = std::make_shared<const UninitBytes>(std::move(b));
    view_ = ByteSpan(owner->data(), owner->size());
    owner_ = std::move(owner);
  }
  explicit SharedBytes(std::shared_ptr<const Bytes> b) {
    if (b) view_ = ByteSpan(b->data(), b->size());
    owner_ = std::move(b);
  }

  ByteSpan span() const noexcept { return view_; }
  const uint8_t* data() const noexcept { return view_.data(); }
  size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  uint8_t operator[](size_t i) const noexcept { return view_[i]; }
  auto begin() const noexcept { return view_.begin(); }
  auto end() const noexcept { return view_.end(); }
  Bytes to_bytes() const { return Bytes(view_.begin(), view_.end()); }

 private:
  std::shared_ptr<const void> owner_;
  ByteSpan view_;
};

}  // namespace vesk_core
