// The commit buffer: settings, the run that continues the frontier, the waiting bound.
#include "ormek_top_sync/block_sync/commit.hpp"

#include <fmt/format.h>

#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync::commit;
using ormek_block_store::block_hash_text;
using sv_test::good_chain;
using sv_test::good_header;

TEST(CommitSettings, BatchClampsAndDefaults) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"10", 256},      {"2000000", 1048576}, {"-5", 16384}, {"abc", 16384}, {"", 16384},
      {std::nullopt, 16384}, {"+300", 300}, {"256", 256},  {"1048576", 1048576}, {" 300", 16384},
  };
  for (const auto& c : cases) {
    sv_test::EnvGuard g("ORMEK_COMMIT_BATCH", c.value);
    EXPECT_EQ(CommitConfig::from_env().batch, c.want) << c.value.value_or("(unset)");
  }
}

TEST(CommitSettings, TruthValues) {
  struct Case {
    std::optional<std::string> value;
    bool want_fsync;     // default true
    bool want_trusted;   // default false
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false}, {"FALSE", false, false}, {"False", false, false}, {"0", false, false},
      {"no", true, true},          {"off", true, true},     {"", true, true},        {"1", true, true},
      {"\xff", true, false},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    sv_test::EnvGuard f("ORMEK_COMMIT_FSYNC", c.value);
    sv_test::EnvGuard t("ORMEK_COMMIT_TRUSTED", c.value);
    const auto cfg = CommitConfig::from_env();
    EXPECT_EQ(cfg.fsync, c.want_fsync) << c.value.value_or("(unset)");
    EXPECT_EQ(cfg.trusted, c.want_trusted) << c.value.value_or("(unset)");
  }
  sv_test::EnvGuard b("ORMEK_COMMIT_BULK", std::nullopt), p("ORMEK_COMMIT_TRUSTED_PREFIX", std::nullopt);
  const auto cfg = CommitConfig::from_env();
  EXPECT_TRUE(cfg.bulk);
  EXPECT_FALSE(cfg.trusted_prefix);
  EXPECT_EQ(cfg.max_waiting_headers, 786432u);
  EXPECT_EQ(cfg.max_waiting_payload, uint64_t{256} << 20);
}

CommitConfig plain() {
  CommitConfig c;
  c.fsync = false;
  return c;
}

TEST(CommitBuffer, FlushCommitsTheRunThatContinuesTheFrontier) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 103);
  sv_test::put_trusted(s, std::vector(chain.begin(), chain.begin() + 100));
  ASSERT_EQ(s.synced, 100u);
  auto second_101 = good_header(101, chain[100].hash(), 9);  // a later arrival of 101
  CommitBuffer buf(plain());
  EXPECT_FALSE(buf.lowest_pending());
  std::vector<sv_test::OrmekBlockHeaderV0> in = {chain[103], chain[101], chain[99], chain[100], second_101};
  EXPECT_EQ(buf.push_slice(s, in), 0u);  // below the batch: waits
  EXPECT_EQ(buf.lowest_pending(), 99u);
  EXPECT_EQ(buf.flush(s), 2u);
  EXPECT_EQ(buf.lowest_pending(), 103u);
  EXPECT_EQ(buf.committed(), 2u);
  EXPECT_EQ(s.synced, 102u);
  EXPECT_EQ(s.get_stored_at_height(101)->hash_hex, block_hash_text(chain[101]));  // the first copy of 101 won
  ASSERT_EQ(buf.pending_len(), 1u);
  EXPECT_EQ(buf.pending()[0].height, 103u);
  // Once 102 arrives, 103 follows it.
  EXPECT_EQ(buf.push_slice(s, std::vector{chain[102]}), 0u);
  EXPECT_EQ(buf.flush(s), 2u);
  EXPECT_EQ(s.synced, 104u);
  EXPECT_EQ(buf.pending_len(), 0u);
  EXPECT_FALSE(buf.lowest_pending());
}

// A write beside the buffer (a crawl page stored straight into the store) fills the gap
// below what waits: the lowest waiting height is then at the synced height, and a flush
// with nothing new commits the run.
TEST(CommitBuffer, AWriteBesideTheBufferBringsTheFrontierToWhatWaits) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 20);
  sv_test::put_trusted(s, std::vector(chain.begin(), chain.begin() + 5));
  CommitBuffer buf(plain());
  buf.push_slice(s, std::vector(chain.begin() + 10, chain.end()));
  EXPECT_EQ(buf.flush(s), 0u);
  ASSERT_EQ(buf.lowest_pending(), 10u);
  EXPECT_GT(*buf.lowest_pending(), s.synced);
  sv_test::put_trusted(s, std::vector(chain.begin() + 5, chain.begin() + 10));
  ASSERT_EQ(s.synced, 10u);
  EXPECT_EQ(buf.flush(s), 11u);
  EXPECT_EQ(s.synced, 21u);
  EXPECT_FALSE(buf.lowest_pending());
}

