// The dashboard's shared stand-in HTTP server lives in its support base, beside the
// components that use it; the dashboard's own tests and stand-ins include it by this name.
#pragma once

#include "../../ormek-top-base/tests/stand_in.hpp"
