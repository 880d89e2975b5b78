// Start-up of the asset queues and bridges, and their hand-over lists for the producer.
#include "ormek_node/runtime/asset_services.hpp"

#include <fmt/format.h>

#include "ormek_api/bridge.hpp"
#include "ormek_api/bridge_vault.hpp"
#include "ormek_api/dex.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/pending_queue.hpp"
#include "ormek_api/send.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/env.hpp"

namespace ormek_node::runtime {


std::vector<arms::HandOverQueue> AssetServices::before_shielded() const {
  std::vector<arms::HandOverQueue> out;
  if (send) out.push_back(arms::hand_over_queue("send", send, true));
  if (nation) out.push_back(arms::hand_over_queue("nation", nation, false));
  return out;
}

std::vector<arms::HandOverQueue> AssetServices::after_shielded() const {
  std::vector<arms::HandOverQueue> out;
  if (bridge) out.push_back(arms::hand_over_queue("bridge", bridge, false));
  if (dex) out.push_back(arms::hand_over_queue("dex", dex, true));
  if (usds) out.push_back(arms::hand_over_queue("usds", usds, true));
  if (usds_bridge) out.push_back(arms::hand_over_queue("usds bridge", usds_bridge, false));
  return out;
}

vesk_core::Result<AssetServices, std::string> build_asset_services(const std::filesystem::path& data_dir,
                                                                    const ormek_state::OrmekState& state, std::FILE* out,
                                                                    std::FILE* err) {
  namespace api = ormek_api;
  AssetServices a;
  a.send = std::make_shared<api::send::SendBridge>([] { return std::chrono::steady_clock::now(); }, err);
  a.nation = std::make_shared<api::nation::NationBridge>([] { return api::pending::Clock::now(); }, err);

  api::bridge::BridgeSettings bs;
  // An unset or unreadable wallet counts as unset.
  auto wallet_env = [](const char* name) -> std::optional<api::bridge::Hash32> {
    const auto v = vesk_core::env_get(name);
    return v ? api::bridge::hex32(*v) : std::nullopt;
  };
  bs.admin = wallet_env("ORMEK_BRIDGE_ADMIN_WALLET");
  bs.relayer = wallet_env("ORMEK_BRIDGE_RELAYER_WALLET");
  bs.data_dir = data_dir;
  bs.err = err;
  const auto vault_settings = api::bridge_vault::Settings::from_env();
  bs.burns_file = vault_settings.ledger_path + ".burns";
  auto bridge = api::bridge::BridgeBridge::open(std::move(bs));
  if (!bridge.ok()) return vesk_core::Err("native bridge: " + bridge.error());
  a.bridge = std::move(*bridge);
  const auto pool = api::bridge_vault::copy_pool(state);
  const auto view = pool.view();
  auto vault = api::bridge_vault::BridgeVault::open(vault_settings.seed_path, vault_settings.ledger_path, &view);
  if (vault.ok()) {
    fmt::print(out, "{}\n", api::bridge_vault::loaded_line(**vault, vault_settings.seed_path));
    a.bridge->set_vault(api::bridge::vault_port(std::move(*vault)));
  } else {
    fmt::print(out, "{}\n", api::bridge_vault::not_loaded_line(vault_settings.seed_path, vault.error().message()));
  }
  std::fflush(out);

  a.dex = std::make_shared<api::dex::DexBridge>([] { return api::pending::Clock::now(); }, err);
  a.usds = std::make_shared<api::usds::UsdsBridge>([] { return api::pending::Clock::now(); }, err);
  auto ub = api::usds_bridge::UsdsBridgeBridge::open(data_dir, api::usds_bridge::UsdsBridgeSettings::from_env(),
                                                     [] { return api::pending::Clock::now(); }, err);
  if (!ub.ok()) return vesk_core::Err("stablecoin bridge: " + ub.error());
  a.usds_bridge = std::move(*ub);
  return a;
}

}  // namespace ormek_node::runtime
