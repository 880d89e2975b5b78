// GET /v1/mining/hashrate/history and its /api/v1 alias over a real server, and the
// sampler's tick with an injected clock.
#include <boost/asio/io_context.hpp>

#include <string>

#include "mining_history_support.hpp"
#include "support.hpp"

namespace ormek_api::mining_history {
namespace {

using test::kDay0;
using test::ScratchDir;

// {"ok":true,"data":<data>,"ts":<ms>} with ts near the wall clock.
void expect_envelope(const std::string& body, const std::string& data) {
  const std::string head = R"({"ok":true,"data":)" + data + R"(,"ts":)";
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  ASSERT_EQ(body.back(), '}') << body;
  // What is left between the prefix and the closing brace must be the ts digits. The two checks
  // above keep this length from going below zero: a body equal to head would end in a colon and
  // has been refused.
  const std::string digits = body.substr(head.size(), body.size() - head.size() - 1);
  ASSERT_FALSE(digits.empty());
  // Checked before the conversion, because std::stoull accepts a leading sign or space, stops
  // quietly at trailing text and throws when it finds no digits.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << body;
  const uint64_t ts = std::stoull(digits);
  EXPECT_LE(ts, now_ms());
  EXPECT_GT(ts + 60'000, now_ms());
}

class HistoryEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MiningHistoryStore::open(dir_.path);
    ASSERT_TRUE(s.ok());
    store_ = std::shared_ptr<MiningHistoryStore>(std::move(*s));
    const uint64_t now = now_;
    // The first sample starts a compaction pass that finds nothing old; the second comes 60 s
    // later, under the 300 s gate, and starts none. Both stay raw for the 24h answers.
    ASSERT_TRUE(store_->record_sample(now - 120, 1.5, 2).ok());
    ASSERT_TRUE(store_->record_sample(now - 60, 2.0, 3).ok());
    // One hourly bucket 3 days old (inside 7d and 30d), one 20 days old (30d only).
    ASSERT_TRUE(store_->merge_into_bucket(kTierHourly, (now - 3 * 86'400) / 3'600 * 3'600, {10, 6, 5, 3, 2}).ok());
    // Dividing and multiplying brings the time down to a whole hour, where hourly buckets begin.
    // That moves it by at most 3,599 s, so the bucket stays well inside 30 days.
    ASSERT_TRUE(store_->merge_into_bucket(kTierHourly, (now - 20 * 86'400) / 3'600 * 3'600, {4, 4, 1, 1, 1}).ok());
    state_ = AppState::with_defaults(nullptr);
    // The store has to be in the state before a server is built from it, since the history route
    // is mounted only when one is present.
    state_.mining_history = store_;
  }
  // One reading of the clock for the rows and the answers expected of them: a second
  // boundary between two readings would move every expected timestamp.
  const uint64_t now_ = system_unix_secs();
  // Declared before the store and the state, so it is destroyed after both and the directory
  // outlives the open database.
  ScratchDir dir_;
  std::shared_ptr<MiningHistoryStore> store_;
  AppState state_;
};

TEST_F(HistoryEndpoint, WindowsFromTheQuery) {
  ormek_api::test::TestServer server(state_);
  const uint64_t now = now_;
  const std::string raw = R"({"history":[{"timestamp":)" + std::to_string(now - 120) +
                          R"(,"hashrate":1.5,"miners":2},{"timestamp":)" + std::to_string(now - 60) +
                          R"(,"hashrate":2.0,"miners":3}]})";
  // The bucket {10, 6, 5, 3, 2} is answered as averages: 10 / 2 is 5.0, and 5 / 2 is 2.5, rounded
  // to 3 miners.
  const std::string week = R"({"history":[{"timestamp":)" + std::to_string((now - 3 * 86'400) / 3'600 * 3'600) +
                           R"(,"hashrate":5.0,"miners":3}]})";
  const std::string month = R"({"history":[{"timestamp":)" + std::to_string((now - 20 * 86'400) / 3'600 * 3'600) +
                            R"(,"hashrate":4.0,"miners":1},{"timestamp":)" +
                            std::to_string((now - 3 * 86'400) / 3'600 * 3'600) + R"(,"hashrate":5.0,"miners":3}]})";
  const std::string empty = R"({"history":[]})";
  struct Case {
    const char* query;
    const std::string& data;
  } cases[] = {
      {"", raw},           {"?range=24h", raw},   {"?range=7d", week},        {"?range=30d", month},
      {"?range=30D", raw}, {"?range=", raw},      {"?range=1y", empty},       {"?range=all", empty},
      {"?range=bogus", raw}, {"?x=1&range=7d&y", week}, {"?range=%37d", week}, {"?rang=7d", raw},
  };
  // Unknown values and a missing or misspelt name fall back to the 24h window, names other than
  // range are ignored, and %37 decodes to 7. The 1y and all windows read the daily tier, which
  // holds nothing here, hence their empty lists.
  for (const auto& c : cases) {
    for (const char* prefix : {"/v1", "/api/v1"}) {
      auto r = ormek_api::test::http(server.port(), "GET", std::string(prefix) + "/mining/hashrate/history" + c.query);
      EXPECT_EQ(r.status, 200u) << prefix << c.query;
      EXPECT_TRUE(r.has_header("application/json")) << r.head;
      expect_envelope(r.body, c.data);
    }
  }
}

TEST_F(HistoryEndpoint, RefusedQueryAnswers400) {
  ormek_api::test::TestServer server(state_);
  for (const char* prefix : {"/v1", "/api/v1"}) {
    auto r = ormek_api::test::http(server.port(), "GET", std::string(prefix) + "/mining/hashrate/history?range=7d&range=all");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `range`");
    EXPECT_TRUE(r.has_header("text/plain; charset=utf-8")) << r.head;
  }
}

TEST(HistoryEndpointMount, WithoutAStoreTheRouteIsNotMounted) {
  auto state = AppState::with_defaults(nullptr);
  auto router = build_router(state);
  EXPECT_EQ(router.match("GET", "/v1/mining/hashrate/history").kind, vesk_http::RouteMatch::Kind::not_found);
  ScratchDir d;
  state.mining_history = std::shared_ptr<MiningHistoryStore>(std::move(*MiningHistoryStore::open(d.path)));
  auto mounted = build_router(state);
  EXPECT_EQ(mounted.match("GET", "/v1/mining/hashrate/history").kind, vesk_http::RouteMatch::Kind::found);
  EXPECT_EQ(mounted.match("GET", "/api/v1/mining/hashrate/history").kind, vesk_http::RouteMatch::Kind::found);
  EXPECT_EQ(mounted.match("POST", "/v1/mining/hashrate/history").kind,
            vesk_http::RouteMatch::Kind::method_not_allowed);
}

TEST(HistoryEndpointMount, AllOnAYoungStoreIsEmpty) {
  ScratchDir d;
  auto s = std::move(*MiningHistoryStore::open(d.path));
  ASSERT_TRUE(s->record_sample(kDay0, 1.0, 1).ok());
  vesk_http::Request req;
  req.method = "GET";
  req.query = "range=all";
  // Called without a server, so the clock can be set 59 days ahead. The sample is still raw and
  // the all window reads the daily tier; even an hourly bucket of that age would not have gone
  // daily before 60 days.
  auto r = hashrate_history(*s, req, [] { return kDay0 + 59 * 86'400; });
  EXPECT_EQ(r.status, 200);
  expect_envelope(r.body, R"({"history":[]})");
}

// ---- the sampler

struct FakeBridge {
  uint64_t asked_ms = 0;
  MiningSample next{1e6, 4};
  int calls = 0;
};

TEST(HistorySampler, OneTickRecordsTheBridgeFigures) {
  ScratchDir d;
  auto s = std::move(*MiningHistoryStore::open(d.path));
  FakeBridge bridge;
  SampleSource source = [&](uint64_t ms) {
    bridge.asked_ms = ms;
    ++bridge.calls;
    return bridge.next;
  };
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(sample_once(source, *s, [] { return kDay0 + 42; }, err), kDay0 + 42);
  EXPECT_EQ(bridge.asked_ms, (kDay0 + 42) * 1000);
  auto points = s->query_range(HistoryRange::H24, kDay0 + 42);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].timestamp, kDay0 + 42);
  EXPECT_EQ(points[0].hashrate, 1e6);
  EXPECT_EQ(points[0].miners, 4u);
  EXPECT_EQ(s->last_compaction_secs(), kDay0 + 42);  // the first sample starts a pass

  // A failed pass is reported and the sampler carries on.
  ScratchDir d2;
  auto failing = std::move(*MiningHistoryStore::open(d2.path));
  ASSERT_TRUE(failing->record_sample(kDay0, 1.0, 1).ok());
  failing->set_batch_writer([](const auto&) -> vesk_db::DbResult<void> { return vesk_core::Err(std::string("disk full")); });
  ASSERT_TRUE(failing->compact_raw_to_hourly(kDay0).ok());  // nothing old yet: no batch
  // The first row is now 173,101 s old, past the 172,800 s limit, and more than 300 s have gone by
  // since the last pass, so this tick starts one and its batch fails.
  sample_once(source, *failing, [] { return kDay0 + 172'801 + 300; }, err);
  std::rewind(err);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, err));
  EXPECT_STREQ(line, "\u26a0 mining history sample failed: disk full\n");
  // A source that throws costs that one sample.
  SampleSource throwing = [](uint64_t) -> MiningSample { throw std::runtime_error("bridge gone"); };
  // Back to the end so the next message follows the first; C also demands a reposition between
  // reading and writing one stream.
  std::fseek(err, 0, SEEK_END);
  sample_once(throwing, *failing, [] { return kDay0 + 172'801 + 360; }, err);
  std::rewind(err);
  ASSERT_TRUE(std::fgets(line, sizeof line, err));
  ASSERT_TRUE(std::fgets(line, sizeof line, err));
  EXPECT_STREQ(line, "\u26a0 mining history sample failed: bridge gone\n");
  std::fclose(err);
  // Two rows: the one the failed batch left in place and the sample of that tick. The throwing
  // source added none.
  EXPECT_EQ(failing->query_range(HistoryRange::H24, 0).size(), 2u);  // the sample itself is stored
}

TEST(HistorySampler, TicksAtOnceThenEveryPeriodUntilStopped) {
  ScratchDir d;
  auto store = std::shared_ptr<MiningHistoryStore>(std::move(*MiningHistoryStore::open(d.path)));
  boost::asio::io_context io;
  uint64_t clock = kDay0;
  int ticks = 0;
  // Optional because the source has to stop a sampler whose handle exists only after spawn_sampler
  // returns. By the third tick it has been set.
  std::optional<SamplerHandle> handle;
  SampleSource source = [&](uint64_t) {
    if (++ticks == 3) handle->stop();
    return MiningSample{double(ticks), uint32_t(ticks)};
  };
  // Each reading moves the clock on by a minute, so the stored times also show that a tick reads
  // it once: kDay0 + 60, + 120, + 180.
  handle = spawn_sampler(io, source, store, std::chrono::milliseconds(1), [&] { return clock += 60; }, stderr);
  io.run();  // returns once the stopped sampler has no work left
  EXPECT_EQ(ticks, 3);
  // A closed store ends the task at its next tick, without sampling.
  io.restart();
  handle = spawn_sampler(io, source, store, std::chrono::milliseconds(1), [&] { return clock += 60; }, stderr);
  store->close();
  io.run();
  EXPECT_EQ(ticks, 3);
  // Reads are still answered after the close. The stop during the third tick did not lose that
  // tick's sample.
  auto points = store->query_range(HistoryRange::H24, clock);
  ASSERT_EQ(points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(points[size_t(i)].timestamp, kDay0 + 60 * uint64_t(i + 1));
    EXPECT_EQ(points[size_t(i)].miners, uint32_t(i + 1));
  }
}

}  // namespace
}  // namespace ormek_api::mining_history
