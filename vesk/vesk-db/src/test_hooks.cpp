// Pause points for deterministic concurrency tests (compiled with VESK_DB_TEST_HOOKS only).
#include "engine.hpp"

#ifdef VESK_DB_TEST_HOOKS
namespace vesk_db {

namespace {
std::mutex hook_mu;
std::shared_ptr<const std::function<void(HookPoint)>> hook;
}  // namespace

void set_test_hook(std::function<void(HookPoint)> h) {
  std::lock_guard lk(hook_mu);
  hook = h ? std::make_shared<const std::function<void(HookPoint)>>(std::move(h)) : nullptr;
}

void run_test_hook(HookPoint point) {
  std::shared_ptr<const std::function<void(HookPoint)>> h;
  {
    std::lock_guard lk(hook_mu);
    h = hook;
  }
  if (h) (*h)(point);
}

}  // namespace vesk_db
#endif
