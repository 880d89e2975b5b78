// CowVec: a copy-on-write sequence shared between copies of the ledger. Copying shares
// the body (O(1)); the first push through a holder whose body is shared gives that
// holder a body of its own, which shares every full chunk and copies only the tail.
//
// Uniqueness is decided by an acquire load of the body's atomic holder count, which
// holders release with release order, so a push never changes a body another thread can
// still read. Reading gives the plain sequence; copies of one CowVec may be read and
// pushed on different threads. One holder is not safe against a concurrent writer.
// OnceCell: a value filled once under shared access (first reader computes, others wait).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ormek_state {

template <class T>
class CowVec {
 public:
  static constexpr size_t kChunk = 1024;

  CowVec() = default;
  CowVec(const CowVec& o) noexcept : body_(o.body_) {
    if (body_) body_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  CowVec(CowVec&& o) noexcept : body_(o.body_) { o.body_ = nullptr; }
  CowVec& operator=(const CowVec& o) noexcept {
    if (this != &o) {
      CowVec tmp(o);
      std::swap(body_, tmp.body_);
    }
    return *this;
  }
  CowVec& operator=(CowVec&& o) noexcept {
    if (this != &o) std::swap(body_, o.body_);
    return *this;
  }
  ~CowVec() { drop(body_); }

  static CowVec from_vector(std::vector<T> v) {
    CowVec c;
    for (auto& x : v) c.push(std::move(x));
    return c;
  }

  size_t size() const noexcept { return body_ ? body_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](size_t i) const {
    const size_t full = body_->chunks.size() * kChunk;
    return i < full ? (*body_->chunks[i / kChunk])[i % kChunk] : body_->tail[i - full];
  }
  const T& back() const { return (*this)[size() - 1]; }

  template <class F>
  void for_each(F&& f) const {
    if (!body_) return;
    for (const auto& c : body_->chunks)
      for (const T& x : *c) f(x);
    for (const T& x : body_->tail) f(x);
  }
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for_each([&](const T& x) { out.push_back(x); });
    return out;
  }

  void push(T item) {
    make_unique();
    Body* b = body_;
    b->tail.push_back(std::move(item));
    ++b->size;
    if (b->tail.size() == kChunk) {
      b->chunks.push_back(std::make_shared<const std::vector<T>>(std::move(b->tail)));
      b->tail = std::vector<T>();
      b->tail.reserve(16);
    }
  }
  void clear() {
    drop(body_);
    body_ = nullptr;
  }
  // Holders of this body (1 when unshared); for tests.
  uint32_t holders() const noexcept { return body_ ? body_->holders.load(std::memory_order_acquire) : 0; }

  friend bool operator==(const CowVec& a, const CowVec& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  struct Body {
    std::atomic<uint32_t> holders{1};
    std::vector<std::shared_ptr<const std::vector<T>>> chunks;  // full, immutable
    std::vector<T> tail;
    size_t size = 0;
  };
  static void drop(Body* b) noexcept {
    // Release publishes this holder's reads; acquire orders the last holder's delete after them.
    if (b && b->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }
  void make_unique() {
    if (!body_) {
      body_ = new Body();
      return;
    }
    if (body_->holders.load(std::memory_order_acquire) == 1) return;
    Body* fresh = new Body();
    fresh->chunks = body_->chunks;
    fresh->tail = body_->tail;
    fresh->size = body_->size;
    drop(body_);
    body_ = fresh;
  }

  Body* body_ = nullptr;
};

// A cell set once under shared access: the first caller of get_or_init computes the
// value while later callers wait, then all read it. reset/set need exclusive access.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    if (o.is_set()) {
      value_ = o.value_;
      set_.store(true, std::memory_order_relaxed);
    }
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      set_.store(false, std::memory_order_relaxed);
      if (o.is_set()) {
        value_ = o.value_;
        set_.store(true, std::memory_order_relaxed);
      }
    }
    return *this;
  }

  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  const T* get() const noexcept { return is_set() ? &value_ : nullptr; }
  template <class F>
  const T& get_or_init(F&& f) const {
    if (set_.load(std::memory_order_acquire)) return value_;
    std::lock_guard<std::mutex> g(m_);
    if (!set_.load(std::memory_order_relaxed)) {
      value_ = f();
      set_.store(true, std::memory_order_release);
    }
    return value_;
  }
  void reset() noexcept { set_.store(false, std::memory_order_relaxed); }
  void set(T v) {
    value_ = std::move(v);
    set_.store(true, std::memory_order_release);
  }

 private:
  mutable std::mutex m_;
  mutable std::atomic<bool> set_{false};
  mutable T value_{};
};

}  // namespace ormek_state
