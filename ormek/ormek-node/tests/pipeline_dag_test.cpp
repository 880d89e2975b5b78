// The body store, refused bodies, pending map, tracking, the block-stored hook, the
// ordered drain and braid seeding.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ormek_pipeline/dag/block_stored_hook.hpp"
#include "ormek_pipeline/dag/body_store.hpp"
#include "ormek_pipeline/dag/drain.hpp"
#include "ormek_chain_log/raw_origin.hpp"
#include "ormek_node/settings/settings.hpp"
#include "pipeline_support.hpp"

namespace ormek_node {
namespace {

using namespace pipeline_testing;
using namespace ormek_pipeline::dag;
const ormek_state::MasterSchedule kSched = ormek_state::MASTER_WALLET_ROTATIONS;

Hash32 hx(uint8_t a, uint8_t b = 0) {
  Hash32 h{};
  h[0] = a, h[1] = b;
  return h;
}
Block at(uint64_t height, uint8_t tag = 0) {
  Block b;
  b.header.height = height;
  b.header.timestamp_ms = tag;
  return b;
}

TEST(BodyStore, EvictionFollowsRankThenHeight) {
  struct Case {
    const char* name;
    std::vector<std::tuple<Hash32, uint64_t, BodyRank>> stored;
    Hash32 evicted;
  };
  std::vector<std::tuple<Hash32, uint64_t, BodyRank>> known;
  for (uint64_t h = 100; h <= 200; h += 50) known.emplace_back(hx(uint8_t(h)), h, BodyRank::Known);
  auto with = [&](std::tuple<Hash32, uint64_t, BodyRank> extra) {
    auto v = known;
    v.push_back(extra);
    return v;
  };
  const Case cases[] = {
      {"unknown 900 goes first", with({hx(9), 900, BodyRank::Unknown}), hx(9)},
      {"only known: lowest", known, hx(100)},
      {"parked 50 before known 10", {{hx(1), 10, BodyRank::Known}, {hx(2), 50, BodyRank::Parked}}, hx(2)},
      {"equal lowest known: smaller hash", {{hx(5, 2), 7, BodyRank::Known}, {hx(5, 1), 7, BodyRank::Known}}, hx(5, 1)},
      {"equal unknown: greater hash", {{hx(6, 1), 7, BodyRank::Unknown}, {hx(6, 2), 7, BodyRank::Unknown}}, hx(6, 2)},
  };
  for (const auto& k : cases) {
    BodyStore s;
    std::map<Hash32, BodyRank> ranks;
    for (auto& [h, height, r] : k.stored) {
      s.emplace(h, at(height));
      ranks[h] = r;
    }
    RankFn rank = [&](const Hash32& h) { return ranks.at(h); };
    EXPECT_EQ(body_to_evict(s, rank), k.evicted) << k.name;
    const size_t n = s.size();
    dag_store_body_ranked(s, n, hx(0xEE), at(1), rank = [&](const Hash32& h) {
      return ranks.count(h) ? ranks.at(h) : BodyRank::Known;
    });
    EXPECT_EQ(s.size(), n) << k.name;
    EXPECT_FALSE(s.contains(k.evicted)) << k.name;
  }
  EXPECT_EQ(body_to_evict(BodyStore{}, [](const Hash32&) { return BodyRank::Known; }), std::nullopt);
}

TEST(BodyStore, FullStoreReplacesAnExistingHashAndCapacityZeroActsAsOne) {
  BodyStore s;
  RankFn rank = [](const Hash32&) { return BodyRank::Known; };
  dag_store_body_ranked(s, 2, hx(1), at(1), rank);
  dag_store_body_ranked(s, 2, hx(2), at(2), rank);
  dag_store_body_ranked(s, 2, hx(1), at(1, 7), rank);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(hx(1)).header.timestamp_ms, 7u);
  BodyStore z;
  dag_store_body_ranked(z, 0, hx(1), at(1), rank);
  dag_store_body_ranked(z, 0, hx(2), at(2), rank);
  EXPECT_EQ(z.size(), 1u);
  EXPECT_TRUE(z.contains(hx(2)));
}

TEST(RefusedBodies, RefuseOnceRestoreOnlyADifferentVersionOnce) {
  const Hash32 h = hx(0xA1, 0x77);
  BodyStore s;
  const Block v1 = at(42, 1), v2 = at(42, 2), v3 = at(42, 3);
  ::testing::internal::CaptureStderr();
  s.emplace(h, v1);
  refuse_body(s, h);
  s.emplace(h, v1);
  refuse_body(s, h);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\U0001F9F9 refused body for H=42 (a17700000000) evicted \xE2\x80\x94 fetching the block again by hash "
                 "(header kept)\n");
  EXPECT_EQ(refused_fingerprints(h), std::vector<Hash32>{body_fingerprint(v1)});
  EXPECT_TRUE(s.empty());

