// The API's fake node (ormek-api-fakenode) as a child process on a free port, for tests and
// benchmarks that talk to its routes over HTTP. Stopped with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ormek_top::testing {

class FakeNode {
 public:
  // `args` follow the program name: the port, the answer delay in milliseconds and options.
  explicit FakeNode(std::vector<std::string> args, const char* exe = ORMEK_API_FAKENODE) {
    int out[2];
    if (::pipe(out) != 0) return;
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(exe, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    // The first line names the address once the server listens; a node that does not start
    // ends the read with EOF and leaves the address empty.
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    ::close(out[0]);
    const size_t at = text.find("http://");
    if (at != std::string::npos) {
      const size_t end = text.find_first_of("\r\n", at);
      base_ = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;
  ~FakeNode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // a stand-in: none of its state is worth a clean stop
    ::waitpid(pid_, nullptr, 0);
  }
  // "http://127.0.0.1:PORT", or empty when the node did not start.
  const std::string& base() const { return base_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace ormek_top::testing
