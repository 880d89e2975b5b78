// CPU per frame of each sync view on a 200 x 60 screen, from in-memory inputs (the sync
// log's tail read is measured apart: it is the one file read of a frame).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "tabs/sync_views.hpp"

namespace {

using namespace ormek_top::sync_ui;
using namespace std::chrono_literals;
using ormek_top_term::Buffer;
using ormek_top_term::Rect;

// A fixed time 1,000,000 s after the clock's epoch gives the same ages in each run, and leaves
// room to subtract them: the oldest below is 99.5 s.
const Instant kNow = Instant{} + 1000000s;
const Rect kScreen{0, 0, 200, 60};

// The marks keep the order verified <= downloaded <= tip: 50,000 heights wait for verification and
// 500,000 are still to be fetched.
P2PSyncState busy() {
  P2PSyncState st;
  st.network_tip = 2'400'000;
  st.verified_to = 1'850'000;
  st.downloaded_to = 1'900'000;
  st.contiguous_to = 1'900'000;
  st.headers_ingested = 1'234'567;
  st.commit_rate = 812.4;
  st.spine_rate = 640.0;
  st.set_peers(5);
  st.wedge_heals = 1;
  st.updated_at = kNow - 4s;
  return st;
}

void BM_SyncHero(benchmark::State& state) {
  const P2PSyncState st = busy();
  SpineSamples samples;
  // Oldest first: sample 0 is 30 s old at height 1,820,000, sample 449 is 366 ms old at 1,849,634,
  // just under verified_to. That is 66 heights per 66 ms, or 1,000 a second.
  for (int i = 0; i < 450; ++i) samples.emplace_back(kNow - std::chrono::milliseconds(30'000 - 66 * i), 1'820'000 + 66 * uint64_t(i));
  HeroInput in;
  in.session = true, in.state = &st, in.app_tip = 2'400'000, in.tip_ok = true, in.fleet_answered = 2;
  in.fleet_total = 3, in.rate_est = 700, in.samples = &samples, in.pid = 4242, in.network_id = "ormek-g3";
  Buffer buf(kScreen);
  for (auto _ : state) {
    buf.reset();
    draw_sync_hero_with(buf, Rect{0, 0, 200, 11}, in);
    // Hands the cells to the benchmark library, so the optimizer can't drop the drawing as unused
    // work.
    benchmark::DoNotOptimize(buf.cells().data());
  }
}
BENCHMARK(BM_SyncHero);

void BM_SyncLog(benchmark::State& state) {
  const P2PSyncState st = busy();
  LogInput in;
  in.state = &st, in.app_tip = 2'400'000, in.rate_raw = 750, in.now = kNow;
  for (int i = 0; i < 44; ++i)
    in.lines.push_back("[sync] committed 2048 headers at " + std::to_string(1'900'000 + 2048 * i) +
                       " from 12D3KooWAlphaPeer (err none, peer +1)");
  Buffer buf(kScreen);
  for (auto _ : state) {
    buf.reset();
    // The view is built inside the loop, so its construction counts towards the frame as well as
    // its drawing.
    render_sync_log_with(in).render(kScreen, buf);
    benchmark::DoNotOptimize(buf.cells().data());
  }
}
BENCHMARK(BM_SyncLog);

// A 4 MiB log, half its lines tagged: one 16 KiB tail read and scan.
void BM_SyncLogTailRead(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "ormek-sync-log-bench.log";
  {
    // The inner block closes the stream, which flushes the whole log to disk before the first
    // read.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; out.tellp() < (4 << 20); ++i)
      out << (i % 2 ? "[sync] range done " : "[mesh] heartbeat ") << i << " from 12D3KooWAlphaPeer\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_log_tail(path.string()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SyncLogTailRead);

void BM_QueuesTab(benchmark::State& state) {
  const P2PSyncState st = busy();
  seen_map::Store seen;
  done_log::Store done;
  QueuesInput in;
  in.state = &st, in.app_tip = 2'400'000, in.now = kNow, in.now_ms = 1'800'000'000'000, in.network_id = "ormek-g3";
  in.seen = &seen, in.done = &done;
  // The casts come before the shifts because 3 << 30 doesn't fit a 32-bit int; the figures are 3,
  // 40 and 100 GiB.
  in.disk = DiskFigures{uint64_t(3) << 30, uint64_t(40) << 30, uint64_t(100) << 30};
  auto& t = in.telemetry;
  t.chunk = 2048, t.fetched_to = 1'900'000, t.verified_to = 1'850'000, t.blocks = 90'000, t.rate = 1500;
  // Rows are adjoining ranges of one chunk from verified_to up: row 1 covers 1,852,048 to
  // 1,854,096. Every third is Fetched, so 32 are Claimed and 16 Fetched, over seven peers.
  for (uint64_t i = 0; i < 48; ++i)
    t.rows.push_back({i % 3 == 2 ? QueueRow::State::Fetched : QueueRow::State::Claimed, "12D3KooWPeer" + std::to_string(i % 7),
                      uint8_t(i % 3), 1'850'000 + 2048 * i, 1'852'048 + 2048 * i, 300 * i});
  for (int i = 0; i < 200; ++i)
    done.q.push_back(DoneRange{"12D3KooWGamma", kNow - std::chrono::milliseconds(500 * i), 1'700'000 + 2048 * uint64_t(i),
                               1'702'048 + 2048 * uint64_t(i), 900, 2'400'000, true});
  Buffer buf(kScreen);
  for (auto _ : state) {
    buf.reset();
    draw_queues_with(buf, kScreen, in);
    benchmark::DoNotOptimize(buf.cells().data());
  }
}
BENCHMARK(BM_QueuesTab);

}  // namespace
