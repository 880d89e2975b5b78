// The whole driver against a scripted peer that serves a chain: the real answer side,
// commit and bookkeeping fill the store to the peer's tip; headers the producer gate
// refuses are never stored.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "vesk_core/thread_name.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;

std::optional<uint64_t> field(std::string_view text, std::string_view name) {
  const auto key = "\"" + std::string(name) + "\":";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  const char* b = text.data() + at + key.size();
  if (std::from_chars(b, text.data() + text.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

// Requests any ServingSwarm has been asked (the tests run one at a time).
std::atomic<uint64_t> requests_seen{0};

// One connected peer answering each backfill request with the chain's headers in its
// range, as a zstd v1 page (a legacy page carries no producer: the gate refuses it).
// With a spacing, it answers as a serving node throttles a peer's page requests: one that
// comes sooner than the spacing after the last one it answered gets the busy reply.
class ServingSwarm final : public SyncSwarm {
 public:
  ServingSwarm(std::shared_ptr<const std::vector<ormek_header::OrmekBlockHeaderV0>> chain,
               std::shared_ptr<std::atomic<bool>> gone,
               std::optional<std::chrono::milliseconds> spacing = std::nullopt)
      : chain_(std::move(chain)), gone_(std::move(gone)), spacing_(spacing) {}
  ~ServingSwarm() override { gone_->store(true); }
  std::optional<std::string> start(boost::asio::io_context&) override { return std::nullopt; }
  void stop() override {}
  std::vector<std::string> connected_peers() override { return {"peer-serving"}; }
  SwarmSummary summary() override { return SwarmSummary{"node-s", 1, true}; }
  void publish(const std::string&, std::vector<uint8_t>) override {}
  void request(const std::string&, std::vector<uint8_t> data, std::chrono::milliseconds,
               std::function<void(RequestOutcome)> done) override {
    requests_seen.fetch_add(1);
    if (spacing_) {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (last_answered_ && now - *last_answered_ < *spacing_) {
        static constexpr uint8_t kBusy[8] = {'O', 'R', 'M', 'E', 'K', 'B', '1', 0};
        done(std::vector<uint8_t>(std::begin(kBusy), std::end(kBusy)));
        return;
      }
      last_answered_ = now;
    }
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto from = field(text, "from"), to = field(text, "to");
    std::vector<ormek_header::OrmekBlockHeaderV0> page;
    if (from && to)
      for (const auto& h : *chain_)
        if (h.height >= *from && h.height < *to) page.push_back(h);
    done(sv_test::tagged('V', sv_test::zstd_of(ormek_header::encode_v1_header_page(page))));
  }

 private:
  std::shared_ptr<const std::vector<ormek_header::OrmekBlockHeaderV0>> chain_;
  std::shared_ptr<std::atomic<bool>> gone_;
  std::optional<std::chrono::milliseconds> spacing_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_answered_;
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // Set when the driver has ended: its swarm goes after its store.
  std::shared_ptr<std::atomic<bool>> swarm_gone = std::make_shared<std::atomic<bool>>(false);
};

SessionSeams serving_seams(std::shared_ptr<const std::vector<ormek_header::OrmekBlockHeaderV0>> chain, uint64_t tip,
                           std::shared_ptr<Lines> lines,
                           std::optional<std::chrono::milliseconds> spacing = std::nullopt) {
  SessionSeams s;
  s.workers = 2;
  s.driver.make_swarm = [chain, gone = lines->swarm_gone, spacing](std::string&) -> std::unique_ptr<SyncSwarm> {
    return std::make_unique<ServingSwarm>(chain, gone, spacing);
  };
  s.driver.live_tip = [tip] { return std::optional<uint64_t>(tip); };
  s.driver.read_tip_cache = [] { return std::optional<uint64_t>(); };
  s.driver.producer_gate = [](const ormek_block_store::BlockStore&, const LogFn&) {
    return std::optional<ormek_pipeline::chain::ProducerGate>(sv_test::test_gate());
  };
  s.driver.log = [lines](std::string l) {
    std::lock_guard lock(lines->mu);
    lines->lines.push_back(std::move(l));
  };
  return s;
}

// Waits for the driver to end after its handle went (its store closed).
bool driver_ended(const Lines& lines) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!lines.swarm_gone->load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Polls the session's record until `done` holds or 30 s pass.
template <class F>
std::optional<P2PSyncState> poll_until(const P2PBlockSync& h, F done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::optional<P2PSyncState> last;
  while (std::chrono::steady_clock::now() < end) {
    if (auto s = h.poll_state()) {
      last = s;
      if (done(*s)) return last;
    }
    std::this_thread::sleep_for(10ms);
  }
  return last;
}

TEST(SessionSync, FillsTheStoreToThePeersTip) {
  constexpr uint64_t kTip = 2'500;
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kTip));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  {
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, kTip, lines));
    const auto s = poll_until(h, [&](const P2PSyncState& st) { return st.synced_to > kTip; });
    ASSERT_TRUE(s);
    EXPECT_GT(s->synced_to, kTip);
    EXPECT_EQ(s->network_tip, kTip + 1);  // the bookkeeping pass mirrors the synced watermark
    EXPECT_GE(s->headers_ingested, kTip);
    EXPECT_EQ(s->status_text, "");
  }
  ASSERT_TRUE(driver_ended(*lines));
  auto store = dir.open();
  EXPECT_EQ(store.synced, kTip + 1);
  for (uint64_t height : {uint64_t{1}, uint64_t{1'234}, kTip}) {
    auto got = store.get_header_at_height(height);
    ASSERT_TRUE(got) << height;
    EXPECT_EQ(got->hash(), (*chain)[height - 1].hash()) << height;
  }
}

// Far below the tip the run is in bulk mode, and the shared record shows it (whether the
// crawl or the chunk answers stored the headers).
TEST(SessionSync, BulkModeFarBelowTheTip) {
  constexpr uint64_t kServed = 3'000;
  sv_test::EnvGuard chunk("ORMEK_SYNC_CHUNK", "1024");
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kServed));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  {
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, 100'000, lines));
    const auto s = poll_until(h, [&](const P2PSyncState& st) { return st.synced_to > kServed && st.bulk_mode; });
    ASSERT_TRUE(s);
    EXPECT_GT(s->synced_to, kServed);
    EXPECT_TRUE(s->bulk_mode);
    EXPECT_EQ(s->network_tip, 100'000u);
  }
  ASSERT_TRUE(driver_ended(*lines));
  EXPECT_EQ(dir.open().synced, kServed + 1);
}

