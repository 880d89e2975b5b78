// A stand-in server as a child of a test: started with its arguments, on a free port that
// it writes to `dir`/port, stopped with the test (also when an assertion ends it early).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vesk_platform/spawn.hpp"

namespace ormek_top::testing {

class StandInChild {
 public:
  // Runs `argv` with "--port-file `dir`/port" appended and waits up to a minute for the port.
  StandInChild(const std::filesystem::path& dir, std::vector<std::string> argv) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    argv.insert(argv.end(), {"--port-file", (dir_ / "port").string()});
    vesk_platform::SpawnOptions quiet;
    quiet.null_stdio = true;
    auto pid = vesk_platform::spawn_program(argv, quiet);
    if (!pid.ok()) return;
    pid_ = *pid;
    for (int i = 0; i < 1200; ++i) {
      std::string p = read(dir_ / "port");
      if (!p.empty() && p.back() == '\n') {
        p.pop_back();
        port_ = p;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandInChild() { stop(); }
  // Ends the stand-in (once; later calls do nothing).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    vesk_platform::wait_program(pid_);
    pid_ = -1;
  }
  StandInChild(const StandInChild&) = delete;
  StandInChild& operator=(const StandInChild&) = delete;

  // The port as text; empty when the stand-in did not come up.
  const std::string& port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace ormek_top::testing
