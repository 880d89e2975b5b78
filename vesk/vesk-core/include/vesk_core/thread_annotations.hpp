// Lock annotations that clang checks at compile time (-Wthread-safety): which mutex
// guards a member, which functions must or must not be called with it held. Other
// compilers see no-ops. `Mutex` and `MutexLock` are std::mutex and its scoped lock
// carrying those annotations; a condition variable waits on `MutexLock::native()`.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(x) VESK_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the given mutex held.
#define GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
// The pointed-to data is read or written only with the given mutex held.
#define PT_GUARDED_BY(x) VESK_THREAD_ANNOTATION(pt_guarded_by(x))
// The function must be called with the mutex held (and returns with it held).
#define REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the mutex, and returns holding it.
#define ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the mutex it was called with.
#define RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function tries to take the mutex; the first argument is the value meaning success.
#define TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function takes the mutex itself, so it must not be called with it held.
#define EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the given mutex.
#define RETURN_CAPABILITY(x) VESK_THREAD_ANNOTATION(lock_returned(x))
// Checked at run time instead (the analysis cannot follow this function).
#define NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vesk_core {

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex from construction to destruction. `native()` is the underlying lock for
// std::condition_variable::wait, which releases and retakes it inside the call; the
// analysis treats the Mutex as held throughout, as the caller sees it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lk_(m.m_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace vesk_core
