// The process-wide registry of reader slots behind `Published`.
#include "published.hpp"

namespace vesk_db::hazard {

namespace {

// One thread's slots, on a cache line of their own so that a reader's stores never touch
// a line another reader writes. Records are never freed: a list that only grows, by at
// most the number of threads alive at once, can be walked without a lock.
struct alignas(64) Record {
  std::atomic<const void*> slots[kKinds] = {};
  std::atomic<bool> taken{true};
  Record* next = nullptr;
};

std::atomic<Record*> records{nullptr};

Record* claim() {
  for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
    bool free = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new Record;
  Record* head = records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// Gives the record back when its thread ends (its slots are empty then: no pin outlives
// the read that took it).
struct Owner {
  Record* r = claim();
  ~Owner() {
    for (auto& s : r->slots) s.store(nullptr, std::memory_order_relaxed);
    r->taken.store(false, std::memory_order_release);
  }
};

}  // namespace

std::atomic<const void*>& own_slot(size_t kind) {
  thread_local Owner owner;
  return owner.r->slots[kind];
}

bool pinned(size_t kind, const void* p) {
  for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
    if (r->slots[kind].load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace vesk_db::hazard
