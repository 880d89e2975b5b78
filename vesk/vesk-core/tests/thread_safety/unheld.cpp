// Reads a guarded member without its mutex and calls a REQUIRES function unlocked: the
// analysis must refuse both (the check script expects these two errors).
#include "vesk_core/thread_annotations.hpp"

struct Counter {
  vesk_core::Mutex mu;
  int n GUARDED_BY(mu) = 0;

  void bump() REQUIRES(mu) { ++n; }
  int peek() { return n; }
  void add() { bump(); }
};

int main() {
  Counter c;
  c.add();
  return c.peek();
}
