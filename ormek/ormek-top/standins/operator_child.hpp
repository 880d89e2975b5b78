// ormek-top-operator as a child process of a devnet test: its port comes on its stdout;
// it ends when our end of its stdin closes (killed after 10 s if it does not).
// Needs ORMEK_TOP_OPERATOR_EXE and the devnet test support (exe_support.hpp).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "exe_support.hpp"

namespace ormek_top::testing {

struct Operator {
  pid_t pid = -1;
  int stdin_w = -1;
  uint16_t port = 0;

  // `monitored`: further nodes of the monitor file, as (name, data dir).
  Operator(uint16_t node_api, const std::string& data_dir,
           const std::vector<std::pair<std::string, std::string>>& monitored = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> args = {ORMEK_TOP_OPERATOR_EXE, std::to_string(node_api), data_dir};
    for (const auto& [name, dir] : monitored) args.push_back(name + "=" + dir);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_w = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;
  ~Operator() {
    using namespace std::chrono_literals;
    if (stdin_w >= 0) ::close(stdin_w);
    if (pid > 0) {
      int st = 0;
      if (!ormek_devnet::test::poll_until(10s, [&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
  }
  bool fault(const std::string& what) const {
    return ormek_devnet::test::http(port, "POST", "/_fault", what).has_value();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace ormek_top::testing
