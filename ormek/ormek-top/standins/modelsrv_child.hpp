// The model-server stand-in (ormek-top-modelsrv) as a child of a test: started on a free
// port with a script, its requests recorded, stopped with the test (also when an assertion
// ends it early). Needs ORMEK_TOP_MODELSRV_EXE.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "vesk_platform/spawn.hpp"

namespace ormek_top::testing {

class ModelSrvChild {
 public:
  ModelSrvChild(const std::filesystem::path& dir, const std::string& script) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script;
    vesk_platform::SpawnOptions quiet;
    quiet.null_stdio = true;
    auto pid = vesk_platform::spawn_program({ORMEK_TOP_MODELSRV_EXE, "--script", (dir_ / "script.json").string(),
                                             "--record", (dir_ / "record.jsonl").string(), "--port", "0",
                                             "--port-file", (dir_ / "port").string(), "--store",
                                             (dir_ / "store").string()},
                                            quiet);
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
  ~ModelSrvChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    vesk_platform::wait_program(pid_);
  }
  ModelSrvChild(const ModelSrvChild&) = delete;
  ModelSrvChild& operator=(const ModelSrvChild&) = delete;

  // The port as text; empty when the stand-in did not come up.
  const std::string& port() const { return port_; }
  // Every request so far, one JSON object a line.
  std::string record() const { return read(dir_ / "record.jsonl"); }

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