// Many arrivals out of order across a gap, each height up to three times: below the gap
// as equal copies (the run must still link), above it as different headers; every waiting
// height keeps its first arrival, and what waits is in height order.
TEST(CommitBuffer, FirstArrivalWinsAcrossShuffledDuplicates) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 499);
  std::vector<sv_test::OrmekBlockHeaderV0> in;
  for (uint64_t h = 0; h < 500; ++h) {
    if (h == 300) continue;  // the gap
    in.push_back(chain[h]);
    for (uint8_t copy = 1; copy <= h % 3; ++copy)
      in.push_back(h < 300 ? chain[h] : good_header(h, chain[h].parent_hash, copy));
  }
  std::vector<sv_test::OrmekBlockHeaderV0> shuffled;  // a fixed interleaving of the arrivals
  std::vector<bool> taken(in.size(), false);
  for (size_t stride : {7u, 5u, 3u, 2u, 1u})
    for (size_t i = 0; i < in.size(); ++i)
      if (!taken[i] && i % stride == 0) shuffled.push_back(in[i]), taken[i] = true;
  std::vector<std::optional<vesk_core::Hash32>> first(500);
  for (const auto& h : shuffled)
    if (!first[h.height]) first[h.height] = h.hash();
  CommitBuffer buf(plain());
  buf.push_slice(s, shuffled);
  EXPECT_EQ(buf.flush(s), 300u);
  EXPECT_EQ(s.synced, 300u);
  EXPECT_EQ(s.get_stored_at_height(299)->hash_hex, block_hash_text(chain[299]));
  ASSERT_EQ(buf.pending_len(), 199u);
  for (size_t i = 0; i < 199; ++i) {
    const auto& w = buf.pending()[i];
    ASSERT_EQ(w.height, 301 + i);
    EXPECT_EQ(w.hash(), *first[w.height]) << w.height;
  }
}

// Ids made for the checks travel with their own headers through the buffer's sort, its
// first-arrival rule and the wait above a gap: every row is keyed by the hash of exactly the
// header stored under it. Pushes with ids, without, and with ids not one a header mix.
TEST(CommitBuffer, EachHeaderIsStoredUnderItsOwnId) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 140);
  sv_test::put_trusted(s, std::vector(chain.begin(), chain.begin() + 100));
  auto ids_of = [](const std::vector<sv_test::OrmekBlockHeaderV0>& hs) {
    std::vector<vesk_core::Hash32> ids(hs.size());
    ormek_header::hash_headers(hs, ids.data());
    return ids;
  };
  // 100..139 out of order in two pushes, 120 held back so that what is above it waits.
  std::vector<sv_test::OrmekBlockHeaderV0> first, second;
  for (uint64_t h = 139; h >= 100; --h)
    if (h != 120) (h % 3 ? first : second).push_back(chain[h]);
  // Later copies that differ, of heights that arrive in the first push: they must lose.
  second.push_back(good_header(104, chain[103].hash(), 7));
  second.push_back(good_header(131, chain[130].hash(), 7));
  CommitBuffer buf(plain());
  EXPECT_EQ(buf.push_slice(s, std::vector(first), ids_of(first)), 0u);
  auto wrong = ids_of(second);
  wrong.pop_back();  // not one a header: hashed by the buffer
  EXPECT_EQ(buf.push_slice(s, std::vector(second), std::move(wrong)), 0u);
  EXPECT_EQ(buf.flush(s), 20u);
  EXPECT_EQ(s.synced, 120u);
  EXPECT_EQ(buf.push_slice(s, std::span(chain).subspan(120, 1)), 0u);  // copied, hashed by the buffer
  EXPECT_EQ(buf.flush(s), 20u);
  EXPECT_EQ(s.synced, 140u);
  for (uint64_t h = 100; h < 140; ++h) {
    const auto row = s.get_stored_at_height(h);
    ASSERT_TRUE(row) << h;
    EXPECT_EQ(row->header, chain[h]) << h;
    EXPECT_EQ(row->hash_hex, block_hash_text(chain[h])) << h;
    const auto by_id = s.get_block(block_hash_text(chain[h]));
    ASSERT_TRUE(by_id) << h;
    EXPECT_EQ(by_id->header, chain[h]) << h;
  }
}

