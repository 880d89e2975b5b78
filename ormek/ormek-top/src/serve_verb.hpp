// The verb `serve`: the loopback web surface alone on 127.0.0.1:9800 until a
// stop signal.
#pragma once

#include <string>

namespace ormek_top::serve_verb {

// VESK_STATIC_DIR when set, else the built-in UI directory.
std::string ui_dir();
// Starts the server, prints its address and serves until SIGINT or SIGTERM;
// returns the exit code (1 when the server could not start, after "  serve
// failed: {error}").
int run();

}  // namespace ormek_top::serve_verb
