/*
 * Asks the integrity, netmap and kgauge panels to stop before the first stop call, so each has its
 * request early.
 */
#include "ormek_top_views/panels.hpp"

#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"

namespace ormek_top::panels {

void stop_panels() {
  integrity_ui::request_stop();
  netmap_ui::request_stop();
  kgauge_ui::request_stop();
  integrity_ui::stop();
  netmap_ui::stop();
  kgauge_ui::stop();
}

}  // namespace ormek_top::panels