  EXPECT_FALSE(restore_body(s, 8, h, v1));  // the refused version again
  EXPECT_TRUE(s.empty());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(restore_body(s, 8, h, v2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\U0001FA79 a different body for wanted H=42 stored \xE2\x80\x94 it settles if its roots match\n");
  EXPECT_FALSE(body_wanted(h));
  s.clear();
  EXPECT_FALSE(restore_body(s, 8, h, v3));  // no longer wanted
  EXPECT_FALSE(restore_body(s, 8, hx(0xA2, 0x77), v3));  // never refused
}

TEST(RefusedBodies, FullWantedSetDropsItsLowestHash) {
  BodyStore s;
  const size_t before = wanted_count();
  ::testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < kRefusedCap + 1; ++i) {
    Hash32 h{};  // the lowest hashes in the set: 00 hi lo 5A ...
    h[1] = uint8_t(i >> 8), h[2] = uint8_t(i), h[3] = 0x5A;
    s.emplace(h, at(1));
    refuse_body(s, h);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_LE(wanted_count(), kRefusedCap);
  EXPECT_EQ(wanted_count(), kRefusedCap);
  (void)before;
  Hash32 first{}, last{};
  first[3] = last[3] = 0x5A;
  last[1] = uint8_t(kRefusedCap >> 8), last[2] = uint8_t(kRefusedCap);
  EXPECT_TRUE(body_wanted(last));  // the newest refusal can still be restored
  EXPECT_FALSE(body_wanted(first));
}

// A peer may forge any number of bodies under one genuine header: each is refused, but
// the block remembers only the newest kRefusedVersions of them.
TEST(RefusedBodies, OneBlockKeepsTheNewestRefusedVersionsOnly) {
  const Hash32 h = hx(0xA3, 0x77);
  BodyStore s;
  std::vector<Hash32> sent;
  ::testing::internal::CaptureStderr();
  for (uint64_t tag = 0; tag < kRefusedVersions + 8; ++tag) {
    Block forged = at(43);
    forged.header.timestamp_ms = 1000 + tag;
    sent.push_back(body_fingerprint(forged));
    s.emplace(h, std::move(forged));
    refuse_body(s, h);
  }
  (void)::testing::internal::GetCapturedStderr();
  const auto kept = refused_fingerprints(h);
  ASSERT_EQ(kept.size(), kRefusedVersions);
  EXPECT_EQ(kept, std::vector<Hash32>(sent.end() - long(kRefusedVersions), sent.end()));
  EXPECT_TRUE(body_wanted(h));
}

TEST(PendingMap, WindowAndCapRules) {
  PendingMap p;
  const struct {
    uint64_t height;
    bool kept;
  } bounds[] = {{99, false}, {32869, false}, {100, true}, {32868, true}};
  for (auto [h, kept] : bounds) EXPECT_EQ(pending_insert(p, 100, h, at(h)), kept) << h;
  EXPECT_TRUE(pending_insert(p, 100, 100, at(100, 9)));
  EXPECT_EQ(p.at(100).header.timestamp_ms, 0u);  // the old block stays

  // A full map (32,768 keys from 7,233 to 40,001 without 8,000) behind next height 7,233.
  PendingMap full;
  for (uint64_t h = 7233; h <= 40001; ++h)
    if (h != 8000) full.emplace(h, at(h));
  ASSERT_EQ(full.size(), kPendingCap);
  EXPECT_TRUE(pending_insert(full, 7233, 7500, at(7500, 5)));  // present: old block stays
  EXPECT_EQ(full.at(7500).header.timestamp_ms, 0u);
  EXPECT_TRUE(pending_insert(full, 7233, 8000, at(8000)));  // below the greatest: it gives way
  EXPECT_FALSE(full.contains(40001));
  EXPECT_EQ(full.size(), kPendingCap);
  EXPECT_FALSE(pending_insert(full, 7233, 40001, at(40001)));  // not below the greatest (40,000)
  EXPECT_FALSE(full.contains(40001));
}

TEST(PendingMap, CandidatesKeepOrderAndSkipPendingHeights) {
  PendingMap p;
  p.emplace(103, at(103));
  auto out = backfill_candidates({at(105), at(99), at(103), at(100), at(32869), at(101)}, p, 100);
  std::vector<uint64_t> hs;
  for (auto& b : out) hs.push_back(b.header.height);
  EXPECT_EQ(hs, (std::vector<uint64_t>{105, 100, 101}));
}

TEST(MintTracking, PruneKeepsOnlyStoredHashes) {
  BodyStore s;
  s.emplace(hx(1), at(1));
  MintTracking t;
  t[hx(1)] = {{hx(7), hx(8)}};
  t[hx(2)] = {{hx(9), hx(9)}};
  prune_mint_hash_tracking(t, s);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.contains(hx(1)));
}

// The slot is process-wide: it is exercised in a child process.
void hook_child() {
  BodyStore s;
  size_t seen_size = 99;
  std::vector<std::tuple<Hash32, Hash32, uint64_t>> calls;
  dag_store_body(s, 4, hx(1), at(1));  // no hook yet: nothing happens
  const bool first = set_block_stored_hook([&](const Hash32& h, const Hash32& p, uint64_t height) {
    calls.emplace_back(h, p, height);
    seen_size = s.size();
  });
  const bool second = set_block_stored_hook([](const Hash32&, const Hash32&, uint64_t) { std::abort(); });
  Block b = at(5);
  b.header.parent_hash = hx(4);
  dag_store_body_ranked(s, 4, hx(5), b, [](const Hash32&) { return BodyRank::Known; });
  const bool ok = first && !second && calls.size() == 1 && std::get<0>(calls[0]) == hx(5) &&
                  std::get<1>(calls[0]) == hx(4) && std::get<2>(calls[0]) == 5 && seen_size == 1;
  std::exit(ok ? 0 : 1);
}

TEST(BlockStoredHook, SetOnceCalledBeforeTheStoreChanges) {
  // A fresh process: other tests of this binary may already have filled the slot.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hook_child(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- drain

struct VecSink : RecordSink {
  uint64_t next = 0;
  std::vector<vesk_core::Bytes> records;
  bool fail = false;
  uint64_t log_next_height() const override { return next; }
  vesk_core::Result<void, std::string> append(vesk_core::ByteSpan r) override {
    if (fail) return vesk_core::Err(std::string("disk full"));
    records.emplace_back(r.begin(), r.end());
    ++next;
    return {};
  }
};
struct CountingBridge : SettleBridge {
  std::vector<std::vector<SettledRef>> calls;
  void confirm_applied(const std::vector<SettledRef>& s) override { calls.push_back(s); }
};

// Genesis..110 minted; the tip holds 0..99; the braid knows all 111; bodies 100..110.
struct DrainFixture : ::testing::Test {
  TestChain c;
  std::vector<Block> chain;  // index = height
  ormek_deruvarav::Braid braid{[] {
    ormek_deruvarav::BraidConfig cfg;
    cfg.final_depth = 6;
    return cfg;
  }()};
  BodyStore bodies;
  VecSink sink;
  MintTracking tracking;
  std::array<CountingBridge, 6> bridge_objs;
  std::array<SettleBridge*, 6> bridges{};

  void SetUp() override {
    chain.push_back(c.genesis);
    for (auto& b : c.extend(c.tip, 110)) chain.push_back(std::move(b));
    for (uint64_t h = 1; h < 100; ++h) ASSERT_TRUE(c.tip.apply_with_schedule(chain[h], kSched, c.gate).ok());
    for (auto& b : chain) braid.insert(ormek_deruvarav::BlockView::from(b.header));
    for (uint64_t h = 100; h <= 110; ++h) bodies.emplace(chain[h].hash(), chain[h]);
    sink.next = 100;
    for (size_t i = 0; i < 6; ++i) bridges[i] = &bridge_objs[i];
  }
  DrainOutcome drain() {
    ::testing::internal::CaptureStderr();
    auto o = dag_drain_apply(braid, bodies, c.tip, sink, bridges, tracking, c.gate);
    last_err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  std::string last_err;
};

TEST_F(DrainFixture, AppliesFinalBlocksInOrderAndPrunesBelowRetain) {
  ASSERT_EQ(braid.computed_final(), 104u);
  tracking[chain[102].hash()] = {{hx(1), hx(2)}};
  tracking[chain[107].hash()] = {{hx(3), hx(3)}};
  ormek_chain_log::chain_log::remember_raw(chain[100].hash(), ormek_chain_log::block::to_json(chain[100]));   // same block: reused
  ormek_chain_log::chain_log::remember_raw(chain[101].hash(), ormek_chain_log::block::to_json(chain[50]));    // another block: not used
  EXPECT_EQ(drain(), (DrainOutcome{5, 0, 0}));
  EXPECT_EQ(c.tip.next_height(), 105u);
  EXPECT_EQ(c.tip.tip_hash, chain[104].hash());
  ASSERT_EQ(sink.records.size(), 5u);
  EXPECT_EQ(sink.records[0], ormek_chain_log::block::to_json(chain[100]));
  EXPECT_EQ(sink.records[1], *ormek_chain_log::chain_log::encode_record(chain[101]));
  for (auto& b : bridge_objs) EXPECT_EQ(b.calls, (std::vector<std::vector<SettledRef>>{{{hx(1), hx(2)}}}));
  EXPECT_FALSE(tracking.contains(chain[102].hash()));
  EXPECT_TRUE(tracking.contains(chain[107].hash()));
  // Retain 1 after reaching 105: bodies below 104 are gone.
  for (uint64_t h = 100; h <= 110; ++h) EXPECT_EQ(bodies.contains(chain[h].hash()), h >= 104) << h;
  EXPECT_EQ(drain(), (DrainOutcome{0, 0, 0}));  // nothing new is final
}

// At the default retention the window takes each applied body out of the store: the
// window holds every block whole, and the newest applied one keeps only its header in the
// store (marked so), until another body is stored under its hash or it is pruned.
TEST_F(DrainFixture, TheWindowTakesAppliedBodiesAndTheStoreKeepsTheNewestsHeader) {
  ASSERT_EQ(body_retain(), 1u);
  ASSERT_FALSE(chain[104].transition.mutations.empty());
  EXPECT_EQ(drain(), (DrainOutcome{5, 0, 0}));
  for (uint64_t h = 100; h <= 104; ++h) {
    ASSERT_NE(c.tip.at(h), nullptr) << h;
    EXPECT_EQ(*c.tip.at(h), chain[h]) << h;
  }
  const Hash32 newest = chain[104].hash();
  ASSERT_TRUE(bodies.contains(newest));
  EXPECT_TRUE(bodies.header_only(newest));
  const Block& kept = bodies.at(newest);
  EXPECT_EQ(kept.header, chain[104].header);
  EXPECT_EQ(kept.transition.at_height, chain[104].transition.at_height);
  EXPECT_TRUE(kept.transition.mutations.empty());
  EXPECT_TRUE(kept.events.empty());
  // The bodies not yet final stay whole and unmarked.
  for (uint64_t h = 105; h <= 110; ++h) {
    EXPECT_FALSE(bodies.header_only(chain[h].hash())) << h;
    EXPECT_EQ(bodies.at(chain[h].hash()), chain[h]) << h;
  }
  EXPECT_EQ(bodies.in_window.size(), 1u);
  // A body stored again under that hash is whole again.
  dag_store_body(bodies, 64, newest, chain[104]);
  EXPECT_FALSE(bodies.header_only(newest));
  EXPECT_EQ(bodies.at(newest), chain[104]);
}

// The log takes the bytes a block arrived in exactly when they decode to the body that
// applied, however the store and the raw cache changed since the body was stored.
TEST_F(DrainFixture, ArrivalBytesAreLoggedExactlyWhenTheyDecodeToTheAppliedBody) {
  // Same header (so the same hash), another body.
  auto variant = [](Block b) {
    b.transition.at_height += 1000;
    return b;
  };
  auto json = [](const Block& b) { return ormek_chain_log::block::to_json(b); };
  auto fresh = [](const Block& b) { return *ormek_chain_log::chain_log::encode_record(b); };
  auto from_raw = [&](const Block& stored, const vesk_core::Bytes& raw) {
    dag_store_body(bodies, 64, stored.hash(), stored, ormek_chain_log::chain_log::remember_raw_numbered(stored.hash(), raw));
  };
  struct Case {
    const char* name;
    std::function<void(const Block&)> arrange;
    std::function<vesk_core::Bytes(const Block&)> logged;
  };
  const Case cases[] = {
      {"stored from its bytes", [&](const Block& b) { from_raw(b, json(b)); }, json},
      {"stored from a variant's bytes, then the body replaced",
       [&](const Block& b) {
         from_raw(variant(b), json(variant(b)));
         dag_store_body(bodies, 64, b.hash(), b);
       },
       fresh},
      {"stored from its bytes, then a variant's bytes cached",
       [&](const Block& b) {
         from_raw(b, json(b));
         ormek_chain_log::chain_log::remember_raw(b.hash(), json(variant(b)));
       },
       fresh},
      {"stored from its bytes, then the same bytes cached again",
       [&](const Block& b) {
         from_raw(b, json(b));
         ormek_chain_log::chain_log::remember_raw(b.hash(), json(b));
       },
       json},
      {"stored with no bytes, its bytes cached", [&](const Block& b) { ormek_chain_log::chain_log::remember_raw(b.hash(), json(b)); },
       json},
  };
  ASSERT_EQ(braid.computed_final(), 104u);
  for (size_t i = 0; i < std::size(cases); ++i) cases[i].arrange(chain[100 + i]);
  EXPECT_EQ(drain(), (DrainOutcome{5, 0, 0}));
  ASSERT_EQ(sink.records.size(), 5u);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sink.records[i], cases[i].logged(chain[100 + i])) << cases[i].name;
  for (size_t i = 0; i < std::size(cases); ++i) (void)ormek_chain_log::chain_log::take_raw(chain[100 + i].hash());
  // Pruned bodies leave no origin behind.
  for (const auto& [h, n] : bodies.raw_origin) EXPECT_TRUE(bodies.contains(h));
}

// Nodes sharing a process each remember the bytes they received: each of them takes the
// bytes back under the number it was given; other bytes are a new entry.
TEST(RawCache, SameBytesAreTakenOncePerRememberingOtherBytesRenumber) {
  const Hash32 h = hx(0xD8, 1);
  const vesk_core::Bytes a{1, 2, 3}, b{1, 2, 4};
  const uint64_t n = ormek_chain_log::chain_log::remember_raw_numbered(h, a);
  EXPECT_EQ(ormek_chain_log::chain_log::remember_raw_numbered(h, a), n);
  EXPECT_EQ(ormek_chain_log::chain_log::raw_number(h), n);
  for (int i = 0; i < 2; ++i) {
    auto e = ormek_chain_log::chain_log::take_raw_entry(h);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->bytes, a);
    EXPECT_EQ(e->number, n);
  }
  EXPECT_FALSE(ormek_chain_log::chain_log::take_raw_entry(h));
  EXPECT_FALSE(ormek_chain_log::chain_log::raw_number(h));

  const uint64_t n1 = ormek_chain_log::chain_log::remember_raw_numbered(h, a);
  EXPECT_GT(n1, n);
  const uint64_t n2 = ormek_chain_log::chain_log::remember_raw_numbered(h, b);
  EXPECT_GT(n2, n1);
  auto e = ormek_chain_log::chain_log::take_raw_entry(h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes, b);
  EXPECT_EQ(e->number, n2);
  EXPECT_FALSE(ormek_chain_log::chain_log::take_raw_entry(h));
}

// A number reserved while a record is still being made files the record when it comes,
// and is no other entry's; bytes already held under the hash keep their own number.
TEST(RawCache, AReservedNumberFilesTheLaterRecord) {
  const Hash32 h = hx(0xD8, 2), held = hx(0xD8, 3);
  const vesk_core::Bytes a{7, 7}, b{8};
  const uint64_t r = ormek_chain_log::chain_log::reserve_raw_number();
  EXPECT_GT(ormek_chain_log::chain_log::remember_raw_numbered(hx(0xD8, 4), b), r);  // never handed out again
  EXPECT_FALSE(ormek_chain_log::chain_log::raw_number(h));
  EXPECT_EQ(ormek_chain_log::chain_log::remember_raw_as(h, a, r), r);
  EXPECT_EQ(ormek_chain_log::chain_log::raw_number(h), r);
  auto e = ormek_chain_log::chain_log::take_raw_entry(h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes, a);
  EXPECT_EQ(e->number, r);

  const uint64_t n = ormek_chain_log::chain_log::remember_raw_numbered(held, a);
  const uint64_t r2 = ormek_chain_log::chain_log::reserve_raw_number();
  EXPECT_EQ(ormek_chain_log::chain_log::remember_raw_as(held, a, r2), n);
  EXPECT_EQ(ormek_chain_log::chain_log::raw_number(held), n);
  (void)ormek_chain_log::chain_log::take_raw_entry(hx(0xD8, 4));
  (void)ormek_chain_log::chain_log::take_raw_entry(held);
  (void)ormek_chain_log::chain_log::take_raw_entry(held);
}

// A body refused or evicted loses its origin, so a body stored later for the same hash
// is never taken for the earlier one's bytes.
TEST(BodyStore, RefusedOrEvictedBodyLeavesNoOrigin) {
  BodyStore s;
  const uint64_t n1 = ormek_chain_log::chain_log::remember_raw_numbered(hx(0xD7, 1), vesk_core::Bytes{1});
  dag_store_body(s, 1, hx(0xD7, 1), at(1), n1);
  EXPECT_EQ(s.raw_origin.at(hx(0xD7, 1)), n1);
  const Hash32 h2 = hx(0xD7, 2);
  dag_store_body(s, 1, h2, at(2), ormek_chain_log::chain_log::remember_raw_numbered(h2, vesk_core::Bytes{2}));  // evicts
  EXPECT_FALSE(s.raw_origin.contains(hx(0xD7, 1)));
  dag_store_body(s, 1, hx(0xD7, 2), at(2, 1));  // replaced with no origin
  EXPECT_FALSE(s.raw_origin.contains(hx(0xD7, 2)));
  dag_store_body(s, 1, hx(0xD7, 2), at(2), ormek_chain_log::chain_log::remember_raw_numbered(hx(0xD7, 2), vesk_core::Bytes{3}));
  ::testing::internal::CaptureStderr();
  refuse_body(s, hx(0xD7, 2));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.raw_origin.empty());
  EXPECT_FALSE(ormek_chain_log::chain_log::take_raw(hx(0xD7, 2)));
  (void)ormek_chain_log::chain_log::take_raw(hx(0xD7, 1));
}

