// The ASCII text helpers belong to the dashboard's support base; the dashboard's own
// files include them by this name.
#pragma once

// By path, so that the targets built from single sources (fuzz targets) need no include
// directory of the base.
#include "../../ormek-top-base/include/ormek_top_base/text_util.hpp"