TEST(SessionSync, HeadersTheGateRefusesAreNeverStored) {
  constexpr uint64_t kTip = 1'500;
  auto forged = sv_test::gated_chain(1, kTip);
  for (auto& h : forged) h.producer.fill(0x17);  // not the pinned producer
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(std::move(forged));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  {
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, kTip, lines));
    // Several answers are classified (each with no admitted header) before the check.
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard lock(lines->mu);
        size_t empty = 0;
        for (const auto& l : lines->lines) empty += l.starts_with("[D] EMPTY start=1 got=0");
        if (empty >= 3) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(10ms);
    }
    const auto s = poll_until(h, [](const P2PSyncState&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->headers_ingested, 0u);
    EXPECT_LE(s->synced_to, 1u);
  }
  ASSERT_TRUE(driver_ended(*lines));
  auto store = dir.open();
  EXPECT_FALSE(store.get_header_at_height(1));
  EXPECT_LE(store.synced, 1u);
}

// A run whose handle goes while a batch of its answers is being decoded ends only after
// that decode has: nothing is checked on behalf of a run that has reported its end.
TEST(SessionSync, TheRunEndsOnlyAfterTheDecodeItStarted) {
  constexpr uint64_t kTip = 500;
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kTip));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, let_go = false, gone_at_end = false;
  };
  auto hold = std::make_shared<Hold>();
  auto seams = serving_seams(chain, kTip, lines);
  seams.driver.decode = [hold, gone = lines->swarm_gone](const std::vector<answers::ChunkAnswer>& batch,
                                                         const ormek_pipeline::chain::ProducerGate& gate,
                                                         const LogFn& log) {
    {
      std::unique_lock lk(hold->mu);
      hold->started = true;
      hold->cv.notify_all();
      hold->cv.wait(lk, [&] { return hold->let_go; });
    }
    auto out = answers::decode_batch(batch, gate, log);
    std::lock_guard lk(hold->mu);
    hold->gone_at_end = gone->load();
    return out;
  };
  {
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, std::move(seams));
    std::unique_lock lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 30s, [&] { return hold->started; }));
  }
  // The handle is gone and the decode still held: the run may not end. Without the wait
  // for its decode it would end within a pass (10 ms); a correct run never does here.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(lines->swarm_gone->load());
  {
    std::lock_guard lk(hold->mu);
    hold->let_go = true;
    hold->cv.notify_all();
  }
  ASSERT_TRUE(driver_ended(*lines));
  std::lock_guard lk(hold->mu);
  EXPECT_FALSE(hold->gone_at_end);
}

}  // namespace

