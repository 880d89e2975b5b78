// The strict UTF-8 helpers belong to the dashboard's support base; the dashboard's own
// files include them by this name.
#pragma once

#include "ormek_top_base/utf8.hpp"
