// The safety property on virtual time: whatever the schedule does before it heals, no two
// honest voters finalise conflicting blocks and no honest voter signs two different votes
// of one round and kind; once it heals, finality catches up with the chain.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace vesk_grandpa {
namespace {

void run_case(int n, int byz, uint64_t seed, bool crashes = true) {
  sim::Config c;
  c.n = n;
  c.byzantine = byz;
  c.seed = seed;
  c.crashes = crashes;
  auto r = sim::Sim(c).run();
  SCOPED_TRACE("n=" + std::to_string(n) + " byzantine=" + std::to_string(byz) + " seed=" + std::to_string(seed));
  ASSERT_FALSE(r.conflict) << r.detail;
  ASSERT_FALSE(r.honest_double_vote) << r.detail;
  // Healed at 10 s with one block per 100 ms: 10 s later every honest voter has finalised
  // at least what the chain held at the heal.
  for (uint64_t f : r.finalized_after_heal) EXPECT_GE(f, r.chain_height_at_heal);
  if (byz > 0) {
    EXPECT_GT(r.equivocations_reported, 0u);  // id 1 equivocates
  }
}

struct Shape { int n, byz; };

TEST(Safety, SeededSchedulesWithByzantineVotersAndCrashes) {
  for (Shape s : {Shape{4, 1}, Shape{7, 2}, Shape{10, 3}})
    for (uint64_t seed : {1, 2, 3}) run_case(s.n, s.byz, seed);
}

TEST(Safety, AllHonestNoCrashes) {
  for (int n : {4, 7, 10}) run_case(n, 0, 11, false);
}

// Many more seeds: `ctest -L manual` (or --gtest_also_run_disabled_tests).
TEST(Safety, DISABLED_Soak) {
  for (uint64_t seed = 100; seed < 300; ++seed)
    for (Shape s : {Shape{4, 1}, Shape{7, 2}, Shape{10, 3}}) run_case(s.n, s.byz, seed);
}

}  // namespace
}  // namespace vesk_grandpa
