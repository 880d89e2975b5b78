// Decimal digits with "," between groups of three, shared by the amount and count texts.
#pragma once

#include <string>

namespace ormek_top {

std::string group_digits(unsigned __int128 v);

}  // namespace ormek_top
