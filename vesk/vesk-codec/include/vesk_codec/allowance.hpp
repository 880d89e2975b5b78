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
// reader installs the caller's on its workers, which charge every sequence they read);
// AllowanceScope is per thread. A take is one compare-and-swap on a word that holds the
// taken count and the passed mark together, so a refusal and the takes around it fall in
// one order (none succeeds once the mark is set) and no taker waits on another's lock.
// Only a draw from the source is taken one at a time, behind a flag: the flag builds
// where no thread library does (the browser's WebAssembly build of the codec).
#pragma once

#include <algorithm>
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
      : cap_(std::min<uint64_t>(cap, kPassed - 1)), source_(std::move(source)), chunk_(chunk ? chunk : 1) {}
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
  // The passed mark, above any count: taken_ never exceeds cap_, which stays below it.
  static constexpr uint64_t kPassed = uint64_t{1} << 63;
  // Marks the word passed, unless it changed from `seen`; false when it did.
  bool mark_passed(uint64_t& seen);
  // take() when the room is not drawn from the source yet.
  bool draw_and_take(size_t bytes);
  uint64_t cap_;
  Source source_;
  uint64_t chunk_;
  std::atomic<uint64_t> taken_{0};  // the count, and kPassed once passed
  std::atomic<uint64_t> drawn_{0};  // only grows; taken_'s count stays within it
  std::atomic<bool> drawing_{false};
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