TEST(CommitBuffer, OnlyHeightsAboveTheFrontierWait) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 20);
  CommitBuffer buf(plain());
  buf.push_slice(s, std::vector(chain.begin() + 5, chain.end()));
  EXPECT_EQ(buf.flush(s), 0u);
  EXPECT_EQ(buf.pending_len(), 16u);
  EXPECT_EQ(s.synced, 0u);
}

TEST(CommitBuffer, FullBatchFlushesFromPush) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 299);
  auto cfg = plain();
  cfg.batch = 256;
  CommitBuffer buf(cfg);
  EXPECT_EQ(buf.push_slice(s, std::vector(chain.begin(), chain.begin() + 255)), 0u);
  EXPECT_EQ(buf.push_slice(s, std::vector(chain.begin() + 255, chain.end())), 300u);
  EXPECT_EQ(s.synced, 300u);
}

// Heights 4991..5000 (or ..5001) on a store based at 4991, with a broken link at 4995:
// the trusted path writes them all, the checked path stops at the break.
uint64_t commit_prefix_run(uint64_t last) {
  sv_test::StoreDir d;
  auto s = d.open();
  s.set_base(4991);
  s.set_fold_anchor(5000, vesk_core::Hash32{});
  auto a = good_chain(4991, 4994);
  auto b = good_chain(4995, last, vesk_core::Hash32{}, 3);
  a.insert(a.end(), b.begin(), b.end());
  auto cfg = plain();
  cfg.trusted_prefix = true;
  CommitBuffer buf(cfg);
  buf.push_slice(s, a);
  return buf.flush(s);
}

TEST(CommitBuffer, TrustedPrefixUpToTheFoldAnchorOnly) {
  EXPECT_EQ(commit_prefix_run(5000), 10u);  // ends at the anchor: trusted rows
  EXPECT_EQ(commit_prefix_run(5001), 4u);   // ends above it: checked, stops at 4995
}

TEST(CommitBuffer, WaitingHeadersAreBoundedByCount) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 30);
  auto cfg = plain();
  cfg.max_waiting_headers = 10;
  {
    CommitBuffer buf(cfg);
    buf.push_slice(s, std::vector(chain.begin() + 21, chain.end()));  // 10 wait: kept
    EXPECT_EQ(buf.flush(s), 0u);
    EXPECT_EQ(buf.pending_len(), 10u);
  }
  CommitBuffer buf(cfg);
  buf.push_slice(s, std::vector(chain.begin() + 20, chain.end()));  // 11 wait: all dropped
  EXPECT_EQ(buf.flush(s), 0u);
  EXPECT_EQ(buf.pending_len(), 0u);
  EXPECT_EQ(buf.pending_payload(), 0u);
  // The run below is still committed when what waits above it is dropped.
  CommitBuffer with_run(cfg);
  with_run.push_slice(s, std::vector{chain[0]});
  with_run.push_slice(s, std::vector(chain.begin() + 19, chain.end()));
  EXPECT_EQ(with_run.flush(s), 1u);
  EXPECT_EQ(with_run.pending_len(), 0u);
}

TEST(CommitBuffer, WaitingHeadersAreBoundedByPayload) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 9);
  const uint64_t each = header_payload_bytes(chain[0]);
  EXPECT_EQ(each, 292u + 64u);  // nonce and producer signature
  auto cfg = plain();
  cfg.max_waiting_payload = each * 3;
  CommitBuffer buf(cfg);
  EXPECT_EQ(buf.push_slice(s, std::vector(chain.begin() + 5, chain.begin() + 8)), 0u);  // 3: at the bound
  EXPECT_EQ(buf.pending_len(), 3u);
  EXPECT_EQ(buf.pending_payload(), each * 3);
  // A fourth passes the bound: the push flushes, nothing continues the frontier, all go.
  EXPECT_EQ(buf.push_slice(s, std::vector{chain[8]}), 0u);
  EXPECT_EQ(buf.pending_len(), 0u);
  EXPECT_EQ(buf.pending_payload(), 0u);
}

