// The dashboard's own tests drive the views, the web surface and the assistant over this
// process's wallet, as the executable does from its first line (entry.cpp's main).
#include "ormek_top_wallet/this_wallet.hpp"

namespace {

[[maybe_unused]] const bool g_installed =
    (ormek_top::interfaces::install_wallet(ormek_top::interfaces::this_wallet()), true);

}  // namespace
