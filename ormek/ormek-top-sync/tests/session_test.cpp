// The session handle and the driver over a scripted swarm: start-up failures and texts,
// the deferred store, heartbeats, chunk requests once the live tip is known, and the stop.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ormek_top_sync/block_sync/driver_config.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "support.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;

// What the scripted swarm saw; shared with the test, which waits on it.
struct SwarmRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> start_error;
  std::vector<std::string> peers = {"peer-a", "peer-b"};
  std::vector<std::pair<std::string, std::string>> published;  // topic, text
  std::vector<std::pair<std::string, std::string>> requests;   // peer, text
  bool stopped = false;
  bool destroyed = false;
  std::vector<std::string> log;

  template <class Pred>
  bool wait(Pred p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, p);
  }
  void note(const std::function<void()>& f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

class FakeSwarm final : public SyncSwarm {
 public:
  explicit FakeSwarm(std::shared_ptr<SwarmRecord> r) : r_(std::move(r)) {}
  ~FakeSwarm() override {
    r_->note([&] { r_->destroyed = true; });
  }
  std::optional<std::string> start(boost::asio::io_context&) override {
    std::lock_guard lock(r_->mu);
    return r_->start_error;
  }
  void stop() override {
    r_->note([&] { r_->stopped = true; });
  }
  std::vector<std::string> connected_peers() override {
    std::lock_guard lock(r_->mu);
    return r_->peers;
  }
  SwarmSummary summary() override { return SwarmSummary{"node-x", 2, true}; }
  void publish(const std::string& topic, std::vector<uint8_t> data) override {
    r_->note([&] { r_->published.emplace_back(topic, std::string(data.begin(), data.end())); });
  }
  void request(const std::string& peer, std::vector<uint8_t> data, std::chrono::milliseconds,
               std::function<void(RequestOutcome)> done) override {
    r_->note([&] { r_->requests.emplace_back(peer, std::string(data.begin(), data.end())); });
    done(TimedOut{});
  }

 private:
  std::shared_ptr<SwarmRecord> r_;
};

SessionSeams fake_seams(const std::shared_ptr<SwarmRecord>& rec, std::optional<uint64_t> live_tip,
                        bool swarm_builds = true) {
  SessionSeams s;
  s.workers = 2;
  s.driver.make_swarm = [rec, swarm_builds](std::string& error) -> std::unique_ptr<SyncSwarm> {
    if (!swarm_builds) {
      error = "identity unreadable";
      return nullptr;
    }
    return std::make_unique<FakeSwarm>(rec);
  };
  s.driver.live_tip = [live_tip] { return live_tip; };
  s.driver.read_tip_cache = [] { return std::optional<uint64_t>(); };
  s.driver.log = [rec](std::string l) { rec->note([&] { rec->log.push_back(l); }); };
  return s;
}

bool has_line(SwarmRecord& r, const std::string& line) {
  return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

TEST(SyncSession, SwarmThatCannotStartEndsTheDriver) {
  for (bool builds : {true, false}) {
    auto rec = std::make_shared<SwarmRecord>();
    rec->start_error = "listen failed";
    std::promise<OpenedStore> never;
    auto h = P2PBlockSync::launch_src(StoreSource(never.get_future()), false, fake_seams(rec, 5, builds));
    const std::string want = builds ? "[p2p-sync] start failed: listen failed" : "[p2p-sync] start failed: identity unreadable";
    EXPECT_TRUE(rec->wait([&] { return has_line(*rec, want); }));
    auto s = h.poll_state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->engine_active);
  }
}

TEST(SyncSession, DeferredStoreThatNeverComesDisablesTheEngine) {
  auto rec = std::make_shared<SwarmRecord>();
  std::optional<std::promise<OpenedStore>> opener(std::in_place);
  auto h = P2PBlockSync::launch_src(StoreSource(opener->get_future()), false, fake_seams(rec, std::nullopt));
  ASSERT_TRUE(rec->wait([&] { return has_line(*rec, "[p2p-sync] started on ormek-g3 mesh (port 9501)"); }));
  opener.reset();  // the opener gives up: the promise breaks
  ASSERT_TRUE(rec->wait([&] {
    return has_line(*rec, "[sync] ✗ store opener failed/disconnected — sync engine cannot start");
  }));
  EXPECT_TRUE(rec->wait([&] { return rec->destroyed; }));
  auto s = h.poll_state();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->engine_active);
  EXPECT_EQ(s->status_text, "✗ block store unavailable — sync disabled (see ~/.ormek-top.log)");
}

