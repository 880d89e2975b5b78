// PASS-2 body filling and the verification catch-up: the gap search and its cursor, the
// request sizes, what an answer stores, and when a request goes out.
#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/block_sync/gap_fill.hpp"
#include "skeleton_support.hpp"
#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;
using sv_test::good_chain;
using sv_test::MemSkeleton;
using Headers = std::vector<ormek_header::OrmekBlockHeaderV0>;

// Drives the two gap-filling lanes by hand: tests plan a request at a chosen time, then hand in
// the answer as bytes, with no peer and no waiting. The fixture has a chain of heights 1 to 40, a
// store with base 1, an in-memory skeleton of the same chain and a fold anchor on its last header.
// A stub decoder turns reply bytes into headers, so a test says in a few bytes which heights an
// answer carries. Planning a request marks its lane as in flight, and taking the answer, even a
// lost one, clears the mark. The last test runs the driver's own steps over queued answers.
std::vector<uint8_t> busy_reply() { return {'O', 'R', 'M', 'E', 'K', 'B', '1', 0}; }

class GapFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(dir_.open());
    store_->set_base(1);
    chain_ = good_chain(1, 40);
    skel_.emplace(chain_);
    store_->set_fold_anchor(40, chain_.back().hash());
    lane_.start(true, true, 2048, t0_, false);
    // The lane keeps a plain pointer, so the skeleton must outlive it; the members are declared in
    // that order.
    lane_.skeleton = &*skel_;
    // Answers name the heights they carry: byte i of a reply > 1 byte is the height of
    // its i-th header (0: a forged block); "x..." decodes to nothing.
    lane_.decode = [this](vesk_core::ByteSpan b) {
      Headers out;
      if (b.size() < 2 || b[0] == 'x') return out;
      // The chain starts at height 1, so height h sits at index h - 1, and bytes above 40 would
      // run past its end. A busy reply starts with such a byte and therefore has to be recognised
      // before decoding.
      for (uint8_t h : b) out.push_back(h == 0 ? sv_test::good_header(3, chain_[1].hash(), 9) : chain_[h - 1]);
      return out;
    };
  }
  void hold(uint64_t from, uint64_t to) {
    // Stores heights from..to with both ends included: the first index is shifted down by one and
    // the end iterator is already one past.
    sv_test::put_trusted(*store_, Headers(chain_.begin() + long(from - 1), chain_.begin() + long(to)));
  }
  uint64_t answer(std::vector<uint8_t> bytes, uint64_t chunk = 10'000) {
    // The 7 is only the gap start shown in the log lines; the heights stored come from the reply
    // bytes.
    return take_pass2_answer(lane_, *store_, chunk, 1, GapAnswer{7, std::move(bytes)}, log_);
  }
  sv_test::StoreDir dir_;
  std::optional<ormek_block_store::BlockStore> store_;
  Headers chain_;
  std::optional<MemSkeleton> skel_;
  GapFillLane lane_;
  SyncInstant t0_ = SyncInstant{} + 1h;
  std::vector<std::string> lines_;
  verify::LogFn log_ = [this](std::string l) { lines_.push_back(std::move(l)); };
};

TEST_F(GapFillTest, NextGapRuns) {
  struct Case {
    uint64_t from, max_len;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  };
  hold(1, 9);  // 10..40 missing, the skeleton ends at 40
  // The skeleton now ends at 15, so a gap stops there although the store lacks everything up to
  // 40.
  skel_.emplace(Headers(chain_.begin(), chain_.begin() + 15));  // ... now at 15
  // A search from 1 skips the held 1 to 9 and returns 10 to 12 under a length limit of 3. A limit
  // of 0 acts as 1, and a start beyond the skeleton finds nothing.
  for (const Case& c : std::vector<Case>{{10, 100, std::pair{10, 15}},
                                         {1, 3, std::pair{10, 12}},
                                         {12, 0, std::pair{12, 12}},
                                         {12, 1, std::pair{12, 12}},
                                         {16, 100, std::nullopt}}) {
    // A new cursor for each case, since a cursor remembers where its last search got to.
    BodyGapCursor cursor;
    EXPECT_EQ(cursor.next_gap(*skel_, *store_, c.from, c.max_len), c.want) << c.from << " " << c.max_len;
  }
  BodyGapCursor full;
  hold(10, 15);
  EXPECT_EQ(full.next_gap(*skel_, *store_, 1, 100), std::nullopt);
  // The fraction is measured against the skeleton, so holding 1 to 15 is complete even with 16 to
  // 40 missing.
  EXPECT_DOUBLE_EQ(full.archive_fraction(*skel_, *store_, 1), 1.0);
  MemSkeleton empty(Headers{});
  EXPECT_EQ(full.next_gap(empty, *store_, 1, 100), std::nullopt);
  EXPECT_DOUBLE_EQ(full.archive_fraction(empty, *store_, 1), 0.0);
}

