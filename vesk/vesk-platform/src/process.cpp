#include "vesk_platform/process.hpp"

#include "vesk_platform/signals.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk_platform {

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (const char* name : kInheritedNames)
    if (const char* v = ::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

vesk_core::Result<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                          const ProcessOptions& opt) {
  using vesk_core::Err;
  if (argv.empty()) return Err(std::string("empty argument vector"));
  int out[2], err[2], status_pipe[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err("spawn " + argv[0] + ": " + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Err("spawn " + argv[0] + ": " + std::strerror(e));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before fork: the child of a threaded process may not allocate.
  const std::vector<std::string> env_strings = opt.environment ? *opt.environment : child_environment();
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1], status_pipe[0], status_pipe[1]}) ::close(fd);
    return Err("spawn " + argv[0] + ": " + std::strerror(e));
  }
  if (pid == 0) {
    // The parent may block stop signals and ignore SIGPIPE; the program must not inherit that.
    signals::reset_for_child();
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    int e = errno;  // report why exec failed through the close-on-exec pipe
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status_pipe[1]);
  int exec_errno = 0;
  ssize_t n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, nullptr, 0);
    return Err("spawn " + argv[0] + ": " + std::strerror(exec_errno));
  }

  ProcessOutput res;
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      res.timed_out = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0 && i == 0 && opt.on_stdout) {
        if (!res.stopped && !opt.on_stdout(std::string_view(buf, static_cast<size_t>(got)))) {
          ::kill(pid, SIGKILL);
          res.stopped = true;
        }
      } else if (got > 0) {
        size_t room = opt.max_output > sinks[i]->size() ? opt.max_output - sinks[i]->size() : 0;
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace vesk_platform
