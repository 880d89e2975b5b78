#include "vesk_core/thread_annotations.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using vesk_core::Mutex;
using vesk_core::MutexLock;

struct Box {
  Mutex mu;
  std::condition_variable cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(ThreadAnnotations, MutexLockHoldsTheMutexForItsScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
    other.join();
  }
  // Taken and released in one branch: the lock analysis follows a try_lock only there.
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held after the lock's scope";
  }
}

TEST(ThreadAnnotations, ConditionVariableWaitsOnTheNativeLock) {
  Box box;
  std::thread producer([&] {
    {
      MutexLock lock(box.mu);
      box.value = 42;
    }
    box.cv.notify_all();
  });
  int seen = 0;
  {
    MutexLock lock(box.mu);
    while (box.value == 0) box.cv.wait(lock.native());
    seen = box.value;
  }
  producer.join();
  EXPECT_EQ(seen, 42);
}

}  // namespace