TEST_F(GapFillTest, CursorSeesHeightsLostBelowIt) {
  hold(1, 40);
  // The same cursor is used before and after the rollback; a new one would not show whether a
  // remembered position hides the lost heights.
  BodyGapCursor cursor;
  EXPECT_EQ(cursor.next_gap(*skel_, *store_, 1, 100), std::nullopt);
  // A frontier rollback drops the index above 30: the search must find 30 again.
  store_->rollback_frontier(11);
  EXPECT_EQ(store_->synced, 30u);
  EXPECT_EQ(cursor.next_gap(*skel_, *store_, 1, 100), (std::pair<uint64_t, uint64_t>{30, 40}));
}

TEST_F(GapFillTest, Pass2ChunkFollowsAnswers) {
  // Undecodable replies halve the size down to a floor of 64: 200, 100, then 64 instead of 50. A
  // one-byte reply and a busy one leave it alone, and only the busy one is logged. A useful answer
  // grows it by half, from 64 to 96.
  lane_.pass2_chunk = 200;
  struct Step {
    std::vector<uint8_t> reply;
    uint64_t want;
    bool logged;
  };
  // The forged block (byte 0) counts as rejected; it still is a useful answer.
  for (const Step& s : std::vector<Step>{{{'x', 'x'}, 100, true},
                                         {{'x', 'x', 'x'}, 64, true},
                                         {{'x', 'x'}, 64, true},
                                         {{'x'}, 64, false},
                                         {busy_reply(), 64, true},
                                         {{0, 0}, 96, true}}) {
    lines_.clear();
    answer(s.reply);
    EXPECT_EQ(lane_.pass2_chunk, s.want);
    EXPECT_EQ(lines_.size(), s.logged ? 1u : 0u);
  }
  lane_.pass2_chunk = 2048;
  answer({0, 0});
  EXPECT_EQ(lane_.pass2_chunk, 3072u);
  answer({0, 0});
  EXPECT_EQ(lane_.pass2_chunk, 4608u);
  // Half as much again would be 6,912, so the chunk passed in caps it at 5,000.
  answer({0, 0}, 5000);
  EXPECT_EQ(lane_.pass2_chunk, 5000u);
}

TEST_F(GapFillTest, AnswerLines) {
  lane_.pass2_chunk = 128;
  std::vector<uint8_t> forty(40, 'x');
  answer(forty);
  answer(busy_reply());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "[pass2] gap@7 decode/precheck empty from a 40 B reply — shrinking pass2_chunk to 64");
  EXPECT_EQ(lines_[1], "[pass2] gap@7 peer busy (throttled) — keeping pass2_chunk=64");
}

TEST_F(GapFillTest, AnswerStoresMatchingBodiesAndAdvances) {
  hold(1, 9);
  // Both write paths must behave alike. The second round uses heights 20 and 21, because 10 and 11
  // are already held by then.
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "direct");
    if (sink) lane_.sink.emplace(256, false);
    lines_.clear();
    const uint8_t h = sink ? 20 : 10;
    std::vector<uint8_t> reply{h, uint8_t(h + 1), 0};
    EXPECT_EQ(answer(reply), 2u);
    // Checked straight after the call: with a sink too, the bodies must be in the store by the
    // time it returns.
    EXPECT_TRUE(store_->has_height(h));
    EXPECT_TRUE(store_->has_height(h + 1u));
    ASSERT_EQ(lines_.size(), 1u);
    // Only the start is compared, because the archive figure differs between the two rounds.
    EXPECT_EQ(lines_[0].rfind("[pass2] gap@7 stored=2 rejected=1 archive=", 0), 0u) << lines_[0];
  }
  EXPECT_EQ(store_->synced, 12u);  // 10, 11 continue the run; 20, 21 wait above 12
  EXPECT_EQ(store_->get_header_at_height(3)->hash(), chain_[2].hash());  // the forged 3 refused
}

TEST_F(GapFillTest, UnanchoredSkeletonStoresNothing) {
  // The new anchor is a true block of the chain, but the skeleton ends at 40 and not at 39. That
  // alone must stop both storing and asking.
  store_->set_fold_anchor(39, chain_[38].hash());
  EXPECT_EQ(answer({10, 11}), 0u);
  EXPECT_FALSE(store_->has_height(10));
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, true, t0_));
}

