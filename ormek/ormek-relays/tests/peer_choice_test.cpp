#include <gtest/gtest.h>

#include "ormek_relays/peer_choice.hpp"

namespace ormek_relays {
namespace {

using topology::PeerProducerAffinity;
const std::vector<std::string> kABC = {"A", "B", "C"};

vesk_core::Hash32 producer(uint8_t n) {
  vesk_core::Hash32 h{};
  h[0] = n;
  return h;
}

TEST(PeerProducerAffinity, RotationAndBestScore) {
  PeerProducerAffinity aff;
  // Odd attempts rotate: 1, 3, 5, 7 → A, B, C, A.
  const char* rot[] = {"A", "B", "C", "A"};
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(aff.for_parent_fetch(kABC, producer(1), 2 * i + 1), rot[i]);
  EXPECT_EQ(aff.for_parent_fetch({}, producer(1), 2), std::nullopt);

  // Even attempt: highest score for the producer, earliest on ties; none scored → first.
  aff.note_block("C", producer(1), 10);
  aff.note_block("B", producer(1), 10);
  aff.note_block("A", producer(2), 99);
  EXPECT_EQ(aff.for_parent_fetch(kABC, producer(1), 2), "B");
  EXPECT_EQ(aff.for_parent_fetch(kABC, producer(3), 2), "A");
  EXPECT_EQ(aff.for_parent_fetch(kABC, std::nullopt, 2), "A");
  aff.note_block("C", producer(1), 11);
  aff.note_block("C", producer(1), 5);  // keeps the greatest height
  EXPECT_EQ(aff.score("C", producer(1)), 11u);
  EXPECT_EQ(aff.best_for(kABC, producer(1)), "C");
  // A scored peer that is not connected is not chosen.
  EXPECT_EQ(aff.best_for({"A", "B"}, producer(1)), "B");
}

TEST(PeerProducerAffinity, MapStaysBounded) {
  PeerProducerAffinity aff;
  for (uint32_t i = 0; i < 5000; ++i) aff.note_block("peer" + std::to_string(i), producer(1), i);
  EXPECT_EQ(aff.size(), PeerProducerAffinity::kMaxEntries);
  EXPECT_EQ(aff.score("peer4999", producer(1)), 4999u);
  aff.note_block("peer4999", producer(1), 1);  // existing key: no eviction
  EXPECT_EQ(aff.size(), PeerProducerAffinity::kMaxEntries);
}

TEST(PeerPick, CapablePeers) {
  using peer_pick::choose_capable_peer;
  struct Row {
    std::vector<std::string> peers;
    std::map<std::string, uint64_t> heights;
    std::map<std::string, int32_t> in_flight;
    uint64_t wanted;
    std::vector<std::optional<std::string>> by_counter;  // counters 0, 1, 2, 3
  };
  const std::string A = "A", B = "B", C = "C", D = "D";
  const Row rows[] = {
      {{A, B}, {{A, 100}, {B, 50}}, {}, 80, {A, A, A, A}},
      {{A, B, C}, {{A, 10}}, {}, 80, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {{A, B, C, D}, {}, {{A, 2}, {B, 0}, {C, 0}}, 1, {B, C, D, B}},
      {{}, {}, {}, 0, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      // Busy peers sort after idle ones; ties keep list order; the window is three.
      {{A, B, C, D}, {{A, 9}, {B, 9}, {C, 9}, {D, 9}}, {{A, 5}, {B, 1}, {C, 1}, {D, 0}}, 9, {D, B, C, D}},
      // A negative count (never below 0 in the loop, but signed) sorts first.
      {{A, B}, {{A, 5}, {B, 5}}, {{B, -1}}, 5, {B, A, B, A}},
      // A peer whose answers keep failing leaves the rotation while a better one serves;
      // one failure more than the best is not enough, three are.
      {{A, B}, {{A, 9}, {B, UINT64_MAX}}, {{B, 64}}, 9, {A, A, A, A}},
      {{A, B, C}, {{A, 9}, {B, 9}, {C, 9}}, {{A, 1}, {B, 3}, {C, 4}}, 9, {A, B, A, B}},
      {{A, B}, {{A, 9}, {B, 9}}, {{A, 64}, {B, 64}}, 9, {A, B, A, B}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    for (uint64_t c = 0; c < 4; ++c)
      EXPECT_EQ(choose_capable_peer(r.peers, r.heights, r.in_flight, r.wanted, c), r.by_counter[c])
          << "row " << i << " counter " << c;
  }
}

TEST(PeerPick, PlainRotation) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "A"}, {1, "B"}, {2, "C"}, {3, "A"}, {UINT64_MAX, "A"}};
  for (const auto& [n, want] : cases) {
    const std::string* got = peer_pick::in_rotation(kABC, n);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, want) << n;
  }
  EXPECT_EQ(peer_pick::in_rotation(std::vector<std::string>{}, 5), nullptr);
  const std::vector<int> one = {7};
  EXPECT_EQ(*peer_pick::in_rotation(one, 12345), 7);
}

}  // namespace
}  // namespace ormek_relays
