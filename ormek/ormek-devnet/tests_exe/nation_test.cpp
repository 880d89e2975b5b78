// Real processes: the nation routes on three nodes, node 0 the producer. The walk program
// (ormek-devnet-nation-walk) has the master price the coin, delegate a feeder, attest a
// citizen and bootstrap the cover contract by signed transactions; the citizen claims the
// stipend and meets the cooldown, the feeder pushes a price and a gauge reading, a wallet
// stakes and buys cover, each seen on every API node; node 0 is then stopped and started
// again, and the replay phase sends every request again, to node 0 and to another node:
// none lands twice. Every node stops with status 0 and no log shows a divergence.
#include "walk_test.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetNation, CitizenFeedsCoverAndReplayAcrossARestart) {
  test::walk_across_a_restart("ormek-devnet-vuzozu", ORMEK_NATION_WALK_EXE);
}

}  // namespace
}  // namespace ormek_devnet