TEST_F(DrainFixture, FailureAtOneHundredTwoRefusesItAndSkipsTheRest) {
  Block bad = chain[102];
  bad.header.wallet_state_root[0] ^= 1;
  resign(bad.header, int(bad.header.height % 3));
  bodies[chain[102].hash()] = bad;
  EXPECT_EQ(drain(), (DrainOutcome{2, 2, 1}));
  EXPECT_EQ(c.tip.next_height(), 102u);
  EXPECT_NE(last_err.find("\U0001F534 braid spine apply FAILED at H=102 \xE2\x80\x94 STATE DIVERGENCE at height 102"),
            std::string::npos);
  EXPECT_FALSE(bodies.contains(chain[102].hash()));
  EXPECT_TRUE(body_wanted(chain[102].hash()));
  // The braid no longer offers 102 or anything built on it: the best tip left is 101.
  EXPECT_TRUE(braid.is_refused(chain[102].hash()));
  EXPECT_EQ(braid.selected_tip(), chain[101].hash());
  // The right body comes back, lifts the refusal and settles.
  EXPECT_FALSE(dag_restore_block(braid, bodies, 64, chain[102].hash(), bad));  // the refused version
  EXPECT_TRUE(dag_restore_block(braid, bodies, 64, chain[102].hash(), chain[102]));
  EXPECT_EQ(braid.selected_tip(), chain[110].hash());
  EXPECT_EQ(drain().applied, 3u);
  EXPECT_EQ(c.tip.next_height(), 105u);
}