TEST_F(GapFillTest, Pass2RequestRules) {
  hold(1, 9);
  hold(11, 40);
  // A hole of one height asks it alone.
  auto r = plan_pass2_request(lane_, *store_, 1, true, t0_);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::tie(r->from, r->to, r->headers_only, r->codec), std::make_tuple(10u, 10u, true, uint8_t{5}));
  // One in flight at a time; after its answer (lost), the next no sooner than 500 ms
  // after the previous attempt.
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 1s));
  // A lost answer must clear the in-flight mark as well, or the lane would never ask again.
  take_pass2_answer(lane_, *store_, 10'000, 1, GapAnswer{10, std::nullopt}, log_);
  EXPECT_TRUE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 1s));
  take_pass2_answer(lane_, *store_, 10'000, 1, GapAnswer{10, std::nullopt}, log_);
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 1s + 499ms));
  EXPECT_TRUE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 1s + 500ms));
  // No peer: nothing sent, the stamp still moves on.
  lane_.pass2_in_flight = false;
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, false, t0_ + 3s));
  // The last request went out at 1.5 s, so only the attempt without a peer at 3 s can hold this
  // one back.
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 3s + 499ms));
  // Everything held: nothing to ask.
  hold(10, 10);
  EXPECT_FALSE(plan_pass2_request(lane_, *store_, 1, true, t0_ + 10s));
  // Switched off.
  sv_test::StoreDir dir;
  GapFillLane off;
  off.start(false, true, 2048, t0_, false);
  off.skeleton = &*skel_;
  auto fresh = dir.open();
  // This store is empty and correctly anchored, so there is plenty to ask for and only the switch
  // can prevent it.
  fresh.set_fold_anchor(40, chain_.back().hash());
  EXPECT_FALSE(plan_pass2_request(off, fresh, 1, true, t0_));
}

TEST_F(GapFillTest, CatchUpRequestWindow) {
  struct Case {
    uint64_t synced;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  };
  // With verified at 1,000, a lag of 2,500 asks nothing and 2,501 does. A lag of 19,000 is cut to
  // one chunk, ending at 11,000.
  for (const Case& c : std::vector<Case>{{4'000, std::pair{1'000, 4'000}},
                                         {20'000, std::pair{1'000, 11'000}},
                                         {3'500, std::nullopt},
                                         {3'501, std::pair{1'000, 3'501}}}) {
    GapFillLane lane;
    lane.start(true, true, 2048, t0_, false);
    // The two watermarks are set directly, with no blocks behind them; the expected windows follow
    // from these numbers and the chunk alone.
    store_->verified = 1'000;
    store_->synced = c.synced;
    auto r = plan_catchup_request(lane, *store_, 10'000, true, t0_);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.synced;
    if (r) {
      EXPECT_EQ(std::pair(r->from, r->to), *c.want);
      EXPECT_EQ(r->codec, 5);
    }
  }
  GapFillLane off;
  off.start(true, false, 2048, t0_, false);
  // The store still has the last case's lag of 2,501, which would fire if catch-up were on.
  EXPECT_FALSE(plan_catchup_request(off, *store_, 10'000, true, t0_));
}

TEST_F(GapFillTest, CatchUpAnswerRewritesHeaders) {
  EXPECT_EQ(take_catchup_answer(lane_, *store_, GapAnswer{1, std::vector<uint8_t>{1, 2, 3}}, log_), 3u);
  EXPECT_EQ(take_catchup_answer(lane_, *store_, GapAnswer{4, std::nullopt}, log_), 0u);
  EXPECT_EQ(take_catchup_answer(lane_, *store_, GapAnswer{4, std::vector<uint8_t>{'x', 'x'}}, log_), 0u);
  // Only the first answer is logged; the lost and the undecodable one return 0 silently.
  ASSERT_EQ(lines_.size(), 1u);
  // synced_to is the next missing height, 4 after storing 1 to 3, while verified_to stays at 1
  // because storing does not verify.
  EXPECT_EQ(lines_[0], "[vcatch] gap@1 got=3 stored=3 verified_to=1 synced_to=4");
}

TEST_F(GapFillTest, RecentOnlyModeTakesNoAnswers) {
  DriverContext ctx;
  ctx.store = &*store_;
  ctx.flags = std::make_shared<SessionFlags>();
  ctx.config.chunk = 10'000;
  ctx.config.sync_base = 1;
  ctx.log = log_;
  ctx.gap_fill.start(true, true, 2048, t0_, false);
  ctx.gap_fill.skeleton = &*skel_;
  ctx.gap_fill.decode = lane_.decode;
  // Answers go straight into the reply queues, without a request before them.
  ctx.gap_fill.pass2_replies->push(GapAnswer{10, std::vector<uint8_t>{10, 11}});
  ctx.gap_fill.vcatch_replies->push(GapAnswer{1, std::vector<uint8_t>{1, 2}});
  ctx.flags->recent_only = true;
  fill_skeleton_gaps(ctx, {}, t0_);
  catch_up_verification(ctx, {}, t0_);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(store_->has_height(10));
  EXPECT_FALSE(store_->has_height(1));
  // Left queued, taken once the mode ends (no peer: nothing is asked).
  ctx.flags->recent_only = false;
  fill_skeleton_gaps(ctx, {}, t0_);
  catch_up_verification(ctx, {}, t0_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("[pass2] gap@10 stored=2 rejected=0 ", 0), 0u) << lines_[0];
  // Heights 10 and 11 are stored by now but lie above a hole, so synced_to is 3.
  EXPECT_EQ(lines_[1], "[vcatch] gap@1 got=2 stored=2 verified_to=1 synced_to=3");
  // Without a peer no new request was planned, so neither lane may be left marked as waiting.
  EXPECT_FALSE(ctx.gap_fill.pass2_in_flight);
  EXPECT_FALSE(ctx.gap_fill.vcatch_in_flight);
}

}  // namespace
