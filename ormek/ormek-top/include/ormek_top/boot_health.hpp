// The crash-loop guard's rollback as the `revert` verb calls it.
#pragma once

namespace ormek_top::boot_health {

// Restores the rollback image and relaunches it; prints what it did or why not.
void do_revert();

}  // namespace ormek_top::boot_health
