// The three network-panel refreshers ("integrity", "netmap", "kgauge") at exit: all are
// asked to stop at once and then joined, so the exit waits at most about one request
// time-out (8 s), not one per panel. Their published state stays readable afterwards.
#pragma once

namespace ormek_top::panels {

void stop_panels();

}  // namespace ormek_top::panels
