#include "ormek_node/runtime/node_genesis.hpp"

#include <fmt/format.h>

#include "ormek_node/settings/settings.hpp"
#include "ormek_pipeline/genesis.hpp"

namespace ormek_node::runtime {

vesk_core::Result<std::optional<vesk_core::Hash32>, std::string> devnet_master(const vesk_core::settings::Env& env) {
  const auto raw = env.get(kDevnetMasterSetting);
  if (!raw) return std::optional<vesk_core::Hash32>{};
  auto wallet = settings::parse_hex32(raw, true);
  // A devnet that meant to name its master must not come up on the main network's genesis.
  if (!wallet) return vesk_core::Err(fmt::format("{} is not a wallet (64 hex digits): {:?}", kDevnetMasterSetting, *raw));
  return std::optional<vesk_core::Hash32>(*wallet);
}

vesk_core::Result<ormek_chain_log::block::Block, std::string> node_genesis(const std::optional<vesk_core::Hash32>& master) {
  return master ? ormek_pipeline::genesis::build_genesis_with_master(*master) : ormek_pipeline::genesis::build_genesis();
}

std::string devnet_genesis_line(const vesk_core::Hash32& master) {
  return fmt::format("\u26a0 devnet genesis: master {} \u2014 not the main network", ormek_pipeline::hex_fmt::hex_full(master));
}

}  // namespace ormek_node::runtime
