// Wake-ups and time-outs for coroutines on the host's one network thread.
// Handlers here own what they touch: a time-out never reaches into a coroutine frame.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vesk_p2p {

// Wake-up for coroutines on the one network thread: waiters check their condition,
// then wait; notify() wakes every waiter. No lost wake-ups because nothing runs
// between the check and the wait on a single thread.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex)
      : t_(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<void> wait() {
    co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

// Runs `fire` once after `d` unless destroyed first. The timer and an "armed" flag
// are shared with the handler, so a timer that has already expired, and whose
// handler is queued when the guard goes away, does nothing: destroying the guard
// is a cancellation that always wins. `fire` must own (or hold weakly) everything
// it touches; it must not capture a coroutine's locals by reference or pointer.
class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor ex, std::chrono::milliseconds d, std::function<void()> fire)
      : state_(std::make_shared<State>(ex, d)) {
    state_->timer.async_wait([s = state_, f = std::move(fire)](boost::system::error_code ec) {
      if (!ec && s->armed) {
        s->armed = false;
        f();
      }
    });
  }
  ~Watchdog() {
    state_->armed = false;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::chrono::milliseconds d) : timer(ex, d) {}
    boost::asio::steady_timer timer;
    bool armed = true;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vesk_p2p
