#include "ormek_top/ai_tools.hpp"

#include "ormek_top/top_core.hpp"

namespace ormek_top::ai_tools {

std::string wallet_seed_path() { return top_core::vesk_home() + "/.vesk/ormek-wallet-seed"; }

// Creating a wallet (phrase and seed files) comes with the wallet tools; until then the
// miner falls back to the host-derived address.
vesk_core::Result<std::string, std::string> create_wallet() {
  return vesk_core::Err(std::string("this build cannot create wallets yet"));
}

}  // namespace ormek_top::ai_tools
