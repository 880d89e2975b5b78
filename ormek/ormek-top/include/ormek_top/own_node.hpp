// The node host as the entry, the URL rules and the release code call it (hosting the
// node in this process or as a supervised child, its status, its stops for an update).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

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

// Stops a hosted node before an update; does nothing when none is hosted.
void stop_before_update();

// One headless update step: nothing when no newer release, the installed release's
// description, or an error text.
vesk_core::Result<std::optional<std::string>, std::string> headless_update_once();

// The installed release waiting for the restart (first writer wins).
bool set_update_pending(std::string description);
std::optional<std::string> update_pending();

// Stops the in-process node in order (state snapshot first), once.
void request_own_stop();

}  // namespace ormek_top::own_node
