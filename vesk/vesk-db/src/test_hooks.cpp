// Pause points for deterministic concurrency tests (compiled with VESK_DB_TEST_HOOKS only).
#include "engine.hpp"

#ifdef VESK_DB_TEST_HOOKS
namespace vesk_db {

namespace {
std::mutex hook_mu;
// Never destroyed: background flushes and compactions run on detached threads that may
// still reach a pause point while the process exits.
std::shared_ptr<const std::function<void(HookPoint)>>& hook() {
  static auto& h = *new std::shared_ptr<const std::function<void(HookPoint)>>;
  return h;
}
}  // namespace

void set_test_hook(std::function<void(HookPoint)> h) {
  std::lock_guard lk(hook_mu);
  hook() = h ? std::make_shared<const std::function<void(HookPoint)>>(std::move(h)) : nullptr;
}

std::atomic<int64_t> seek_credit_override{0};

void set_test_seek_credit(int64_t credit) { seek_credit_override.store(credit); }
int64_t test_seek_credit() { return seek_credit_override.load(); }

void run_test_hook(HookPoint point) {
  std::shared_ptr<const std::function<void(HookPoint)>> h;
  {
    std::lock_guard lk(hook_mu);
    h = hook();
  }
  if (h) (*h)(point);
}

}  // namespace vesk_db
#endif
