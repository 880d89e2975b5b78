// The verb `serve`: the loopback web surface alone on 127.0.0.1:9800 until a
// stop signal.
#pragma once

#include <string>
#include <vector>

namespace ormek_top::serve_verb {

// VESK_STATIC_DIR when set, else the built-in UI directory.
std::string ui_dir();
// Starts the server, prints its address and serves until SIGINT or SIGTERM;
// returns the exit code (1 when the server could not start, after "  serve
// failed: {error}"). `args` is the whole command line from "serve": with no
// wallet here, one is made (a line for each file, with its undo) only with a
// terminal or "--yes"; without either none is made, and it says so.
int run(const std::vector<std::string> &args);

}  // namespace ormek_top::serve_verb
