// The memory a decoding may take for the values it builds: an Allowance installed on a
// thread (AllowanceScope) is charged by every sequence reader of the engine (List,
// ByteVec, the buffered value's arena) before the vector is sized, for the room it is
// about to reserve: element size times the count the input states, or the next capacity
// when the count is not known ahead (JSON). A charge the allowance cannot cover fails
// the read with kAllowanceError before anything is allocated, and marks the allowance
// passed, so a caller tells an input that costs too much from one that does not decode.
// With no allowance installed nothing is counted and the readers behave as before.
//
// An allowance may draw on a source (a peer's share of held bytes, say): when its own
// room runs out it asks the source for another chunk, and whatever it drew and did not
// take is the caller's to give back (`drawn() - taken()`).
//
// Threads: an Allowance may be charged from several threads at once (the sliced block
// reader installs the caller's on its workers); AllowanceScope is per thread. Its lock is
// a flag held for a few instructions (and a source's call): it builds where no thread
// library does (the browser's WebAssembly build of the codec).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesk_codec {

inline constexpr char kAllowanceError[] = "decoded values pass the decode budget";

class Allowance {
 public:
  // Asked for `bytes` more; true when they were granted.
  using Source = std::function<bool(size_t bytes)>;
  // At most `cap` bytes in all; with a source, every byte past what it already granted
  // is drawn from it, `chunk` bytes at a time (or fewer near the cap).
  explicit Allowance(size_t cap, Source source = {}, size_t chunk = size_t{4} << 20)
      : cap_(cap), source_(std::move(source)), chunk_(chunk ? chunk : 1) {}
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  // Takes `bytes`; false when the cap or the source refuses them (nothing is taken and
  // the allowance is marked passed).
  bool take(size_t bytes);
  // Gives back `bytes` of an earlier take whose room was freed before the decoding ended
  // (what it drew from the source stays drawn).
  void give(size_t bytes);
  size_t taken() const;
  size_t drawn() const;
  bool passed() const;

 private:
  struct Hold {
    explicit Hold(std::atomic<bool>& f) : f_(f) {
      while (f_.exchange(true, std::memory_order_acquire)) {
      }
    }
    ~Hold() { f_.store(false, std::memory_order_release); }
    std::atomic<bool>& f_;
  };
  mutable std::atomic<bool> busy_{false};
  size_t cap_;
  Source source_;
  size_t chunk_;
  size_t taken_ = 0, drawn_ = 0;
  bool passed_ = false;
};

// Installs `a` (may be null: nothing counted) as this thread's allowance for its
// lifetime, restoring the one before.
class AllowanceScope {
 public:
  explicit AllowanceScope(Allowance* a) noexcept;
  ~AllowanceScope();
  AllowanceScope(const AllowanceScope&) = delete;
  AllowanceScope& operator=(const AllowanceScope&) = delete;

 private:
  Allowance* prev_;
};

// This thread's allowance, or null.
Allowance* current_allowance() noexcept;

namespace detail {
inline thread_local Allowance* t_allowance = nullptr;
}  // namespace detail

// Charges `count` elements of `elem` bytes to this thread's allowance; true when none is
// installed or it covers them.
inline bool charge_values(size_t count, size_t elem) {
  Allowance* a = detail::t_allowance;
  if (!a) return true;
  if (elem && count > SIZE_MAX / elem) return a->take(SIZE_MAX);
  return a->take(count * elem);
}
inline bool counting_values() noexcept { return detail::t_allowance != nullptr; }

}  // namespace vesk_codec
