#include "vesk_platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "vesk_platform/process.hpp"

namespace vesk_platform {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

vesk_core::Result<pid_t, std::string> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  using vesk_core::Err;
  if (argv.empty()) return Err(std::string("empty argument vector"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env_strings = opt.environment ? *opt.environment : child_environment();
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none, defaults;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (opt.output_fd >= 0) {
    if (opt.input_fd >= 0) ::posix_spawn_file_actions_adddup2(&s.actions, opt.input_fd, 0);
    else ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&s.actions, opt.output_fd, 1);
    ::posix_spawn_file_actions_adddup2(&s.actions, opt.output_fd, 2);
  } else if (opt.null_stdio) {
    ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // glibc reports a program that cannot be executed here, not as an exit status of 127.
  const int rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data());
  if (rc != 0) return Err("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

ProgramEnd end_of(int status) {
  ProgramEnd e;
  if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

std::optional<ProgramEnd> poll_program(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return end_of(status);
}

ProgramEnd stop_program(pid_t pid, std::chrono::milliseconds grace) {
  // An unreaped child keeps its pid, so the signals below cannot reach another process.
  if (auto ended = poll_program(pid)) return *ended;
  const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
  ::kill(target, SIGTERM);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      using std::chrono::duration_cast, std::chrono::milliseconds;
      const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0 || (rc < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  if (auto ended = poll_program(pid)) return *ended;
  ::kill(target, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return end_of(status);
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { wait_program(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it lingers as a zombie once it ends.
  }
}

vesk_core::Result<void, std::string> spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  auto pid = spawn_program(argv, opt);
  if (!pid) return vesk_core::Err(pid.error());
  reap_in_background(*pid);
  return {};
}

}  // namespace vesk_platform
