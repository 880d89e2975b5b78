// Programs started and left running: a browser, a terminal window, the dashboard's own server.
// posix_spawn with an argument vector (no shell, so no argument is interpreted). Thread-safe: each
// call owns its child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

namespace vesk_platform {

struct SpawnOptions {
  // Standard input, output and error on /dev/null; otherwise inherited.
  bool null_stdio = false;
  // A session of its own, so the terminal's hang-up and Ctrl-C never reach the child.
  bool new_session = true;
  // The child's whole environment, one "NAME=value" each. Unset: child_environment().
  std::optional<std::vector<std::string>> environment;
  // When not -1: standard output and standard error both go to this open descriptor (a log
  // file) and standard input is /dev/null; the descriptor stays the caller's to close.
  int output_fd = -1;
  // When not -1 (with output_fd): standard input is this descriptor instead of /dev/null, so
  // a program that ends when its console closes lives exactly as long as the caller keeps
  // the other end of a pipe open. The descriptor stays the caller's to close.
  int input_fd = -1;
};

// Starts argv[0] (looked up in this process's PATH when it has no "/") with argv[1..] and gives its
// process id; the caller waits for it (wait_program). The child starts with an empty signal mask
// and SIGPIPE at its default. Errors: "empty argument vector", "spawn <program>: <strerror>" (also
// when the program cannot be executed).
vesk_core::Result<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                    const SpawnOptions& options = {});

// Waits for a child of spawn_program: its exit code, or 128 + the signal that ended it.
int wait_program(pid_t pid);

// How a child of spawn_program ended: its exit code, or the signal that ended it.
struct ProgramEnd {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Whether a child of spawn_program has ended, without waiting: its end (the child is then
// reaped), or none while it runs or when its status cannot be read.
std::optional<ProgramEnd> poll_program(pid_t pid);

// Stops a child of spawn_program that has not been reaped: SIGTERM to its process group
// when it leads one (a new session), else to it; SIGKILL when it has not ended after
// `grace`; then reaped. Returns how it ended.
ProgramEnd stop_program(pid_t pid, std::chrono::milliseconds grace);

// Leaves a child of spawn_program running: a thread of its own reaps it when it ends, so no
// zombie lingers while this process runs on.
void reap_in_background(pid_t pid);

// spawn_program, then the child is reaped by a thread of its own and never tracked (no zombie
// lingers while this process runs on). Same errors.
vesk_core::Result<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                    const SpawnOptions& options = {});

}  // namespace vesk_platform
