// The node host as the entry and the URL rules call it (hosting the node in this process
// or as a supervised child, its status). See the node host's own documentation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ormek_top::own_node {

// True when this process was started as the dashboard's node child.
bool is_child();
// The node child's entry; its result is the process exit code.
int run_child();
// The own-node switch (ORMEK_TOP_NODE).
bool enabled();
// Runs the node in this process (no screen); its result is the exit code.
int run_headless(const std::vector<std::string>& args);
// Starts the supervised child when the own node is enabled.
void screen_start();
// The hosted child's log path while a node host exists.
std::optional<std::string> screen_log();
// Stops the hosted child in order; returns once it has stopped.
void screen_stop_at_exit();
// The polled API base when the hosted node is live and within 64 blocks of a known
// network tip; none otherwise.
std::optional<std::string> caught_up_api();

}  // namespace ormek_top::own_node
