// The ASCII text helpers belong to the dashboard's support base; the dashboard's own
// files include them by this name.
#pragma once

#include "ormek_top_base/text_util.hpp"
