#include "vesk_platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "vesk_core/thread_name.hpp"

namespace vesk_platform::signals {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void default_exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

Dispatcher::Dispatcher(std::function<void(int)> exit_process)
    : exit_process_(exit_process ? std::move(exit_process) : default_exit) {}

HandlerId Dispatcher::add(Handler handler) {
  std::lock_guard lock(mu_);
  HandlerId id = next_id_++;
  handlers_.emplace_back(id, std::make_shared<Handler>(std::move(handler)));
  return id;
}

bool Dispatcher::registered(HandlerId id) const {
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == id; });
}

void Dispatcher::remove(HandlerId id) {
  std::shared_ptr<Handler> gone;
  {
    std::unique_lock lock(mu_);
    const auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == id; });
    if (it == handlers_.end()) return;
    gone = std::move(it->second);
    handlers_.erase(it);
    // A delivery on another thread may be running this handler or hold the last copy of
    // it: the caller may destroy what it captured as soon as this returns, so wait for the
    // delivery to drop it. A handler removing itself (or another) on the delivering thread
    // does not wait for its own delivery.
    const auto me = std::this_thread::get_id();
    delivered_.wait(lock, [&] {
      return std::all_of(delivering_.begin(), delivering_.end(), [&](const auto& t) { return t == me; });
    });
  }
  // `gone` is destroyed here, on the caller's thread, without the lock.
}

bool Dispatcher::deliver(int code) {
  std::vector<std::pair<HandlerId, std::shared_ptr<Handler>>> snapshot;
  {
    std::lock_guard lock(mu_);
    if (code == kClose) closed_ = true;
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) snapshot.push_back(*it);
    delivering_.push_back(std::this_thread::get_id());
  }
  // Handlers run without the lock, so one may add or remove handlers; one removed since
  // the snapshot is skipped.
  bool taken = false;
  for (const auto& [id, h] : snapshot) {
    {
      std::lock_guard lock(mu_);
      if (!registered(id)) continue;
    }
    if ((*h)(code)) {
      taken = true;
      break;
    }
  }
  // The copies go before the delivery is over, so a remover never finds its handler alive
  // here once its wait ends.
  snapshot.clear();
  {
    std::lock_guard lock(mu_);
    delivering_.erase(std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id()));
  }
  delivered_.notify_all();
  if (taken) return true;
  if (code == kCtrlC || code == kCtrlBreak) exit_process_(kUnhandledExitStatus);
  return false;
}

bool Dispatcher::close_requested() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void exit_if_close_requested() {
  if (!dispatcher().close_requested()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kUnhandledExitStatus);
}

Dispatcher& dispatcher() {
  // Never destroyed: the signal thread is never joined, and a signal may come while the
  // process exits.
  static Dispatcher* d = new Dispatcher;
  return *d;
}

int code_for_signal(int signo) {
  switch (signo) {
    case SIGINT: return kCtrlC;
    case SIGTERM: return kCtrlBreak;
    case SIGHUP: return kClose;
    default: return -1;
  }
}

void block_stop_signals() {
  sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void start_signal_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      vesk_core::set_current_thread_name("vesk-signals");
      sigset_t set = stop_set();
      // The thread blocks the set itself too, in case it was started before main did.
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0) continue;
        int code = code_for_signal(signo);
        if (code >= 0) dispatcher().deliver(code);
      }
    }).detach();
  });
}

void reset_for_child() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vesk_platform::signals
