// The sync queue: in-flight ranges by (from, to), the capped done list with totals that
// keep counting, clock handling, the bare JSON answer and its route.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "ormek_api/app_state.hpp"
#include "ormek_api/sync_queue.hpp"
#include "support.hpp"

namespace ormek_api::sync_queue {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A clock the test moves by hand (milliseconds since 1970, negative before it).
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000);
  Clock clock() const {
    auto m = ms;
    return [m] { return system_clock::time_point(milliseconds(m->load())); };
  }
};

TEST(SyncQueue, EmptyBeforeAnyRange) {
  FakeClock c;
  SyncQueue q(c.clock());
  EXPECT_EQ(snapshot_json(q.snapshot()),
            R"({"in_flight":[],"done":[],"chunk":0,"received_blocks":0,"failed_ranges":0,"now_ms":1000})");
}

TEST(SyncQueue, AnswerMembersInOrder) {
  FakeClock c;
  SyncQueue q(c.clock());
  q.started(0, 512, "12D3KooWa", 512);
  q.busy(0, 512);
  *c.ms = 1'250;
  q.started(512, 1024, "12D3KooWb", 512);
  *c.ms = 1'900;
  q.finished(512, 1024, 512);
  *c.ms = 2'000;
  EXPECT_EQ(snapshot_json(q.snapshot()),
            R"({"in_flight":[{"from":0,"to":512,"peer":"12D3KooWa","since_ms":1000,"busy":1}],)"
            R"("done":[{"from":512,"to":1024,"peer":"12D3KooWb","ms":650,"blocks":512,"ok":true,"at_ms":1900}],)"
            R"("chunk":512,"received_blocks":512,"failed_ranges":0,"now_ms":2000})");
}

// Calls that must change nothing, each on a queue holding one in-flight range (1,2)
// with one busy reply and one finished range (3,4).
TEST(SyncQueue, CallsThatChangeNothing) {
  struct Case {
    const char* name;
    void (*call)(SyncQueue&);
  };
  const Case cases[] = {
      {"finished, never started", [](SyncQueue& q) { q.finished(9, 10, 5); }},
      {"finished twice", [](SyncQueue& q) { q.finished(3, 4, 7); }},
      {"finished twice with 0", [](SyncQueue& q) { q.finished(3, 4, 0); }},
      {"busy, unknown range", [](SyncQueue& q) { q.busy(9, 10); }},
      {"busy, finished range", [](SyncQueue& q) { q.busy(3, 4); }},
      {"busy, same from other to", [](SyncQueue& q) { q.busy(1, 3); }},
  };
  for (const Case& k : cases) {
    FakeClock c;
    SyncQueue q(c.clock());
    q.started(1, 2, "p", 256);
    q.busy(1, 2);
    q.started(3, 4, "p", 256);
    q.finished(3, 4, 2);
    std::string before = snapshot_json(q.snapshot());
    k.call(q);
    EXPECT_EQ(snapshot_json(q.snapshot()), before) << k.name;
  }
}

TEST(SyncQueue, StartedTwiceReplacesPeerTimeAndBusy) {
  FakeClock c;
  SyncQueue q(c.clock());
  q.started(100, 356, "first", 256);
  q.busy(100, 356);
  q.busy(100, 356);
  *c.ms = 5'000;
  q.started(100, 356, "second", 300);
  Snapshot s = q.snapshot();
  ASSERT_EQ(s.in_flight.size(), 1u);
  EXPECT_EQ(s.in_flight[0].peer, "second");
  EXPECT_EQ(s.in_flight[0].since_ms, 5'000u);
  EXPECT_EQ(s.in_flight[0].busy, 0u);
  EXPECT_EQ(s.chunk, 300u);
}

TEST(SyncQueue, InFlightInKeyOrderFromThenTo) {
  FakeClock c;
  SyncQueue q(c.clock());
  q.started(500, 900, "a", 256);
  q.started(100, 700, "b", 256);
  q.started(100, 356, "c", 256);
  q.started(20, 1000, "d", 256);
  Snapshot s = q.snapshot();
  std::vector<std::pair<uint64_t, uint64_t>> keys;
  for (auto& r : s.in_flight) keys.emplace_back(r.from, r.to);
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint64_t>>{{20, 1000}, {100, 356}, {100, 700}, {500, 900}}));
}

