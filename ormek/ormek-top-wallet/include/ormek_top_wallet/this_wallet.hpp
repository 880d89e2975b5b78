// This process's wallet behind interfaces::Wallet: the files in the home, the scanner, the
// payments and the local endpoints. The executable installs it (interfaces::install_wallet)
// before the views, the web surface or the assistant ask for the wallet.
#pragma once

#include "ormek_top_wallet/wallet.hpp"

namespace ormek_top::interfaces {

// The one real wallet of this process; it lives until the process ends.
Wallet& this_wallet();

}  // namespace ormek_top::interfaces