TEST(SyncSession, DeferredStoreRequestsHeartbeatsAndStop) {
  sv_test::StoreDir dir;
  auto rec = std::make_shared<SwarmRecord>();
  std::promise<OpenedStore> opener;
  {
    auto h = P2PBlockSync::launch_src(StoreSource(opener.get_future()), false, fake_seams(rec, 50'000));
    ASSERT_TRUE(rec->wait([&] { return has_line(*rec, "[p2p-sync] started on ormek-g3 mesh (port 9501)"); }));
    opener.set_value(OpenedStore{dir.open(), "store notice", {}, {}});
    ASSERT_TRUE(rec->wait([&] {
      return has_line(*rec, "[sync] store opened (deferred) best=0 synced=0 — engine proceeding");
    }));
    // The live tip arrives, then chunk requests go out as compact JSON (crawl requests
    // go out before it). The first bookkeeping pass has already raised the tip to the
    // synced watermark when the first reading comes in.
    const std::string frontier_req = R"({"from":1,"to":10001,"headers_only":true,"codec":5})";
    ASSERT_TRUE(rec->wait([&] {
      return has_line(*rec, "[tipfetch] got 50000 (peer_best 1 -> 50000)") &&
             std::any_of(rec->requests.begin(), rec->requests.end(),
                         [&](const auto& r) { return r.second.find("\"to\":10001,") != std::string::npos; });
    }));
    ASSERT_TRUE(rec->wait([&] { return !rec->published.empty(); }));
    {
      std::lock_guard lock(rec->mu);
      EXPECT_EQ(rec->published[0].first, "/ormek/g3/peer-heights");
      EXPECT_NE(rec->published[0].second.find("\"height\":0"), std::string::npos) << rec->published[0].second;
      bool frontier = false;
      for (const auto& [peer, text] : rec->requests) {
        EXPECT_TRUE(peer == "peer-a" || peer == "peer-b") << peer;
        frontier |= text == frontier_req;
      }
      EXPECT_TRUE(frontier);
    }
    std::optional<P2PSyncState> s;
    while (!(s = h.poll_state())) std::this_thread::yield();  // try-once: the driver may hold it
    EXPECT_TRUE(s->engine_active);
    // The opener's notice lasts until the first bookkeeping pass replaces it: peers are
    // connected and the frontier is young, so the status text is empty.
    EXPECT_EQ(s->status_text, "");
    EXPECT_EQ(s->network_tip, 50'000u);
    EXPECT_FALSE(rec->stopped);
    EXPECT_GE(running_session_threads(), 1u);  // the worker (these seams start no oracle)
  }
  // Dropping the handle stops the driver, which stops its swarm; then the worker thread
  // ends, which a program waits for before it exits.
  EXPECT_TRUE(rec->wait([&] { return rec->stopped && rec->destroyed; }));
  (void)wait_for_session_threads(30s);
  EXPECT_EQ(running_session_threads(), 0u);
}

TEST(SyncSession, HandleOperationsNeverWait) {
  auto rec = std::make_shared<SwarmRecord>();
  rec->start_error = "off";
  std::promise<OpenedStore> never;
  auto h = P2PBlockSync::launch_src(StoreSource(never.get_future()), false, fake_seams(rec, std::nullopt));
  ASSERT_TRUE(rec->wait([&] { return !rec->log.empty(); }));
  h.set_known_tip(9);
  h.set_known_tip(0);
  h.set_known_tip(5);
  EXPECT_EQ(h.poll_state()->network_tip, 9u);
  EXPECT_FALSE(h.is_recent_only());
  h.set_light_monitor();
  EXPECT_TRUE(h.is_recent_only());
  EXPECT_TRUE(h.drain_new_blocks().empty());
}

TEST(SyncSession, RecentOnlyFromSnapSetting) {
  auto rec = std::make_shared<SwarmRecord>();
  rec->start_error = "off";
  auto seams = fake_seams(rec, std::nullopt);
  seams.snap_set = true;
  std::promise<OpenedStore> never;
  auto h = P2PBlockSync::launch_src(StoreSource(never.get_future()), false, seams);
  EXPECT_TRUE(h.is_recent_only());
  ASSERT_TRUE(rec->wait([&] { return !rec->log.empty(); }));
}

}  // namespace

namespace {

TEST(SyncSession, DurableRangesAreRestoredAtStartUp) {
  for (bool with_range : {false, true}) {
    sv_test::StoreDir dir;
    auto store = dir.open();
    store.set_base(1);  // as the driver's start-up does; candidates start at verified
    const uint64_t start = store.verified + 10'000;
    if (with_range) {
      ormek_sync::SyncStore ranges(10'000, store.db);
      ranges.mark_fetched_n(start, 10'000, 10'000);
      ranges.persist_range(start);
    }
    auto rec = std::make_shared<SwarmRecord>();
    {
      auto h = P2PBlockSync::launch_src(StoreSource(std::move(store)), false, fake_seams(rec, std::nullopt));
      // The heartbeat of the first pass comes after start-up.
      ASSERT_TRUE(rec->wait([&] { return !rec->published.empty(); }));
    }
    ASSERT_TRUE(rec->wait([&] { return rec->destroyed; }));
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(has_line(*rec, "[SYNC] durable resume: 1 fetched range(s) restored — not re-downloading"), with_range);
    for (const auto& l : rec->log) EXPECT_FALSE(l.starts_with("[SYNC] durable resume") && !with_range) << l;
  }
}

}  // namespace

namespace {

// The lanes in the driver's pass: a store whose height-1 block is not its recorded genesis
// is wiped (its index moves aside with the old genesis, the old chain's skeleton is removed);
// the anchor of ORMEK_SNAPSHOT_ANCHOR fast-forwards a store synced past the sync base.
TEST(SyncSession, LanesRunInThePass) {
  const auto chain = sv_test::good_chain(0, 20);
  sv_test::EnvGuard anchor("ORMEK_SNAPSHOT_ANCHOR", "12:" + ormek_block_store::block_hash_text(chain[12]));
  const std::string wiped =
      "[sync] LANE-S: genesis CHANGED (checked at height 1, local base was 1) → wiped stale watermarks, "
      "self-healing to the fresh chain";
  const std::string forwarded = "[sync] LANE-B fast-forward: trusted h=12 bulk_below=1 verified_to=21 frontier_checked=20";
  for (bool other_genesis : {true, false}) {
    sv_test::StoreDir dir, home;
    sv_test::EnvGuard tip_home("ORMEK_TOP_HOME", home.path().string());
    // The skeleton beside the default store path: this test's, not the user's.
    sv_test::EnvGuard db("ORMEK_TOP_DB", (home.path() / "blocks.db").string());
    auto store = dir.open();
    sv_test::put_trusted(store, chain);
    if (other_genesis) store.genesis = std::string(64, 'e');
    const std::filesystem::path skeleton = skeleton_path(ormek_top_sync::store_lifecycle::ormek_top_db_path());
    std::filesystem::create_directories(skeleton.parent_path());
    { std::ofstream made(skeleton); }
    auto rec = std::make_shared<SwarmRecord>();
    {
      auto h = P2PBlockSync::launch_src(StoreSource(std::move(store)), false, fake_seams(rec, std::nullopt));
      EXPECT_TRUE(rec->wait([&] { return has_line(*rec, other_genesis ? wiped : forwarded); }));
    }
    ASSERT_TRUE(rec->wait([&] { return rec->destroyed; }));
    std::lock_guard lock(rec->mu);
    EXPECT_FALSE(has_line(*rec, other_genesis ? forwarded : wiped));
    EXPECT_EQ(std::filesystem::exists(skeleton), !other_genesis);
  }
}

}  // namespace