TEST(CommitBuffer, FinishFlushesAndCompacts) {
  sv_test::StoreDir d;
  auto s = d.open();
  auto chain = good_chain(0, 9);
  CommitBuffer buf(plain());
  buf.arm(s);
  buf.push_slice(s, chain);
  std::vector<std::string> lines;
  buf.log = [&](std::string l) { lines.push_back(std::move(l)); };
  buf.finish(s);
  EXPECT_EQ(s.synced, 10u);
  EXPECT_TRUE(lines.empty());
}

// Bulk mode after a commit: far from the tip it turns on (arming the engine only with the
// buffer's setting on); within 4 chunks of the tip it ends with the buffer's finish (the
// waiting run is committed) and the engine back at a 64 MiB log.
TEST(BulkMode, EntersFarFromTheTipAndLeavesNearIt) {
  struct Case {
    const char* name;
    uint64_t tip;       // synced is 10 and the chunk 100: within 4 chunks up to 410
    bool buffer_bulk;   // the commit buffer's setting
    bool start_on;
    BulkMode::Move want_move;
    bool want_on;
    std::vector<std::string> want_engine;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> armed = {"defer=1", "wal=268435456"};
  const std::vector<std::string> released = {"defer=0", "wal=67108864"};
  const std::vector<Case> cases = {
      {"far, buffer bulk", 411, true, false, BulkMode::Move::entered, true, armed},
      {"far, buffer plain", 411, false, false, BulkMode::Move::entered, true, none},
      {"far, already on", 100000, true, true, BulkMode::Move::none, true, none},
      {"near (4 chunks exactly), buffer bulk", 410, true, true, BulkMode::Move::left, false, released},
      {"near, buffer plain", 50, false, true, BulkMode::Move::left, false, released},
      {"near, tip below synced", 0, true, true, BulkMode::Move::left, false, released},
      {"near, already off", 410, true, false, BulkMode::Move::none, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sv_test::StoreDir d;
    auto s = d.open();
    auto chain = good_chain(0, 12);
    sv_test::put_trusted(s, std::vector(chain.begin(), chain.begin() + 10));
    CommitConfig cfg = plain();
    cfg.bulk = c.buffer_bulk;
    CommitBuffer buf(cfg);
    ASSERT_EQ(buf.push_slice(s, std::vector{chain[10], chain[11]}), 0u);  // waits below the batch
    std::vector<std::string> engine_calls;
    const EngineSwitches engine{[&](bool defer) { engine_calls.push_back(fmt::format("defer={:d}", defer)); },
                                [&](uint64_t limit) { engine_calls.push_back(fmt::format("wal={}", limit)); }};
    BulkMode mode;
    if (c.start_on) {
      ASSERT_EQ(mode.step(buf, s, UINT64_MAX, 100, EngineSwitches{[](bool) {}, [](uint64_t) {}}),
                BulkMode::Move::entered);
    }
    EXPECT_EQ(mode.leave_due(s.synced, 100, c.tip), c.want_move == BulkMode::Move::left);
    EXPECT_EQ(mode.step(buf, s, c.tip, 100, engine), c.want_move);
    EXPECT_EQ(mode.on(), c.want_on);
    EXPECT_EQ(engine_calls, c.want_engine);
    // Only leaving flushes: the two waiting heights are then committed.
    EXPECT_EQ(s.synced, c.want_move == BulkMode::Move::left ? 12u : 10u);
  }
}

TEST(BulkMode, NearTipSaturates) {
  EXPECT_TRUE(BulkMode::near_tip(UINT64_MAX - 5, 100, UINT64_MAX));
  EXPECT_TRUE(BulkMode::near_tip(0, UINT64_MAX / 2, UINT64_MAX));
  EXPECT_FALSE(BulkMode::near_tip(0, 1, 5));
  EXPECT_TRUE(BulkMode::near_tip(1, 1, 5));
}

TEST(BulkMode, CommitRateEveryHalfSecond) {
  BulkMode mode;
  const auto t0 = BulkMode::Clock::time_point{} + std::chrono::seconds(100);
  EXPECT_EQ(mode.sample(1000, t0), std::nullopt);  // starts the clock
  EXPECT_EQ(mode.sample(1400, t0 + std::chrono::milliseconds(499)), std::nullopt);
  EXPECT_EQ(mode.sample(2000, t0 + std::chrono::milliseconds(500)), std::optional<double>(2000.0));
  EXPECT_EQ(mode.sample(500, t0 + std::chrono::milliseconds(1500)), std::optional<double>(0.0));  // went down
  EXPECT_EQ(mode.sample(2500, t0 + std::chrono::milliseconds(2500)), std::optional<double>(2000.0));
}

}  // namespace