TEST(SyncQueue, FailedRangeCountsAndKeepsReceived) {
  FakeClock c;
  SyncQueue q(c.clock());
  q.started(0, 256, "p", 256);
  q.finished(0, 256, 256);
  q.started(256, 512, "p", 256);
  q.finished(256, 512, 0);
  Snapshot s = q.snapshot();
  EXPECT_EQ(s.received_blocks, 256u);
  EXPECT_EQ(s.failed_ranges, 1u);
  ASSERT_EQ(s.done.size(), 2u);
  EXPECT_FALSE(s.done[0].ok);  // newest first
  EXPECT_EQ(s.done[0].from, 256u);
  EXPECT_TRUE(s.done[1].ok);
}

TEST(SyncQueue, DoneListCappedTotalsStillCount) {
  FakeClock c;
  SyncQueue q(c.clock());
  for (uint64_t i = 0; i < 257; ++i) {
    q.started(i * 10, i * 10 + 10, "p", 256);
    q.finished(i * 10, i * 10 + 10, i == 0 ? 0 : 3);  // the first range fails
  }
  Snapshot s = q.snapshot();
  ASSERT_EQ(s.done.size(), DONE_CAP);
  EXPECT_EQ(s.done.front().from, 2560u);  // the 257th, newest first
  EXPECT_EQ(s.done.back().from, 10u);     // the oldest (from 0) left the list
  EXPECT_EQ(s.failed_ranges, 1u);         // ... but still counts
  EXPECT_EQ(s.received_blocks, 256u * 3);
}

TEST(SyncQueue, ClockBefore1970AndGoingBack) {
  FakeClock c;
  *c.ms = -5'000;  // before 1970
  SyncQueue q(c.clock());
  q.started(1, 2, "p", 256);
  Snapshot s = q.snapshot();
  EXPECT_EQ(s.in_flight.at(0).since_ms, 0u);
  EXPECT_EQ(s.now_ms, 0u);

  *c.ms = 9'000;
  q.started(3, 4, "p", 256);
  *c.ms = 4'000;  // the wall clock went back
  q.finished(3, 4, 1);
  s = q.snapshot();
  EXPECT_EQ(s.done.at(0).ms, 0u);
  EXPECT_EQ(s.done.at(0).at_ms, 4'000u);
}

TEST(SyncQueue, ConcurrentRangeTasksAndReaders) {
  SyncQueue q;
  std::vector<std::thread> tasks;
  for (uint64_t t = 0; t < 4; ++t)
    tasks.emplace_back([&q, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        uint64_t from = (t * 1000 + i) * 256;
        q.started(from, from + 256, "peer", 256);
        q.busy(from, from + 256);
        q.finished(from, from + 256, i % 2);
        (void)q.snapshot();
      }
    });
  for (auto& t : tasks) t.join();
  Snapshot s = q.snapshot();
  EXPECT_TRUE(s.in_flight.empty());
  EXPECT_EQ(s.done.size(), DONE_CAP);
  EXPECT_EQ(s.received_blocks, 400u);
  EXPECT_EQ(s.failed_ranges, 400u);
}

TEST(SyncQueueHttp, RouteAnswersTheProcessQueueBare) {
  // Ranges of this test only: the process-wide queue is shared with nothing else here,
  // and each repetition of the test takes a range of its own.
  static uint64_t repetition = 0;
  const uint64_t from = 7'000'000 + 1'000 * repetition++, to = from + 256;
  started(from, to, "12D3KooWhttp", 256);
  busy(from, to);
  AppState state = AppState::with_defaults(nullptr);
  test::TestServer server{state};
  auto r = test::http(server.port(), "GET", "/v1/sync/queue");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.has_header("application/json")) << r.head;
  EXPECT_EQ(r.body.rfind(R"({"in_flight":[)", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(fmt::format(R"({{"from":{},"to":{},"peer":"12D3KooWhttp","since_ms":)", from, to)), std::string::npos);
  EXPECT_NE(r.body.find(R"(,"busy":1})"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"data\""), std::string::npos) << "no envelope";
  finished(from, to, 256);
  r = test::http(server.port(), "GET", "/v1/sync/queue");
  EXPECT_NE(r.body.find(R"("blocks":256,"ok":true,"at_ms":)"), std::string::npos) << r.body;
  // Registered under /v1 only.
  EXPECT_EQ(test::http(server.port(), "GET", "/api/v1/sync/queue").status, 404u);
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/sync/queue").status, 405u);
}

}  // namespace
}  // namespace ormek_api::sync_queue
