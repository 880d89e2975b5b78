// MiningBridge::submit of valid block solves beside vesk_vdf::verify of the same proofs,
// on the same number of threads, in one run; prints the ratio of CPU time per solution
// (peer / ours) at the end. The verifier is handed each proof's element ready made, so
// the ratio charges submit with everything it does besides the verification: the tip,
// wallet and replay checks, the header, word and seed hashes, the element and the queue.
//   ormek-api-mining-bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"

namespace {

using namespace ormek_api::mining;

constexpr size_t kSolutions = 4096;
constexpr uint64_t kHeight = 7;
constexpr uint64_t kVdfT = 600;  // the node's default delay of a block solve

struct Fixture {
  Hash32 frontier{};
  std::vector<Submission> solutions;
  std::vector<vesk_vdf::BigUint> elements;
  vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();

  Fixture() {
    ::setenv("ORMEK_MINING_BLAKE4_BITS", "0", 1);  // every word a block word: only the proofs cost
    ::setenv("ORMEK_MINING_VDF_T", std::to_string(kVdfT).c_str(), 1);
    frontier.fill(0x5a);
    Hash32 wallet_bytes;
    wallet_bytes.fill(0xab);
    const std::string wallet = ormek_api::hex_lower(wallet_bytes);
    Challenge c;
    c.height = kHeight;
    c.vdf_input = mining_seed(frontier, kHeight);
    const auto header = vesk_miner::client::build_header(c, wallet);
    solutions.resize(kSolutions);
    elements.resize(kSolutions);
    std::vector<std::thread> makers;
    const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < n; ++t)
      makers.emplace_back([&, t] {
        for (size_t i = t; i < kSolutions; i += n) {
          solutions[i] = Submission{kHeight, wallet, vesk_miner::block_for_nonce(header, i, group, kVdfT)};
          elements[i] = group.from_seed(vesk_miner::vdf_seed(header, i));
        }
      });
    for (auto& m : makers) m.join();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::unique_ptr<MiningBridge> g_bridge;
std::atomic<size_t> g_next{0};

// Each iteration submits a solution no thread has sent yet (a fresh bridge per run).
void submit_block_solves(benchmark::State& st) {
  Fixture& f = fixture();
  if (st.thread_index() == 0) {
    g_bridge = std::make_unique<MiningBridge>();
    g_bridge->publish_tip(kHeight, f.frontier);
    g_next = 0;
  }
  size_t accepted = 0;
  for (auto _ : st) {
    const size_t i = g_next.fetch_add(1) % kSolutions;
    accepted += std::holds_alternative<BlockSolve>(g_bridge->submit(f.solutions[i]));
  }
  if (accepted != size_t(st.iterations())) st.SkipWithError("a valid solution was refused");
}

void vdf_verify(benchmark::State& st) {
  Fixture& f = fixture();
  size_t i = size_t(st.thread_index()) * 997, ok = 0;
  for (auto _ : st) {
    ok += vesk_vdf::verify(f.group, f.elements[i % kSolutions], f.solutions[i % kSolutions].block.vdf);
    ++i;
  }
  if (ok != size_t(st.iterations())) st.SkipWithError("a proof was refused");
}

// At most kSolutions submissions per run, split over the threads, so none is a replay.
BENCHMARK(submit_block_solves)->Threads(1)->Iterations(2048);
BENCHMARK(vdf_verify)->Threads(1)->Iterations(2048);
BENCHMARK(submit_block_solves)->Threads(4)->Iterations(1024);
BENCHMARK(vdf_verify)->Threads(4)->Iterations(1024);

// CPU time per iteration of every run (medians with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") ns[r.run_name.str()] = r.GetAdjustedCPUTime();
      } else if (!ns.count(r.run_name.str()) || r.repetitions <= 1) {
        ns[r.run_name.str()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* threads : {"1", "4"}) {
    const std::string suffix = std::string("/iterations:") + (threads[0] == '1' ? "2048" : "1024") + "/threads:" + threads;
    auto a = rep.ns.find("submit_block_solves" + suffix), b = rep.ns.find("vdf_verify" + suffix);
    if (a != rep.ns.end() && b != rep.ns.end() && a->second > 0)
      std::printf("submit of block solves, %s thread(s): %.0f us, vesk_vdf::verify %.0f us: %.3fx\n", threads,
                  a->second / 1000.0, b->second / 1000.0, b->second / a->second);
  }
  return 0;
}
