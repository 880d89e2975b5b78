// Stop requests from the terminal and the service manager, delivered the way a console
// control handler receives them: SIGINT as code 0 (Ctrl-C), SIGTERM as code 1
// (Ctrl-Break), SIGHUP as code 2 (the console closed).
//
// Use: call block_stop_signals() first thing in main, before any thread starts, so every
// thread inherits the blocked mask and no signal interrupts arbitrary code; then
// start_signal_thread() starts the one thread "vesk-signals" that waits for them and
// hands each code to the registered handlers, newest first, until one returns true.
// A Ctrl-C or Ctrl-Break that no handler takes ends the process with status 130; a close
// event that no handler takes only sets the close flag (the program polls it).
//
// Threading: handlers run on the signal thread, one code at a time, never under the
// registry lock; they must be quick and must not block (set a flag, post to a loop).
// add/remove may be called from any thread. Once remove() has returned, the handler is
// neither running nor referenced on another thread (its captures may be destroyed): a
// remove() called while another thread delivers waits for that delivery to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk_platform::signals {

inline constexpr int kCtrlC = 0;
inline constexpr int kCtrlBreak = 1;
inline constexpr int kClose = 2;
inline constexpr int kUnhandledExitStatus = 130;

// Returns true when it handled the code (delivery stops there).
using Handler = std::function<bool(int code)>;
using HandlerId = uint64_t;

// The handler list and the delivery rule, separate from the process so tests can drive it.
class Dispatcher {
 public:
  // `exit_process` ends the process with a status; the default flushes stdio and _exit()s.
  explicit Dispatcher(std::function<void(int status)> exit_process = {});

  HandlerId add(Handler handler);
  // Waits for deliveries under way on other threads; from inside a handler it does not.
  void remove(HandlerId id);
  // Runs the handlers for `code`, newest first. Unhandled Ctrl-C/Ctrl-Break: exit_process(130).
  // Returns true when a handler took it.
  bool deliver(int code);
  // Set once a close event was delivered (handled or not).
  bool close_requested() const;

 private:
  bool registered(HandlerId id) const;  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable delivered_;
  std::vector<std::pair<HandlerId, std::shared_ptr<Handler>>> handlers_;
  // The threads delivering now, once per delivery (a handler may deliver again).
  std::vector<std::thread::id> delivering_;
  HandlerId next_id_ = 1;
  bool closed_ = false;
  std::function<void(int)> exit_process_;
};

// The process-wide dispatcher the signal thread delivers to.
Dispatcher& dispatcher();
inline HandlerId add_handler(Handler h) { return dispatcher().add(std::move(h)); }
inline void remove_handler(HandlerId id) { dispatcher().remove(id); }
inline bool close_requested() { return dispatcher().close_requested(); }
// For a loop nobody is left to read once its terminal has closed (a close only raises the
// flag): ends the process, standard output and error flushed, with kUnhandledExitStatus,
// the status Ctrl-C gives it; returns when the terminal is still there.
void exit_if_close_requested();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started later inherit
// it) and ignores SIGPIPE, so a closed socket or pipe is an EPIPE error, not a death.
void block_stop_signals();
// Starts "vesk-signals" (once; later calls do nothing). Call after block_stop_signals().
void start_signal_thread();
// The code a signal number stands for, or -1.
int code_for_signal(int signo);

// For children: the signal mask and dispositions a freshly exec'd program expects
// (nothing blocked, SIGPIPE default). Async-signal-safe; run_process calls it after fork.
void reset_for_child() noexcept;

}  // namespace vesk_platform::signals
