// Real processes: the asset routes on three nodes, node 0 the producer holding both
// bridges and the vault. The walk program (ormek-devnet-assets-walk) prices the coin as the
// master, mints, pools, swaps, redeems, pays, locks into both bridges and has the relayers
// release, checking each step on every API node; node 0 is then stopped and started again,
// and the replay phase sends every request again, to node 0 and to another node: each is
// refused. Every node stops with status 0 and no log shows a divergence. A second walk on the
// walked devnet, whose pool is open at another ratio by then, stops before it sends anything
// and says why.
#include "walk_test.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetAssets, TradeBridgeAndReplayAcrossARestart) {
  // The producer's start-up names the vault.
  test::walk_across_a_restart(
      "ormek-devnet-assets", ORMEK_ASSETS_WALK_EXE,
      [](const std::string& log0) {
        EXPECT_NE(log0.find("\U0001f510 bridge vault loaded \u2014 shielded pk "), std::string::npos) << log0;
      },
      [](int status, const std::string& out) {
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("a native/USDS pool is open on this devnet already"), std::string::npos) << out;
        EXPECT_EQ(out.find("the wallet mints the stablecoin"), std::string::npos) << out;
      });
}

}  // namespace
}  // namespace ormek_devnet
