// Child processes: run a program with an argument vector (no shell, so no argument is
// ever interpreted), wait for it with a time-out, capture its output. The Linux layer
// that stands in for the platform's process services. Thread-safe: each call owns its
// child and pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace vesk_platform {

struct ProcessOutput {
  std::optional<int> exit_code;  // absent when the child ended by a signal
  std::optional<int> signal;
  bool timed_out = false;        // killed (SIGKILL) after the time-out
  bool stopped = false;          // killed (SIGKILL) because on_stdout answered false
  std::string out;               // standard output, at most max_output bytes
  std::string err;               // standard error, at most max_output bytes
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{60'000};
  size_t max_output = 1u << 20;  // per stream; the rest is read and dropped
  // The child's whole environment, one "NAME=value" each. Unset: child_environment().
  std::optional<std::vector<std::string>> environment;
  // When set, standard output goes here piece by piece as it arrives (ProcessOutput::out
  // stays empty), so a large output is never held whole. Answering false kills the child
  // (SIGKILL) and sets ProcessOutput::stopped.
  std::function<bool(std::string_view piece)> on_stdout = {};
};

// The names a child inherits by default. A child never sees the rest of this process's
// environment: settings and anything secret in it (ORMEK_*, VESK_*) stay here.
inline constexpr const char* kInheritedNames[] = {"PATH", "LANG", "HOME"};
// "NAME=value" for each of kInheritedNames set in this process, in that order.
std::vector<std::string> child_environment();

// Runs argv[0] (looked up in this process's PATH when it has no "/") with argv[1..] and
// options.environment; stdin is /dev/null. Errors: "empty argument vector",
// "spawn <program>: <strerror>".
vesk_core::Result<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                          const ProcessOptions& options = {});

}  // namespace vesk_platform
