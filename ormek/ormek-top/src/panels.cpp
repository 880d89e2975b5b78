#include "ormek_top/panels.hpp"

#include "ormek_top/integrity_ui.hpp"
#include "ormek_top/kgauge_ui.hpp"
#include "ormek_top/netmap_ui.hpp"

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
