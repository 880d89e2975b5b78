#include "vesk_platform/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk_platform/process.hpp"

using namespace vesk_platform::signals;

TEST(Signals, CodesForSignals) {
  EXPECT_EQ(code_for_signal(SIGINT), kCtrlC);
  EXPECT_EQ(code_for_signal(SIGTERM), kCtrlBreak);
  EXPECT_EQ(code_for_signal(SIGHUP), kClose);
  EXPECT_EQ(code_for_signal(SIGUSR1), -1);
}

TEST(Signals, DeliveryNewestFirstUnhandledExits) {
  struct Case {
    int code;
    std::vector<bool> answers;  // per handler, oldest first
    std::vector<int> expect_called;  // handler indexes, in call order
    int expect_exit;                 // -1: the process is not ended
    bool expect_close;
  };
  const Case cases[] = {
      {kCtrlC, {}, {}, 130, false},
      {kCtrlBreak, {}, {}, 130, false},
      {kClose, {}, {}, -1, true},  // an unhandled close never ends the process
      {kCtrlC, {true, true}, {1}, -1, false},
      {kCtrlC, {true, false}, {1, 0}, -1, false},
      {kCtrlBreak, {false, false}, {1, 0}, 130, false},
      {kClose, {false}, {0}, -1, true},
      {kClose, {true}, {0}, -1, true},
  };
  for (const Case& c : cases) {
    int exited = -1;
    Dispatcher d([&](int status) { exited = status; });
    std::vector<int> called;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      bool answer = c.answers[i];
      d.add([&called, i, answer, &c](int code) {
        EXPECT_EQ(code, c.code);
        called.push_back(int(i));
        return answer;
      });
    }
    d.deliver(c.code);
    EXPECT_EQ(called, c.expect_called) << "code " << c.code;
    EXPECT_EQ(exited, c.expect_exit) << "code " << c.code;
    EXPECT_EQ(d.close_requested(), c.expect_close);
  }
}

TEST(Signals, RemovedHandlerIsNotCalledAndHandlerMayRemoveItself) {
  int exited = -1;
  Dispatcher d([&](int status) { exited = status; });
  int a = 0;
  HandlerId first = d.add([&](int) { ++a; return true; });
  HandlerId second = 0;
  second = d.add([&](int) {
    d.remove(second);  // no deadlock: handlers run without the lock
    return false;
  });
  d.deliver(kCtrlC);
  EXPECT_EQ(a, 1);
  d.remove(first);
  d.deliver(kCtrlC);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(exited, 130);
}

// The scheduler's state letter of one of this process's threads ('R', 'S', ...), or '?' once
// it has ended.
char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return '?';
  const std::string stat(buf, size_t(n));
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A handler's owner destroys what it captured once remove() returns (a node's loop and its
// strand): a delivery on the signal thread must neither be running the handler then nor
// still hold the last copy of it, or that copy is destroyed later over freed objects.
TEST(Signals, RemoveWaitsForADeliveryOnAnotherThread) {
  Dispatcher d([](int) {});
  std::atomic<bool> destroyed{false};
  struct Probe {
    std::atomic<bool>* destroyed = nullptr;
    ~Probe() {
      if (destroyed) destroyed->store(true);
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->destroyed = &destroyed;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  const HandlerId id = d.add([probe, &entered, released](int) {
    entered.set_value();
    released.wait();
    return true;
  });
  probe.reset();
  std::thread deliverer([&] { d.deliver(kCtrlC); });
  entered.get_future().wait();
  std::atomic<pid_t> remover_tid{0};
  std::atomic<bool> removed{false}, destroyed_at_return{false};
  std::thread remover([&] {
    remover_tid = ::gettid();
    d.remove(id);
    destroyed_at_return = destroyed.load();
    removed = true;
  });
  // Until remove() returns, or sleeps: asleep, it is waiting for the delivery to end.
  while (!removed && !(remover_tid != 0 && thread_state(remover_tid) == 'S')) std::this_thread::yield();
  EXPECT_FALSE(removed) << "remove() returned while its handler was still running on another thread";
  release.set_value();
  deliverer.join();
  remover.join();
  EXPECT_TRUE(destroyed_at_return) << "the handler was still referenced when remove() returned";
  EXPECT_TRUE(destroyed);
}

// The real path in a child process: signals blocked, the thread delivers, an unhandled
// Ctrl-C ends with 130, a handled one leaves the program to decide.
TEST(Signals, RealSignalsReachTheThread) {
  struct Case {
    int signo;
    bool handle;
    int expect_status;
  };
  const Case cases[] = {{SIGINT, false, 130}, {SIGTERM, false, 130}, {SIGTERM, true, 7}, {SIGHUP, false, 9}};
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      block_stop_signals();
      bool handle = c.handle;
      add_handler([handle](int code) {
        if (handle && code == kCtrlBreak) ::_exit(7);
        return false;
      });
      start_signal_thread();
      (void)!::write(ready[1], "r", 1);
      for (int i = 0; i < 500; ++i) {  // at most 5 s, then a distinct status
        if (close_requested()) ::_exit(9);
        ::usleep(10'000);
      }
      ::_exit(3);
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::kill(pid, c.signo);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.signo;
    EXPECT_EQ(WEXITSTATUS(status), c.expect_status) << "signal " << c.signo;
  }
}

// The signal thread is never joined: a stop signal that comes while the process exits
// (after its static objects are gone) still finds the dispatcher and its handlers whole.
TEST(Signals, ASignalDuringExitReachesTheHandlers) {
  int handled[2];
  ASSERT_EQ(::pipe(handled), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(handled[0]);
    static int out = handled[1];
    // Registered first, so it runs after every static destructor of the process.
    std::atexit([] {
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    block_stop_signals();
    add_handler([](int code) {
      if (code == kCtrlBreak) (void)!::write(out, "h", 1);
      return true;
    });
    start_signal_thread();
    std::exit(0);
  }
  ::close(handled[1]);
  std::string got;
  char b = 0;
  while (::read(handled[0], &b, 1) == 1) got += b;
  ::close(handled[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, "h");
}

// A child started by run_process must not inherit the blocked mask or ignored SIGPIPE.
TEST(Signals, ChildrenStartWithDefaults) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  auto r = vesk_platform::run_process({"sh", "-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"});
  ::signal(SIGPIPE, prev);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // SigBlk must be empty; SigIgn must not hold SIGPIPE (bit 13 → 0x1000).
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t mask = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}