TEST_F(DrainFixture, MissingBodyEndsTheWalkAndWrongParentIsSkipped) {
  bodies.erase(chain[102].hash());
  EXPECT_EQ(drain(), (DrainOutcome{0, 2, 0}));  // 103 and 104 do not continue the tip
  EXPECT_EQ(c.tip.next_height(), 100u);
  bodies.emplace(chain[102].hash(), chain[102]);
  EXPECT_EQ(drain(), (DrainOutcome{5, 0, 0}));
}

TEST_F(DrainFixture, FailedAppendStopsTheDrainAndTheNextDrainCatchesUp) {
  sink.fail = true;
  auto o = drain();
  EXPECT_EQ(o.applied, 1u);  // in the ledger, not yet in the log
  EXPECT_NE(last_err.find("\U0001F534 chain log append FAILED at H=100 \xE2\x80\x94 disk full"), std::string::npos);
  sink.fail = false;
  o = drain();
  EXPECT_EQ(o.applied, 4u);
  ASSERT_EQ(sink.records.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ormek_chain_log::chain_log::decode_record(sink.records[i]), chain[100 + i]) << i;
}

TEST_F(DrainFixture, NoSelectedTipCountsNothing) {
  ormek_deruvarav::Braid empty{ormek_deruvarav::BraidConfig{}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dag_drain_apply(empty, bodies, c.tip, sink, bridges, tracking, c.gate), (DrainOutcome{0, 0, 0}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bodies.size(), 11u);  // all at or above 99
}

TEST(BraidSeed, WindowFromZeroAndFromFiveThousand) {
  TestChain c;
  for (auto& b : c.extend(c.tip, 4)) ASSERT_TRUE(c.tip.apply_with_schedule(b, kSched, c.gate).ok());
  ::testing::internal::CaptureStderr();
  auto braid = dag_seed_braid(c.tip, settings::read_braid_config());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\U0001F578 braid seeded with 5 local window blocks\n"), std::string::npos);
  EXPECT_EQ(err.find("base-anchored"), std::string::npos);
  EXPECT_EQ(braid.selected_tip(), c.tip.tip_hash);

  // A pruned window: synthetic linked headers at 5,000..5,003, the last with a merge parent.
  ChainTip t;
  Block prev;
  const Hash32 merge = hx(0x3E);
  for (uint64_t h = 5000; h < 5004; ++h) {
    Block b = at(h);
    b.header.parent_hash = h == 5000 ? hx(0x99) : prev.hash();
    b.header.producer = hx(uint8_t(h % 3 + 1));
    if (h == 5003) b.header.merge_parents = {merge};
    t.push_applied(b, b.hash());
    prev = b;
  }
  ::testing::internal::CaptureStderr();
  auto b2 = dag_seed_braid(t, settings::read_braid_config());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\U0001F578 braid base-anchored at H=5000 (pruned window; pre-window ancestry trusted-local)\n"),
            std::string::npos);
  EXPECT_NE(err.find("braid seeded with 3 local window blocks"), std::string::npos);
  EXPECT_TRUE(b2.contains(t.blocks.front().hash()));
  EXPECT_TRUE(b2.contains(merge));
  EXPECT_EQ(b2.selected_tip(), t.tip_hash);
}

}  // namespace
}  // namespace ormek_node
