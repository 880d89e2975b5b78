// Runs the ormek-top executable with an explicit environment and standard input, and
// collects its output (through files, so no pipe can fill up).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ormek_top::testing {

struct ExeResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline ExeResult run_exe(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& input = "", const char* exe = ORMEK_TOP_EXE) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  // The dashboard sets up its assistant at start unless told not to, and that setup talks
  // to the release channel and may install a model server: no test run does unless it asks.
  if (std::none_of(env_s.begin(), env_s.end(), [](const std::string& e) { return e.starts_with("ORMEK_AI_AUTOSETUP="); }))
    env_s.push_back("ORMEK_AI_AUTOSETUP=0");
  // A ThreadSanitizer build's child keeps the run's sanitizer options (its suppressions of
  // the uninstrumented oneTBB): without them each of its parallel passes is reported and
  // its exit status becomes the sanitizer's.
  if (const char* tsan = std::getenv("TSAN_OPTIONS");
      tsan && std::none_of(env_s.begin(), env_s.end(), [](const std::string& e) { return e.starts_with("TSAN_OPTIONS="); }))
    env_s.push_back(std::string("TSAN_OPTIONS=") + tsan);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(in_path.c_str(), O_RDONLY), o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setsid();  // no controlling terminal: the run is not interactive
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ExeResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  fs::remove_all(dir);
  return r;
}

}  // namespace ormek_top::testing