namespace {

// A commit held at its first log sync, and released by the test.
struct HeldCommit {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, let_go = false;
  uint64_t requests_at_hold = 0;
};
HeldCommit held_commit;

void hold_first_commit(std::string_view point) {
  // The commit's own thread only: the crawl's and catch-up's writes run on "sync-store".
  if (point != "batch-write" || vesk_core::current_thread_name() != "sync-commit") return;
  std::unique_lock lk(held_commit.mu);
  if (held_commit.held) return;
  held_commit.held = true;
  held_commit.requests_at_hold = requests_seen.load();
  held_commit.cv.notify_all();
  held_commit.cv.wait(lk, [] { return held_commit.let_go; });
}

// While a commit runs the driver keeps asking for the next ranges: the commit holds the
// store, not the requests.
TEST(SessionSync, RequestsGoOnWhileACommitRuns) {
  constexpr uint64_t kTip = 20'000;  // twenty chunks of 1,024: twice the ten in flight at once
  sv_test::EnvGuard chunk("ORMEK_SYNC_CHUNK", "1024");
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kTip));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  ormek_block_store::g_pause_point.store(hold_first_commit);
  struct Unhook {
    ~Unhook() {
      {
        std::lock_guard lk(held_commit.mu);
        held_commit.let_go = true;
        held_commit.cv.notify_all();
      }
      ormek_block_store::g_pause_point.store(nullptr);
    }
  };
  {
    Unhook unhook;
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, kTip, lines));
    {
      std::unique_lock lk(held_commit.mu);
      ASSERT_TRUE(held_commit.cv.wait_for(lk, 60s, [] { return held_commit.held; }));
    }
    // New requests while the first commit is still held.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (requests_seen.load() <= held_commit.requests_at_hold && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    EXPECT_GT(requests_seen.load(), held_commit.requests_at_hold);
    {
      std::lock_guard lk(held_commit.mu);
      held_commit.let_go = true;
      held_commit.cv.notify_all();
    }
    const auto st = poll_until(h, [&](const P2PSyncState& x) { return x.synced_to > kTip; });
    ASSERT_TRUE(st);
    EXPECT_GT(st->synced_to, kTip);
  }
  ASSERT_TRUE(driver_ended(*lines));
  auto store = dir.open();
  EXPECT_EQ(store.synced, kTip + 1);
}

// Against a peer that spaces its page answers by 120 ms (a serving node's default), the chunk
// requests are held until the peer's spacing has passed, whatever pace the plan set: no chunk
// answer is the busy reply (which rests the peer and asks for the range again). A crawl
// request may still meet the spacing; its answer is not counted as a chunk's.
TEST(SessionSync, ChunkRequestsWaitForThePeersSpacing) {
  constexpr uint64_t kTip = 12'000;  // a dozen chunks of 1,024
  sv_test::EnvGuard chunk("ORMEK_SYNC_CHUNK", "1024");
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kTip));
  sv_test::StoreDir dir;
  auto lines = std::make_shared<Lines>();
  const std::string filled = "[DBG] up=";
  const std::string synced_key = " synced=" + std::to_string(kTip + 1) + " ";
  std::optional<uint64_t> busy;
  {
    auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, kTip, lines, 120ms));
    ASSERT_TRUE(poll_until(h, [&](const P2PSyncState& st) { return st.synced_to > kTip; }));
    // The figures line every 2 s, once it shows the store filled.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!busy && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(lines->mu);
        for (const auto& l : lines->lines)
          if (l.rfind(filled, 0) == 0 && l.find(synced_key) != std::string::npos)
            if (const auto at = l.find(" busy="); at != std::string::npos)
              busy = std::strtoull(l.c_str() + at + 6, nullptr, 10);
      }
      if (!busy) std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(driver_ended(*lines));
  ASSERT_TRUE(busy) << "no figures line with the store filled";
  EXPECT_EQ(*busy, 0u);
  EXPECT_EQ(dir.open().synced, kTip + 1);
}

// LANE-B in the whole driver: the anchor of ORMEK_SNAPSHOT_ANCHOR fast-forwards once its
// block is stored; a wrong one is refused, and either way the crawl fills and verifies the
// store to the tip.
TEST(SessionSync, AnchorFastForwardsOrIsRefusedAndTheCrawlCompletes) {
  constexpr uint64_t kTip = 2'500;
  auto chain = std::make_shared<const std::vector<ormek_header::OrmekBlockHeaderV0>>(sv_test::gated_chain(1, kTip));
  const std::string right = ormek_block_store::block_hash_text((*chain)[1'999]);
  const std::string wrong(64, 'c');
  struct Case {
    std::string hash;
    std::string line;  // the LANE-B line's start once the anchor's block is stored
  };
  const std::vector<Case> cases = {
      {right, "[sync] LANE-B fast-forward: trusted h=2000 "},
      {wrong, "[sync] LANE-B fast-forward refused (anchor MISMATCH at h=2000: trusted=" + wrong +
                  " but stored block hashes to " + right + " (peer served a different chain)) — verify_to_parallel "
                  "covers it"},
  };
  for (const auto& c : cases) {
    sv_test::StoreDir dir, home;
    sv_test::EnvGuard tip_home("ORMEK_TOP_HOME", home.path().string());
    sv_test::EnvGuard anchor("ORMEK_SNAPSHOT_ANCHOR", "2000:" + c.hash);
    auto lines = std::make_shared<Lines>();
    {
      auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, serving_seams(chain, kTip, lines));
      const auto s = poll_until(h, [&](const P2PSyncState& st) {
        std::lock_guard lock(lines->mu);
        return st.verified_to > kTip && std::any_of(lines->lines.begin(), lines->lines.end(),
                                                    [&](const std::string& l) { return l.starts_with(c.line); });
      });
      ASSERT_TRUE(s);
      EXPECT_EQ(s->verified_to, kTip + 1) << c.hash;
      EXPECT_FALSE(s->verify_break);
    }
    ASSERT_TRUE(driver_ended(*lines));
  }
}

}  // namespace
