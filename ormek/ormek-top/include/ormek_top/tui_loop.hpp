// The interactive terminal dashboard: start-up (sync decision, console, standard error to
// the log), the frame loop with the tabs and single-key commands, and the exit that puts
// the console back and stops the background readers. Runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top/entry.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::tui_loop {

// Runs until [Q], Esc, Ctrl-C or a stop signal (SIGINT, SIGTERM, SIGHUP); the frame loop's
// error, or the first error of the console's restore (every restore step is tried).
vesk_core::Result<void, std::string> run_tui(Config config);

// Makes sure the local web server on port 9800 answers, restarting it when it does not
// (waiting at most about one second); true when it answers.
bool ensure_serve_up(app::App& app);
// The [Y] confirmation for the hosted node: false when no node is hosted (the caller then
// re-syncs the dashboard's own block sync). Main thread only.
bool node_resync_key(app::App& app);

}  // namespace ormek_top::tui_loop
