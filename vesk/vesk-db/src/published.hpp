// A value that many threads read and rarely replace, read without touching any shared
// cache line: a reader pins the current value by naming it in a slot of its own thread
// (a hazard pointer), so a thousand reads a second on fifteen threads neither queue on a
// lock nor bounce one reference count between cores. A replaced value is freed by the
// replacing thread when no slot names it, otherwise by the last reader to unpin it, so it
// lives no longer than a shared_ptr copy held for the read would have kept it.
//
// Threads: `publish` and `load` from any thread (they take a small leaf lock); `Pin`
// from any thread, lock-free unless a replaced value waits to be freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk_db {

namespace hazard {
// Slots a thread pins with, one per kind of value (a thread pins at most one value of
// each kind at a time; a nested pin of the same kind takes a counted copy instead).
inline constexpr size_t kKinds = 2;
inline constexpr size_t kMemtables = 0;
inline constexpr size_t kTables = 1;
// The calling thread's slot of a kind (claimed on the thread's first pin, released at its
// exit for a later thread to reuse).
std::atomic<const void*>& own_slot(size_t kind);
// Whether some thread's slot of the kind names p.
bool pinned(size_t kind, const void* p);
}  // namespace hazard

template <class T, size_t Kind>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current value, as a counted copy (for holders that keep it beyond a read).
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return current_;
  }

  // Replaces the value; readers that began before keep reading the old one until they
  // unpin it. Everything the caller wrote before is visible to a reader that pins `v`.
  void publish(std::shared_ptr<const T> v) {
    std::vector<std::shared_ptr<const T>> freed;  // dropped after the lock is released
    {
      std::lock_guard lk(mu_);
      std::shared_ptr<const T> old = std::move(current_);
      current_ = std::move(v);
      raw_.store(current_.get(), std::memory_order_seq_cst);
      if (old) retired_.push_back(std::move(old));
      collect(freed);
    }
  }

  // A value pinned for the life of the guard (null when none is published).
  class Pin {
   public:
    explicit Pin(const Published& p) : owner_(&p) {
      std::atomic<const void*>& slot = hazard::own_slot(Kind);
      if (slot.load(std::memory_order_relaxed) != nullptr) {
        // This thread already pins a value of this kind (a read inside a read): hold
        // this one by count instead.
        held_ = p.load();
        value_ = held_.get();
        return;
      }
      const T* v = p.raw_.load(std::memory_order_acquire);
      for (;;) {
        // Name the value, then check it is still current: a publisher that replaced it
        // afterwards sees the name when it looks for readers of the old value.
        slot.store(v, std::memory_order_seq_cst);
        const T* again = p.raw_.load(std::memory_order_seq_cst);
        if (again == v) break;
        v = again;
      }
      slot_ = &slot;
      value_ = v;
    }
    ~Pin() {
      if (!slot_) return;
      slot_->store(nullptr, std::memory_order_seq_cst);
      // A publisher that saw this pin left the old value for its last reader to free.
      if (owner_->retired_count_.load(std::memory_order_seq_cst) != 0) owner_->reclaim();
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    const T* get() const { return value_; }
    const T* operator->() const { return value_; }

   private:
    const Published* owner_;
    std::atomic<const void*>* slot_ = nullptr;
    std::shared_ptr<const T> held_;
    const T* value_ = nullptr;
  };

 private:
  // Caller holds mu_. Moves the retired values no slot names into freed.
  void collect(std::vector<std::shared_ptr<const T>>& freed) const {
    // The count is raised before the slots are read: a reader unpinning meanwhile either
    // is seen here or sees the count and collects after it.
    retired_count_.store(retired_.size(), std::memory_order_seq_cst);
    for (size_t i = 0; i < retired_.size();) {
      if (hazard::pinned(Kind, retired_[i].get())) {
        ++i;
        continue;
      }
      freed.push_back(std::move(retired_[i]));
      retired_[i] = std::move(retired_.back());
      retired_.pop_back();
    }
    retired_count_.store(retired_.size(), std::memory_order_seq_cst);
  }
  void reclaim() const {
    std::vector<std::shared_ptr<const T>> freed;
    std::lock_guard lk(mu_);
    collect(freed);
    // freed is destroyed after the lock is released (declared first).
  }

  mutable std::mutex mu_;  // leaf
  std::shared_ptr<const T> current_;
  std::atomic<const T*> raw_{nullptr};  // current_.get()
  mutable std::vector<std::shared_ptr<const T>> retired_;
  mutable std::atomic<size_t> retired_count_{0};
};

}  // namespace vesk_db
