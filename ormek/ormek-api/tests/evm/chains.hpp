// The interop tests' and the benchmark's EVM chains: installs the pinned npm packages
// (install.sh), runs chains.mjs under node and reads its line of ports and holders. The
// chains stop when this object goes (their script's standard input closes).
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#ifndef ORMEK_EVM_DIR
#error "ORMEK_EVM_DIR must name the tests/evm directory"
#endif

namespace ormek_api::test {

class EvmChains {
 public:
  EvmChains() {
    std::string dir = ORMEK_EVM_DIR;
    if (std::system(("'" + dir + "/install.sh'").c_str()) != 0) throw std::runtime_error("tests/evm/install.sh failed");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execlp("node", "node", "chains.mjs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      stop();
      throw std::runtime_error("chains.mjs did not start: '" + line + "'");
    }
    const auto& o = v.as_object();
    ethereum_port = uint16_t(o.at("ethereum").as_int64());
    polygon_port = uint16_t(o.at("polygon").as_int64());
    bare_port = uint16_t(o.at("bare").as_int64());
    const auto& h = o.at("holders").as_object();
    exact = std::string(h.at("exact").as_string());
    max128 = std::string(h.at("max128").as_string());
    over128 = std::string(h.at("over128").as_string());
    unset = std::string(h.at("unset").as_string());
    blocked = std::string(h.at("blocked").as_string());
  }
  ~EvmChains() { stop(); }
  EvmChains(const EvmChains&) = delete;
  EvmChains& operator=(const EvmChains&) = delete;

  static std::string url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

  uint16_t ethereum_port = 0, polygon_port = 0, bare_port = 0;
  std::string exact, max128, over128, unset, blocked;

 private:
  void stop() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        ::usleep(50'000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace ormek_api::test
