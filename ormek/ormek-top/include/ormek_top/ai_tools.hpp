// What the dashboard shell uses of the assistant's wallet tools.
#pragma once

#include <string>

#include "vesk_core/result.hpp"

namespace ormek_top::ai_tools {

// home + "/.vesk/ormek-wallet-seed".
std::string wallet_seed_path();

// Creates a new wallet (recovery phrase and seed files), puts its seed into this process's
// ORMEK_MINE_SEED and saves its address; the new address, or the reason it failed.
vesk_core::Result<std::string, std::string> create_wallet();

}  // namespace ormek_top::ai_tools
