// The chunk step, candidate peers, the crawl round and the live-tip intake over a
// scripted swarm (a list of connected peers) and a store without a database.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "ormek_top_sync/block_sync/requests.hpp"
#include "vesk_turbo_sync/continuity.hpp"
#include "vesk_turbo_sync/rate_control.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kT0 = Instant() + std::chrono::hours(2);

std::vector<std::string> peers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("peer-" + std::to_string(i));
  return out;
}

RequestBook book_at(uint64_t synced, uint64_t tip, uint64_t limit) {
  RequestBook b;
  b.chunk = 1024;
  b.inflight_limit = limit;
  b.synced = synced;
  b.network_tip = tip;
  b.started = kT0 - seconds(30);
  b.last_advance = kT0;
  b.compute_frontier_start();
  return b;
}

auto lookahead(uint64_t n) {
  return [n] { return n; };
}

TEST(CandidatePeers, RestingPeersLeftOutUnlessAllRest) {
  RequestBook b;
  b.cooldown_until["peer-1"] = kT0 + seconds(1);
  b.cooldown_until["peer-2"] = kT0 - seconds(1);  // past: stays
  EXPECT_EQ(candidate_peers(peers(3), b, kT0), (std::vector<std::string>{"peer-0", "peer-2"}));
  b.cooldown_until["peer-0"] = b.cooldown_until["peer-2"] = kT0 + seconds(9);
  EXPECT_EQ(candidate_peers(peers(3), b, kT0), peers(3));
  EXPECT_TRUE(candidate_peers({}, b, kT0).empty());
}

