// Programs started and left running: a browser, a terminal window, the dashboard's own server.
// posix_spawn with an argument vector (no shell, so no argument is interpreted). Thread-safe: each
// call owns its child.
#pragma once

#include <sys/types.h>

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
};

// Starts argv[0] (looked up in this process's PATH when it has no "/") with argv[1..] and gives its
// process id; the caller waits for it (wait_program). The child starts with an empty signal mask
// and SIGPIPE at its default. Errors: "empty argument vector", "spawn <program>: <strerror>" (also
// when the program cannot be executed).
vesk_core::Result<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                    const SpawnOptions& options = {});

// Waits for a child of spawn_program: its exit code, or 128 + the signal that ended it.
int wait_program(pid_t pid);

// spawn_program, then the child is reaped by a thread of its own and never tracked (no zombie
// lingers while this process runs on). Same errors.
vesk_core::Result<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                    const SpawnOptions& options = {});

}  // namespace vesk_platform
