// Lane-A scan rate of one CPU worker against the reference `b3sum --num-threads 1` on the
// same core (its compression rate: bytes/s / 64, both pinned to one processor), and of n
// workers on n processors against n times one. Figures: words/s, the peer's and the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vesk_miner/pow.hpp"

namespace {

namespace pow = vesk_miner::pow;
using Clock = std::chrono::steady_clock;

bool pin_to(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

unsigned bench_cpu() {
  const char* v = std::getenv("VESK_BENCH_CPU");
  return v ? unsigned(std::atoi(v)) : 2;
}

// Words per second of one scan over `count` nonces (target 0: in practice nothing is found).
double scan_rate(pow::Form form, uint64_t count, uint64_t base) {
  const std::vector<uint8_t> header(32, 0x5a);
  const auto t0 = Clock::now();
  auto f = pow::scan(header, base, count, 0, form);
  benchmark::DoNotOptimize(f);
  return double(count) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double best_scan_rate(pow::Form form, uint64_t count) {
  double best = 0;
  for (int i = 0; i < 5; ++i) best = std::max(best, scan_rate(form, count, uint64_t(i) << 40));
  return best;
}

// `b3sum --num-threads 1` over a 1 GiB file in memory, pinned to the current processor:
// compressions per second (bytes/s / 64), best of three runs; 0 when b3sum cannot run.
double b3sum_rate() {
  static double cached = -1;
  if (cached >= 0) return cached;
  const std::string path = "/dev/shm/vesk-miner-bench-" + std::to_string(::getpid());
  const size_t size = size_t(1) << 30;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return cached = 0;
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + 7);
    for (size_t done = 0; done < size; done += chunk.size())
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
    ::close(fd);
  }
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("b3sum", "b3sum", "--num-threads", "1", "--no-names", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
    best = std::max(best, double(size) / 64 / secs);
  }
  ::unlink(path.c_str());
  return cached = best;
}

void BM_OneWorkerVsB3sum(benchmark::State& state) {
  const auto form = pow::Form(state.range(0));
  const unsigned cpu = bench_cpu();
  if (!pin_to(cpu)) state.SkipWithError("could not pin to the bench processor");
  double ours = 0;
  for (auto _ : state) ours = best_scan_rate(form, uint64_t(1) << 25);
  const double peer = b3sum_rate();
  state.counters["words/s"] = ours;
  state.counters["b3sum compressions/s"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.SetLabel(std::string(pow::form_name(form)) + (form > pow::best_form() ? " (not on this cpu: narrower)" : ""));
}
BENCHMARK(BM_OneWorkerVsB3sum)
    ->Arg(int(pow::Form::scalar))
    ->Arg(int(pow::Form::avx2))
    ->Arg(int(pow::Form::avx512))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// n workers, each pinned to its own processor, against n times one worker alone.
void BM_Workers(benchmark::State& state) {
  const unsigned n = unsigned(state.range(0));
  const unsigned first = bench_cpu();
  const unsigned cpus = std::thread::hardware_concurrency();
  if (first + n > cpus) {
    state.SkipWithError("not enough processors");
    return;
  }
  pin_to(first);
  const double one = best_scan_rate(pow::best_form(), uint64_t(1) << 25);
  double total = 0;
  for (auto _ : state) {
    std::vector<double> rates(n);
    std::vector<std::thread> threads;
    std::atomic<unsigned> ready{0};
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        pin_to(first + i);
        ready.fetch_add(1);
        while (ready.load() < n) {
        }
        double best = 0;
        for (int k = 0; k < 3; ++k) best = std::max(best, scan_rate(pow::best_form(), uint64_t(1) << 25, uint64_t(i) << 48 | uint64_t(k) << 40));
        rates[i] = best;
      });
    }
    for (auto& t : threads) t.join();
    total = 0;
    for (double r : rates) total += r;
  }
  state.counters["words/s"] = total;
  state.counters["n x one"] = n * one;
  state.counters["ratio"] = total / (n * one);
}
BENCHMARK(BM_Workers)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