TEST(ChunkRequests, InflightLimitBoundsOutstandingRequests) {
  struct Case {
    uint64_t limit;
    int peers;
  };
  for (const Case c : {Case{10, 4}, Case{2, 4}, Case{10, 1}, Case{2, 1}}) {
    RequestBook b = book_at(5'000, 1'000'000, c.limit);
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    SharedSyncState shared;
    const auto plan = plan_chunk_requests(b, store, shared, peers(c.peers), kT0, lookahead(64));
    EXPECT_EQ(plan.size(), c.limit) << c.limit << "/" << c.peers;
    EXPECT_EQ(b.inflight, c.limit);
    EXPECT_EQ(b.reqs, c.limit);
    // Another pass adds nothing while all are outstanding.
    EXPECT_TRUE(plan_chunk_requests(b, store, shared, peers(c.peers), kT0, lookahead(64)).empty());
  }
}

TEST(ChunkRequests, FrontierChunkStartsAtSyncedNextAtFrontierStartPlusChunk) {
  RequestBook b = book_at(5'000, 1'000'000, 10);
  ASSERT_EQ(b.frontier_start, 4'096u);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  SharedSyncState shared;
  const auto plan = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64));
  ASSERT_GE(plan.size(), 3u);
  EXPECT_EQ(plan[0].start, 5'000u);
  EXPECT_EQ(plan[0].req.from, 5'000u);
  EXPECT_EQ(plan[0].req.to, 6'024u);
  EXPECT_EQ(plan[1].start, 4'096u + 1'024u);
  EXPECT_EQ(plan[2].start, 4'096u + 2'048u);
  for (const auto& r : plan) {
    EXPECT_TRUE(r.req.headers_only);
    EXPECT_EQ(r.req.codec, 5);
    EXPECT_EQ(r.timeout, milliseconds(10'000));
  }
  EXPECT_EQ(b.frontier_reqs, 1u);
  EXPECT_FALSE(shared.state.frontier_stalled);
}

TEST(ChunkRequests, StalledFrontierAsksForTwoHeightsOnly) {
  RequestBook b = book_at(5'000, 1'000'000, 10);
  b.last_advance = kT0 - seconds(12);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  SharedSyncState shared;
  const auto plan = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64));
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan[0].req.from, 5'000u);
  EXPECT_EQ(plan[0].req.to, 5'001u);
  EXPECT_EQ(plan[1].req.to, plan[1].req.from + 1'024);  // other chunks stay whole
  EXPECT_TRUE(shared.state.frontier_stalled);
}

TEST(ChunkRequests, StopsAtTheTipAndAtTheLookahead) {
  {
    RequestBook b = book_at(5'000, 6'000, 10);
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    SharedSyncState shared;
    const auto plan = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64));
    std::set<uint64_t> starts;
    for (const auto& r : plan) starts.insert(r.start);
    EXPECT_EQ(starts, (std::set<uint64_t>{5'000, 5'120}));
  }
  {
    RequestBook b = book_at(5'000, 1'000'000, 10);
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    SharedSyncState shared;
    const auto plan = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(4));
    EXPECT_EQ(store.outstanding(), 4u);
    EXPECT_EQ(plan.size(), 4u);
  }
  {
    RequestBook b = book_at(5'000, 1'000'000, 10);
    b.network_tip = 0;  // unknown tip: nothing
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    SharedSyncState shared;
    EXPECT_TRUE(plan_chunk_requests(b, store, shared, peers(3), kT0, lookahead(64)).empty());
    EXPECT_EQ(store.outstanding(), 0u);
  }
  {
    RequestBook b = book_at(5'000, 1'000'000, 10);
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    SharedSyncState shared;
    EXPECT_TRUE(plan_chunk_requests(b, store, shared, {}, kT0, lookahead(64)).empty());
    EXPECT_EQ(store.outstanding(), 0u);
  }
}

TEST(ChunkRequests, AlreadyTrackedRangesAreSkipped) {
  RequestBook b = book_at(5'000, 1'000'000, 3);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  ASSERT_TRUE(store.claim(5'000, "other"));
  SharedSyncState shared;
  const auto plan = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64));
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].start, 5'120u);
  EXPECT_EQ(b.frontier_reqs, 0u);
}

// Ranges of an earlier plan sit one above the chunk grid (its frontier started at the
// synced height): a range whose every height they already ask for (claimed, or answered on
// the way while the synced height passed its start) is not asked again; one with a height
// left open is, and so is a frontier that has not moved for 12 s.
TEST(ChunkRequests, RangesAlreadyAskedForAreNotAskedAgain) {
  struct Case {
    const char* name;
    std::vector<uint64_t> claimed;  // in the store, besides 4,097 on the way
    seconds since_advance;
    std::set<uint64_t> asked;
  };
  const std::vector<Case> cases = {
      {"all asked", {5'121, 6'145, 7'169}, seconds(0), {}},
      {"a hole", {5'121, 7'169}, seconds(0), {6'144, 7'168}},
      {"frontier stuck", {5'121, 6'145, 7'169}, seconds(12), {4'098}},
  };
  for (const auto& c : cases) {
    RequestBook b = book_at(4'098, 8'000, 10);
    b.last_advance = kT0 - c.since_advance;
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    for (uint64_t start : c.claimed) ASSERT_TRUE(store.claim(start, "peer-0"));
    b.sent_at.emplace(4'097, kT0 - seconds(1));  // asked; the store retired it below synced
    b.inflight = 1 + c.claimed.size();
    SharedSyncState shared;
    std::set<uint64_t> asked;
    for (const auto& r : plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64))) asked.insert(r.start);
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(store.tracked(), c.claimed.size() + c.asked.size()) << c.name;
  }
}

// A peer answered the range at 4,097 with one header of its chunk: the synced height stops
// at 4,098 inside that range's row, and the frontier from there is asked at once rather than
// after 12 s of standing still (and then two heights at a time).
TEST(ChunkRequests, AShortPageBelowTheSyncedHeightLeavesTheFrontierOpen) {
  RequestBook b = book_at(4'098, 8'000, 10);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  ASSERT_TRUE(store.claim(4'097, "peer-0"));
  store.mark_fetched_n(4'097, 1, 1);
  for (uint64_t start : {5'121, 6'145, 7'169}) ASSERT_TRUE(store.claim(start, "peer-0"));
  b.inflight = 3;
  SharedSyncState shared;
  const auto planned = plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64));
  const auto frontier = std::find_if(planned.begin(), planned.end(), [](const auto& r) { return r.start == 4'098; });
  ASSERT_NE(frontier, planned.end());
  EXPECT_EQ(frontier->req.to - frontier->req.from, b.chunk);  // the whole chunk, not the stuck pair
}

// The first plan asks 1, 1,025, 2,049 and 3,073. The pages at 1 and 2,049 come back first:
// the synced height passes 1,025 and the store lets that range go before its request's turn
// in the peer's spacing, so it is never sent. Still counted as asked, it would hide the
// frontier from 1,026 (up to the fetched 2,049) until it stood still 12 s, and then the
// stuck frontier asks two heights at a time, 12 s apart.
TEST(ChunkRequests, ARangeLetGoBeforeItsRequestWentLeavesTheFrontierOpen) {
  RequestBook b = book_at(1, 3'083, 10);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  SharedSyncState shared;
  const auto first = plan_chunk_requests(b, store, shared, peers(3), kT0, lookahead(64));
  for (uint64_t start : {1, 1'025, 2'049})
    ASSERT_TRUE(std::any_of(first.begin(), first.end(), [&](const auto& r) { return r.start == start; })) << start;
  store.mark_fetched_n(1, b.chunk, 1'025);
  store.mark_fetched_n(2'049, b.chunk, 1'025);
  // The answered requests leave the books as the answer step takes them out.
  b.sent_at.erase(1);
  b.sent_at.erase(2'049);
  b.sent_at.erase(3'073);
  b.inflight = 1;
  b.synced = 1'026;
  b.compute_frontier_start();
  store.retain_from(b.synced);
  ASSERT_FALSE(store.state_of(1'025));
  b.drop_unsent(1'025);
  EXPECT_EQ(b.inflight, 0u);
  const auto next = plan_chunk_requests(b, store, shared, peers(3), kT0 + milliseconds(500), lookahead(64));
  const auto frontier = std::find_if(next.begin(), next.end(), [](const auto& r) { return r.start == 1'026; });
  ASSERT_NE(frontier, next.end());
  EXPECT_EQ(frontier->req.to - frontier->req.from, b.chunk);
}

// The page at 1,025 asks up to 2,049 and waits for its peer's spacing while the page below
// lands: the synced height moves to 1,026 and the store lets the range's row go. Its request
// still asks for the heights from 1,026 on, and goes as planned; once the synced height has
// reached its end (or a stuck pair is all it asks), nothing of it is wanted.
TEST(ChunkRequests, AnUnsentRangeTheSyncedHeightMovedIntoIsStillWanted) {
  struct Case {
    uint64_t synced;
    uint64_t to;  // the request's end; 2,049 a whole chunk
    bool wanted;
  };
  const std::vector<Case> cases = {
      {1'024, 2'049, false}, {1'025, 2'049, false}, {1'026, 2'049, true}, {2'048, 2'049, true},
      {2'049, 2'049, false}, {5'000, 2'049, false}, {1'026, 1'026, false},
  };
  for (const auto& c : cases) {
    RequestBook b = book_at(c.synced, 8'000, 10);
    const PlannedRequest r{kT0, "peer-0", 1'025, BackfillReq{1'025, c.to, true, kCodecHeaderPage}, milliseconds(10'000)};
    EXPECT_EQ(unsent_still_wanted(b, r), c.wanted) << c.synced << " " << c.to;
  }
  // A request whose range moved away from its start (no such request is planned) is not.
  RequestBook b = book_at(1'026, 8'000, 10);
  const PlannedRequest odd{kT0, "peer-0", 1'025, BackfillReq{1'000, 2'049, true, kCodecHeaderPage}, milliseconds(10'000)};
  EXPECT_FALSE(unsent_still_wanted(b, odd));
}

// The answer at 4,097 is settled as fetched and its commit is writing it: until the commit
// ends the synced height stays at 4,098, where the range's row starts below it. That row
// then holds its whole span, so a plan made meanwhile asks none of it again (a short page's
// row, once written, vouches only for the heights below the synced height).
TEST(ChunkRequests, ARangeACommitIsWritingHoldsItsWholeSpan) {
  for (const bool committing : {true, false}) {
    RequestBook b = book_at(4'098, 8'000, 10);
    ormek_sync::SyncStore store(b.chunk, std::nullopt);
    ASSERT_TRUE(store.claim(4'097, "peer-0"));
    store.mark_fetched_n(4'097, b.chunk, b.chunk + 1);
    for (uint64_t start : {5'121, 6'145, 7'169}) ASSERT_TRUE(store.claim(start, "peer-0"));
    b.inflight = 3;
    if (committing) b.committing = {4'097};
    SharedSyncState shared;
    std::set<uint64_t> asked;
    for (const auto& r : plan_chunk_requests(b, store, shared, peers(1), kT0, lookahead(64))) asked.insert(r.start);
    // Cut at the synced height, the row leaves the frontier open and 5,120 (the chunk grid's
    // range below the claimed 5,121) unasked.
    const std::set<uint64_t> want = committing ? std::set<uint64_t>{} : std::set<uint64_t>{4'098, 5'120};
    EXPECT_EQ(asked, want) << committing;
  }
}

TEST(ChunkRequests, DueTimesArePacedAndChainAcrossChunks) {
  RequestBook b = book_at(5'000, 1'000'000, 10);
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  SharedSyncState shared;
  // The rate controller's clock starts after every time of this plan, so its rate holds
  // still and each chunk is paced by the same step. Started on the machine's clock, the
  // outcome would hang on how long ago the machine booted.
  shared.state.continuity = vesk_turbo_sync::continuity::BandwidthContinuity(kT0 + std::chrono::hours(1));
  const auto plan = plan_chunk_requests(b, store, shared, peers(4), kT0, lookahead(64));
  ASSERT_FALSE(plan.empty());
  const auto step = milliseconds(vesk_turbo_sync::pacing_step_ms(shared.state.continuity.pid.rate));
  EXPECT_EQ(plan[0].due, kT0 + step);
  for (size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].due - plan[i - 1].due, step) << i;
}

TEST(ChunkRequests, PeersBehindTheFrontierAreLeftOutWhileTwoRemain) {
  RequestBook b = book_at(50'000, 1'000'000, 10);
  b.served_top["peer-0"] = {1'000, kT0 - seconds(1)};
  ormek_sync::SyncStore store(b.chunk, std::nullopt);
  SharedSyncState shared;
  const auto plan = plan_chunk_requests(b, store, shared, peers(3), kT0, lookahead(64));
  for (const auto& r : plan) EXPECT_NE(r.peer, "peer-0");
  // With only one other peer the full list is kept.
  RequestBook b2 = book_at(50'000, 1'000'000, 10);
  b2.served_top["peer-0"] = {1'000, kT0 - seconds(1)};
  ormek_sync::SyncStore store2(b2.chunk, std::nullopt);
  const auto plan2 = plan_chunk_requests(b2, store2, shared, peers(2), kT0, lookahead(64));
  bool asked0 = false;
  for (const auto& r : plan2) asked0 |= r.peer == "peer-0";
  EXPECT_TRUE(asked0);
}

TEST(CrawlRound, EveryCandidateFastBeforeHeadersThenOnePeerSlow) {
  RequestBook b = book_at(5'000, 1'000'000, 10);
  std::optional<Instant> last;
  EXPECT_TRUE(plan_crawl_round(b, {}, kT0, last).empty());
  EXPECT_FALSE(last);  // no candidates: the timer stays
  auto r = plan_crawl_round(b, peers(3), kT0, last);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].timeout, milliseconds(1'200));
  EXPECT_EQ(r[0].req.from, b.frontier_start);
  EXPECT_TRUE(plan_crawl_round(b, peers(3), kT0 + milliseconds(199), last).empty());
  EXPECT_EQ(plan_crawl_round(b, peers(3), kT0 + milliseconds(200), last).size(), 3u);
  b.fetched = 10;
  b.served_top["peer-0"] = {10, kT0};
  EXPECT_TRUE(plan_crawl_round(b, peers(3), kT0 + milliseconds(699), last).empty());
  r = plan_crawl_round(b, peers(3), kT0 + milliseconds(700), last);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].peer, "peer-1");
  EXPECT_EQ(r[0].timeout, milliseconds(10'000));
  // A frontier idle for 6 s crawls from the synced height itself.
  b.last_advance = kT0 - seconds(6);
  r = plan_crawl_round(b, peers(3), kT0 + milliseconds(1'200), last);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].req.from, 5'000u);
  EXPECT_EQ(r[0].req.to, 6'024u);
}

TEST(LiveTips, RaiseOnlyAndLogEachReading) {
  RequestBook b;
  SharedSyncState shared;
  shared.state.network_tip = 100;
  std::vector<std::string> lines;
  take_live_tips(b, shared, {150, 120}, [&](std::string l) { lines.push_back(l); });
  EXPECT_EQ(shared.state.network_tip, 150u);
  EXPECT_EQ(b.network_tip, 150u);
  EXPECT_EQ(lines, (std::vector<std::string>{"[tipfetch] got 150 (peer_best 100 -> 150)",
                                             "[tipfetch] got 120 (peer_best 150 -> 150)"}));
  EXPECT_TRUE(live_tip_due(std::nullopt, kT0));
  EXPECT_FALSE(live_tip_due(kT0, kT0 + milliseconds(2'999)));
  EXPECT_TRUE(live_tip_due(kT0, kT0 + seconds(3)));
}

TEST(RequestBook, KeepsConnectedPeersOnly) {
  RequestBook b;
  b.cooldown_until["gone"] = kT0;
  b.cooldown_until["peer-0"] = kT0;
  b.served_top["gone"] = {1, kT0};
  b.keep_peers(peers(1));
  EXPECT_EQ(b.cooldown_until.size(), 1u);
  EXPECT_TRUE(b.served_top.empty());
}

}  // namespace

namespace {

TEST(RecentProbe, SentOnlyFarBelowTheTipEvery3sOneAtATime) {
  EXPECT_EQ(recent_window_start(1'000, 1'024, 1), 1u);  // tip − 2,048 below 0
  EXPECT_EQ(recent_window_start(1'000'000, 1'024, 1), (1'000'000u - 2'048u) / 1'024u * 1'024u);
  RequestBook b = book_at(5'000, 5'000 + 65'536, 10);
  b.recent_only = true;
  ProbeState p;
  EXPECT_FALSE(plan_probe(b, p, peers(2), kT0));  // exactly 65,536 above: not yet
  b.network_tip = 5'000 + 65'537;
  EXPECT_FALSE(plan_probe(b, p, {}, kT0));
  EXPECT_FALSE(p.last);  // nobody connected: timer untouched
  auto r = plan_probe(b, p, peers(2), kT0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer, "peer-0");
  EXPECT_EQ(r->start, recent_window_start(b.network_tip, 1'024, 1));
  EXPECT_EQ(r->req.to, r->start + 1'024);
  EXPECT_FALSE(plan_probe(b, p, peers(2), kT0 + seconds(5)));  // one in flight
  p.in_flight = false;
  EXPECT_FALSE(plan_probe(b, p, peers(2), kT0 + milliseconds(2'999)));
  EXPECT_TRUE(plan_probe(b, p, peers(2), kT0 + seconds(3)));
  b.recent_only = false;
  p = {};
  EXPECT_FALSE(plan_probe(b, p, peers(2), kT0));
}

}  // namespace

namespace {

TEST(DbgFigures, TakenFromBookStateAndRanges) {
  RequestBook b = book_at(5'000, 9'000, 10);
  b.started = kT0 - std::chrono::milliseconds(500);  // up is at least 1 s
  b.reqs = 4;
  b.lead = 2;
  b.inflight = 3;
  b.bytes = 5 * 1'048'576;
  b.cooldown_until["peer-1"] = kT0 + seconds(3);
  ormek_sync::SyncStore ranges(b.chunk, std::nullopt);
  ASSERT_TRUE(ranges.claim(6'144, "p"));
  SharedSyncState shared;
  shared.state.set_peers(3);
  shared.state.network_tip = 9'500;
  DbgFigures f = dbg_figures(b, shared, ranges, peers(3), 1, kT0);
  EXPECT_EQ(f.up_secs, 1u);
  EXPECT_EQ(f.tip, 9'500u);
  EXPECT_EQ(f.tip_age_secs, 9999u);  // no oracle reading yet
  EXPECT_EQ(f.healthy, 2u);
  EXPECT_EQ(f.assigned, 1u);
  EXPECT_EQ(f.peers, 3u);
  EXPECT_EQ(f.mesh_peers, 3u);
  const std::string line = dbg_line(f);
  EXPECT_TRUE(line.starts_with("[DBG] up=1s synced=5000 tip=9500 gap=4500 | reqs=4 lead=2(50%) empty=0 busy=0 "
                               "timeout=0(0%) | inflight=3 assigned=1 fetched=0 bytes=5MB | peers=3(mesh 3, healthy 2) "
                               "tip_age=9999s base=1 | cont_score="))
      << line;
  shared.state.oracle_at = kT0 - seconds(7);
  EXPECT_EQ(dbg_figures(b, shared, ranges, peers(3), 1, kT0).tip_age_secs, 7u);
}

}  // namespace
