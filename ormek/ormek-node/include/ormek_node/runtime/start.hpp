// The `start` verb: start-up, boot, services and the main loop until a signal stops it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_node {

// Why `start` ended without a clean stop: the exit status to use and the line already
// shaped for the operator (without a trailing newline; empty when it was printed already).
struct StartFailure {
  int status = 1;
  std::string message;
};

// Streams the runtime writes its operator lines to.
struct StartIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the node: locks the data directories, sets up identity and transport, boots the
// chain, starts services and runs the main loop until a stop signal. Returns the exit
// status of a clean stop (0), or a StartFailure. Call once per process, from the main
// thread, after signals are blocked. `args` are the words after the verb.
vesk_core::Result<int, StartFailure> run_start(const std::vector<std::string>& args, StartIo io = {});

}  // namespace ormek_node
