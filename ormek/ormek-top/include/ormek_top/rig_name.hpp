// The saved miner name ("ormek-mine-rig-name" in home/.vesk) as the entry applies it.
#pragma once

namespace ormek_top::rig_name {

// Hands the saved name (trimmed, when not empty) to the miner client; nothing otherwise.
void apply_saved();

}  // namespace ormek_top::rig_name
