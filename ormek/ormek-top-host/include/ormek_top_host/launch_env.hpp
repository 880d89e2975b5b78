// Launch settings read once on the main thread before any other thread runs, so nothing
// later has to touch the process environment: ORMEK_TOP_JUST_UPDATED is read and removed.
#pragma once

namespace ormek_top::launch_env {

// Reads and removes ORMEK_TOP_JUST_UPDATED; call first thing in main. Idempotent.
void capture();
// Whether this launch follows an update (ORMEK_TOP_JUST_UPDATED was exactly "1"); before
// capture() the variable itself is read (without removing it).
bool just_updated();

}  // namespace ormek_top::launch_env
