// TEMPORARY (integrator: replace the includes of this file by ormek_top/payout.hpp): the
// dashboard state's call into the payout module (payout::short_addr) now lives there.
#pragma once

#include "ormek_top/payout.hpp"
