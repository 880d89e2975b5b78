// The wallet-signed queues and the two bridges the node builds once at start-up, whether
// or not it serves the API: the producer hands their work over on every minting tick and
// confirms what its blocks carried; the API's routes fill them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ormek_node/arms/queue_hand_over.hpp"
#include "vesk_core/result.hpp"

namespace ormek_state {
class OrmekState;
}
namespace ormek_api {
namespace send {
class SendBridge;
}
namespace dex {
class DexBridge;
}
namespace usds {
class UsdsBridge;
}
namespace bridge {
class BridgeBridge;
}
namespace usds_bridge {
class UsdsBridgeBridge;
}
namespace nation {
class NationBridge;
}
}  // namespace ormek_api

namespace ormek_node::runtime {

struct AssetServices {
  std::shared_ptr<ormek_api::send::SendBridge> send;
  std::shared_ptr<ormek_api::nation::NationBridge> nation;
  std::shared_ptr<ormek_api::bridge::BridgeBridge> bridge;
  std::shared_ptr<ormek_api::dex::DexBridge> dex;
  std::shared_ptr<ormek_api::usds::UsdsBridge> usds;
  std::shared_ptr<ormek_api::usds_bridge::UsdsBridgeBridge> usds_bridge;

  // The hand-over around the shielded queue's: native send (then the nation queue) ahead
  // of it; native bridge, exchange, stablecoin, stablecoin bridge behind it.
  std::vector<arms::HandOverQueue> before_shielded() const;
  std::vector<arms::HandOverQueue> after_shielded() const;
};

// Builds them in start-up order: the send queue, the nation queue, the native bridge (its admin and relayer
// from the environment, its lock feed in `data_dir`), the vault (opened from its settings
// and attached, its line on `out`; a vault that does not open leaves the bridge without
// one), the exchange and stablecoin queues, the stablecoin bridge. `state` is the chain's
// ledger after boot (the vault finds its change notes in its pool). A feed file that
// cannot be read stops the start.
vesk_core::Result<AssetServices, std::string> build_asset_services(const std::filesystem::path& data_dir,
                                                                    const ormek_state::OrmekState& state, std::FILE* out,
                                                                    std::FILE* err);

}  // namespace ormek_node::runtime
