// The network panels' costs: an integrity pass over 4 nodes x 65,536 new heights read
// from a real block store (its state lock time reported as lock_us, goal < 100 us)
// beside the bare BlockReader::hash_at_height lookups of as many heights (goal: the pass
// at >= 0.8x their rate), and the Map tab with 64 peers drawn at 200x60 (goal < 1 ms CPU).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "panels/lenient_json.hpp"
#include "ormek_block_store/reader.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_serve/store_slot.hpp"

namespace {

namespace iu = ormek_top::integrity_ui;
namespace nm = ormek_top::netmap_ui;
constexpr uint64_t kHeights = 65536;

// Gives 64 characters, 16 hex digits and 48 times the letter a. The multiplier is odd, so the
// products modulo 2^64 differ for different heights.
std::string hash_of(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h * 0x9E3779B97F4A7C15ull));
  return std::string(buf) + std::string(48, 'a');
}

struct Store {
  // Declared before db, whose initialiser uses it; the process id keeps runs at the same time
  // apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ormek-top-panels-bench-" + std::to_string(::getpid()));
  vesk_db::Database db;
  iu::Monitor monitor;
  // The comma operator creates the directory before the database is opened in it.
  Store() : db((std::filesystem::create_directories(dir), vesk_db::Database::open(dir).value())) {
    for (uint64_t h = 1; h <= kHeights; ++h) {
      const auto k = ormek_block_store::height_key(h);
      const std::string v = hash_of(h);
      (void)db.put(vesk_core::ByteSpan(k.data(), k.size()),
                   vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    }
    // The four nodes get the very hashes the store holds, so a pass should find no mismatch.
    for (const char* n : {"epsilon", "eta", "theta", "zeta"})
      for (uint64_t h = 1; h <= kHeights; ++h) monitor[n][h] = hash_of(h);
  }
  ~Store() { std::filesystem::remove_all(dir); }
};

// Filled on the first call, before the timed loops, and shared by the two store benchmarks.
Store& store() {
  static Store s;
  return s;
}

void BM_IntegrityPass(benchmark::State& state) {
  auto& s = store();
  // The dashboard's own lookups: no hosted node, the store from its slot.
  auto slot = std::make_shared<ormek_top::StoreDbSlot>();
  if (!slot->set_once(s.db)) state.SkipWithError("store slot");
  const iu::LocalChain local = iu::LocalChain::of(slot);
  iu::PassAnswers a;
  a.monitor = s.monitor;
  double lock_us = 0;
  for (auto _ : state) {
    // A new state in each iteration makes every height new again, so each pass has 4 x 65,536 =
    // 262,144 comparisons to make, which the check below demands.
    std::mutex mu;
    iu::IntegrityState st;
    std::chrono::nanoseconds held{};
    iu::run_pass(mu, st, a, local, std::chrono::steady_clock::now(), &held);
    // Keeps the longest hold of all iterations, not the mean, in microseconds: 50,000 ns gives 50.
    lock_us = std::max(lock_us, held.count() / 1000.0);
    if (st.compared != 4 * kHeights || st.mismatches != 0) state.SkipWithError("wrong comparison");
  }
  state.counters["lock_us"] = lock_us;
  state.SetItemsProcessed(int64_t(state.iterations() * 4 * kHeights));
}
BENCHMARK(BM_IntegrityPass)->Unit(benchmark::kMillisecond);

void BM_BareLookups(benchmark::State& state) {
  auto& s = store();
  ormek_block_store::BlockReader reader(s.db, 0);
  for (auto _ : state)
    for (int n = 0; n < 4; ++n)
      for (uint64_t h = 1; h <= kHeights; ++h) benchmark::DoNotOptimize(reader.hash_at_height(h));
  // Counts the same 262,144 items per iteration as the pass, so their rates compare directly.
  state.SetItemsProcessed(int64_t(state.iterations() * 4 * kHeights));
}
BENCHMARK(BM_BareLookups)->Unit(benchmark::kMillisecond);

void BM_MapTab64(benchmark::State& state) {
  std::string peers, views;
  // The remainders mix the cases: of 64 peers, 22 have a loopback address, 13 disagree on the
  // state root and 10 stand at height 100, far below the local 10,000, while the rest are only 10
  // behind.
  for (int i = 0; i < 64; ++i) {
    const std::string id = "12D3KooWpeer" + std::to_string(i);
    const std::string addr = i % 3 ? "/ip4/10.0.0." + std::to_string(i) + "/tcp/9501" : "/ip4/127.0.0.1/tcp/" + std::to_string(9000 + i);
    peers += (i ? "," : "") + std::string(R"({"peer_id":")") + id + R"(","multiaddr":")" + addr + "\"}";
    views += (i ? "," : "") + ("\"" + id + "\":") + R"({"state_root_matches_local":)" + (i % 5 ? "true" : "false") +
             R"(,"height":)" + std::to_string(i % 7 ? 9990 : 100) + R"(,"node":"ormek-node-)" + std::to_string(i) + "\"}";
  }
  const auto topo = ormek_top::lenient::parse(R"({"data":{"local_view":{"height":10000,"ts_ms":1,"node":"ormek-g3-epsilon"},"peers":[)" +
                                              peers + R"(],"peer_views":{)" + views + "}}}");
  nm::Streaks streaks;
  nm::MapSlot slot;
  // Parsing and building the map happen once, so the loop times only the buffer reset and the
  // drawing.
  slot.map = nm::build(*topo, nullptr, nullptr, streaks);
  slot.source = "your node";
  ormek_top_term::Buffer buf(ormek_top_term::Rect{0, 0, 200, 60});
  uint64_t wall = 1'700'000'000'000;
  for (auto _ : state) {
    buf.reset();
    // The clock moves 66 ms per frame, so whatever depends on the time is drawn at changing
    // moments, not at one frozen one.
    nm::draw_map(buf, slot, buf.area(), nm::Instant{}, wall += 66);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MapTab64)->Unit(benchmark::kMicrosecond);

}  // namespace
