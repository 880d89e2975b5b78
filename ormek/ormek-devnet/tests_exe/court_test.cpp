// Real processes: a tax disclosure on three nodes, node 0 the producer. The walk program
// (ormek-devnet-court-walk) has node 0's reward wallet pay a fresh wallet S in the
// stablecoin and S pay another wallet twice, then runs `ormek-devnet disclose` for S over
// node 0's chain log: S's six Send and Receive records, each proven against node 1's event
// roots, the tax CSV the three payments; an edited amount and an archive without one of
// the blocks are refused. After node 0's restart the same disclosure gives the same
// records. Every node stops with status 0 and no log shows a divergence.
#include "walk_test.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetCourt, TaxDisclosureOfAPayingWalletAcrossARestart) {
  test::walk_across_a_restart("ormek-devnet-court", ORMEK_COURT_WALK_EXE);
}

}  // namespace
}  // namespace ormek_devnet
