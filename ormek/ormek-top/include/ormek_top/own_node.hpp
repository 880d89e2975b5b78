// What the release code uses of the node host (declarations only in this tree).
#pragma once

#include <optional>
#include <string>

#include "vesk_core/result.hpp"

namespace ormek_top::own_node {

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
