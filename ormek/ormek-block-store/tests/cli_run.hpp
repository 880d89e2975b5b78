// Test support: runs ormek-block-store-cli as a child process, its output read line by line;
// with a pause point set, the child is killed with SIGKILL as soon as it reports the pause.
// Used by this component's crash test and by the devnet's block-store test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef ORMEK_BLOCK_STORE_CLI
#error "ORMEK_BLOCK_STORE_CLI must name the CLI's path"
#endif

namespace bs_test {

struct CliRun {
  std::vector<std::string> lines;
  std::vector<uint64_t> committed;
  bool paused = false;
  int status = 0;
  std::string text() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

// `pause` is "point:n" (ORMEK_BS_PAUSE) or empty; `ingest` turns the SST path on;
// `while_paused` runs before the kill.
inline CliRun run_cli(const std::vector<std::string>& args, const std::string& pause, bool ingest,
                      const std::function<void()>& while_paused = nullptr) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (pause.empty()) ::unsetenv("ORMEK_BS_PAUSE"); else ::setenv("ORMEK_BS_PAUSE", pause.c_str(), 1);
    if (ingest) ::setenv("ORMEK_DB_SST_INGEST", "1", 1); else ::unsetenv("ORMEK_DB_SST_INGEST");
    ::setenv("VESK_DB_QUIET", "1", 1);
    std::vector<char*> argv{const_cast<char*>(ORMEK_BLOCK_STORE_CLI)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  CliRun run;
  FILE* in = ::fdopen(pipefd[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, in)) {
    // In a ThreadSanitizer build the runtime symbolizes a report before its suppression is
    // matched, and the symbolizer says on the child's standard error when it cannot read a
    // "module" such as [stack] (a oneTBB task's report on a scan's stack): not the CLI's output.
    if (std::strncmp(line, "LLVMSymbolizer: ", 16) == 0) continue;
    run.lines.emplace_back(line);
    unsigned long long h = 0;
    if (std::sscanf(line, "committed %llu", &h) == 1) run.committed.push_back(h);
    if (std::strncmp(line, "paused ", 7) == 0) {
      run.paused = true;
      if (while_paused) while_paused();
      ::kill(pid, SIGKILL);
      break;
    }
  }
  std::fclose(in);
  ::waitpid(pid, &run.status, 0);
  return run;
}

}  // namespace bs_test
