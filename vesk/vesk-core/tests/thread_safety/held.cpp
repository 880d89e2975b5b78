// Every access to the guarded member holds its mutex: clang's analysis accepts this.
#include "vesk_core/thread_annotations.hpp"

#include <condition_variable>

struct Counter {
  vesk_core::Mutex mu;
  std::condition_variable cv;
  int n GUARDED_BY(mu) = 0;

  void add() EXCLUDES(mu) {
    vesk_core::MutexLock lock(mu);
    bump();
  }
  void bump() REQUIRES(mu) { ++n; }
  int wait_nonzero() EXCLUDES(mu) {
    vesk_core::MutexLock lock(mu);
    while (n == 0) cv.wait(lock.native());
    return n;
  }
};

int main() {
  Counter c;
  c.add();
  return c.wait_nonzero() == 1 ? 0 : 1;
}
