// The chain log side by side with the plain system calls it is built on, in one run:
//   appends of 2 KiB and 64 KiB records vs a write(2) loop of the same frames, and the
//   disk's fdatasync rate (appends are unsynced, so they must beat it by far);
//   replay_from with a no-op callback vs a sequential read of the file and vs one-thread
//   decoding times the cores; skipping to the tip by probe vs the sequential read;
//   raw range answers vs pread of the same bytes. Replay and the decoding on every core also
//   run pass by pass in turn, so both meet the same load; the same comparison again over a
//   longer log (minted once and kept), round by round beside a register-only loop on one
//   thread and on every core, which gives the cores the host actually grants.
// The ratios are printed at the end. Files live under $ORMEK_BENCH_DIR (default the temp
// directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../../ormek-chain-log/tests/chain_log_support.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_chain_log::block::Block;
using ormek_chain_log::chain_log::ChainLog;
using vesk_core::Bytes;

// CPU time of every thread of the process so far.
double process_cpu_ms() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) / 1e3;
}

fs::path bench_root() {
  const char* d = std::getenv("ORMEK_BENCH_DIR");
  fs::path p = fs::path(d ? d : fs::temp_directory_path().string()) / ("ormek-node-bench-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}
const fs::path& root() {
  static fs::path p = bench_root();
  return p;
}

// Events per seeded block for a record of at least `size` bytes.
size_t events_for(size_t size) {
  size_t lo = 1, hi = 1;
  auto len = [](size_t e) { return ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(1, 11, nullptr, e)).size(); };
  while (len(hi) < size) hi *= 2;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (len(mid) < size) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// A real record of about `size` bytes.
Bytes record_near(size_t size, uint64_t height) {
  return ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(height, 11, nullptr, events_for(size)));
}

Bytes frame_of(const Bytes& record) {
  Bytes f(4 + record.size());
  const uint32_t n = uint32_t(record.size());
  for (int i = 0; i < 4; ++i) f[size_t(i)] = uint8_t(n >> (8 * i));
  std::copy(record.begin(), record.end(), f.begin() + 4);
  return f;
}

// Files are restarted every this many bytes so runs stay within the page cache.
constexpr uint64_t kRestartBytes = 256ull << 20;

void BM_Append(benchmark::State& state) {
  const Bytes rec = record_near(size_t(state.range(0)), 1);
  const fs::path dir = root() / "append";
  uint64_t written = 0, n = 0;
  std::optional<ChainLog> log;
  auto reopen = [&] {
    log.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    log.emplace(std::move(*ChainLog::open(dir)));
    written = 0;
  };
  reopen();
  for (auto _ : state) {
    if (written >= kRestartBytes) {
      state.PauseTiming();
      reopen();
      state.ResumeTiming();
    }
    if (!log->append_bytes(rec)) state.SkipWithError("append failed");
    written += rec.size() + 4;
    ++n;
  }
  log.reset();
  fs::remove_all(dir);
  state.SetItemsProcessed(int64_t(n));
  state.SetBytesProcessed(int64_t(n * (rec.size() + 4)));
}

void BM_RawWrite(benchmark::State& state) {
  const Bytes frame = frame_of(record_near(size_t(state.range(0)), 1));
  const fs::path file = root() / "raw.log";
  int fd = -1;
  uint64_t written = 0, n = 0;
  auto reopen = [&] {
    if (fd >= 0) ::close(fd);
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    written = 0;
  };
  reopen();
  for (auto _ : state) {
    if (written >= kRestartBytes) {
      state.PauseTiming();
      reopen();
      state.ResumeTiming();
    }
    if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) state.SkipWithError("write failed");
    written += frame.size();
    ++n;
  }
  ::close(fd);
  fs::remove(file);
  state.SetItemsProcessed(int64_t(n));
  state.SetBytesProcessed(int64_t(n * frame.size()));
}

void BM_Fdatasync(benchmark::State& state) {
  const Bytes frame = frame_of(record_near(2048, 1));
  const fs::path file = root() / "sync.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  uint64_t n = 0;
  for (auto _ : state) {
    if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size()) || ::fdatasync(fd) != 0)
      state.SkipWithError("write or fdatasync failed");
    ++n;
  }
  ::close(fd);
  fs::remove(file);
  state.SetItemsProcessed(int64_t(n));
}

// ---- reads: one log of ~2 KiB records, written once

constexpr uint64_t kBlocks = 20000;

struct ReadLog {
  fs::path dir = root() / "read";
  std::vector<Bytes> records;
  uint64_t bytes = 0;
  ReadLog() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto log = ChainLog::open(dir);
    const size_t events = events_for(2048);
    // Distinct blocks so decoding and probing see real heights.
    for (uint64_t h = 0; h < kBlocks; ++h) {
      Bytes r = ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(h, 11, nullptr, events));
      (void)log->append_bytes(r);
      bytes += r.size() + 4;
      if (records.size() < 2048) records.push_back(std::move(r));
    }
    (void)log->sync();
  }
};
ReadLog& read_log() {
  static ReadLog r;
  return r;
}

void BM_ReplayFrom(benchmark::State& state) {
  auto& r = read_log();
  uint64_t n = 0;
  const double c0 = process_cpu_ms();
  for (auto _ : state) {
    auto got = ChainLog::replay_from(r.dir, 0, [&](Block&&) { ++n; });
    if (!got || *got != kBlocks) state.SkipWithError("replay failed");
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - c0) / double(state.iterations());  // all threads
  state.SetItemsProcessed(int64_t(n));
  state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
}

void BM_ReplaySkipToTip(benchmark::State& state) {
  auto& r = read_log();
  for (auto _ : state) {
    uint64_t n = 0;
    auto got = ChainLog::replay_from(r.dir, kBlocks - 1, [&](Block&&) { ++n; });
    if (!got || n != 1) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
}

void BM_SequentialRead(benchmark::State& state) {
  auto& r = read_log();
  const fs::path file = r.dir / "chain.log";
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got;
    uint64_t total = 0;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) total += uint64_t(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBlocks));
  state.SetBytesProcessed(int64_t(state.iterations() * r.bytes));
}

void BM_DecodeOneThread(benchmark::State& state) {
  auto& r = read_log();
  size_t i = 0;
  for (auto _ : state) {
    auto b = ormek_chain_log::chain_log::decode_record(r.records[i % r.records.size()]);
    benchmark::DoNotOptimize(b);
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

// The decoding of the log's records spread over every core by plain threads, each taking
// a fixed share: what the cores that are actually free can decode right now (on a loaded
// machine far less than cores x one thread).
void decode_on_every_core(const ReadLog& r) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (uint64_t i = t; i < kBlocks; i += threads) {
        auto b = ormek_chain_log::chain_log::decode_record(r.records[i % r.records.size()]);
        benchmark::DoNotOptimize(b);
      }
    });
  for (auto& t : pool) t.join();
}

void BM_DecodeAllCores(benchmark::State& state) {
  auto& r = read_log();
  const double c0 = process_cpu_ms();
  for (auto _ : state) decode_on_every_core(r);
  state.counters["cpu_ms"] = (process_cpu_ms() - c0) / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations() * kBlocks));
}

// How one block's decoding scales over threads: every thread decodes the same share of
// records; cpu_ns_per_block is the process CPU time over all blocks decoded. Beside it a
// chain of dependent multiplies (no memory, nothing shared) on as many threads: its CPU
// time per step rising with the threads is the cores' clock, not the decoding.
void BM_DecodingThreads(benchmark::State& state) {
  auto& r = read_log();
  const double c0 = process_cpu_ms();
  uint64_t blocks = 0;
  for (auto _ : state) {
    const unsigned threads = unsigned(state.range(0));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (size_t i = 0; i < 2048; ++i) {
          auto b = ormek_chain_log::chain_log::decode_record(r.records[(i + t * 97) % r.records.size()]);
          benchmark::DoNotOptimize(b);
        }
      });
    for (auto& t : pool) t.join();
    blocks += uint64_t(threads) * 2048;
  }
  state.counters["cpu_ns_per_block"] = blocks ? (process_cpu_ms() - c0) * 1e6 / double(blocks) : 0.0;
  state.SetItemsProcessed(int64_t(blocks));
}

void BM_ClockThreads(benchmark::State& state) {
  const double c0 = process_cpu_ms();
  constexpr uint64_t kSteps = 50'000'000;
  uint64_t steps = 0;
  for (auto _ : state) {
    const unsigned threads = unsigned(state.range(0));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([t] {
        uint64_t x = 0x9E3779B97F4A7C15ull + t;
        for (uint64_t i = 0; i < kSteps; ++i) x = x * 6364136223846793005ull + 1;
        benchmark::DoNotOptimize(x);
      });
    for (auto& t : pool) t.join();
    steps += uint64_t(threads) * kSteps;
  }
  state.counters["cpu_ns_per_step"] = steps ? (process_cpu_ms() - c0) * 1e6 / double(steps) : 0.0;
}

// replay_from and the decoding on every core, pass by pass in turn (which goes first
// alternates), so both meet the same free cores: on a shared machine the two separate
// runs above can see different loads. Counters: the median over the pairs of the decode
// pass's time over the replay pass's (above 1: replay is faster), and the median passes.
void BM_ReplayAgainstDecodeInTurn(benchmark::State& state) {
  auto& r = read_log();
  std::vector<double> ratio, replay_ms, decode_ms;
  auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    double rep = 0, dec = 0;
    for (int k = 0; k < 2; ++k) {
      const auto t = std::chrono::steady_clock::now();
      if ((k == 0) == (replay_ms.size() % 2 == 0)) {
        auto got = ChainLog::replay_from(r.dir, 0, [](Block&&) {});
        if (!got || *got != kBlocks) state.SkipWithError("replay failed");
        rep = ms_since(t);
      } else {
        decode_on_every_core(r);
        dec = ms_since(t);
      }
    }
    replay_ms.push_back(rep);
    decode_ms.push_back(dec);
    ratio.push_back(rep > 0 ? dec / rep : 0.0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratio);
  state.counters["replay_ms"] = median(replay_ms);
  state.counters["decode_ms"] = median(decode_ms);
}


// ---- the same comparison over a longer log, with the machine's all-core capacity

// A log of kLongBlocks records (default 100,000, $ORMEK_BENCH_LONG_BLOCKS), minted once and
// kept between runs in $ORMEK_BENCH_DIR (default the temp directory): passes of 0.1-0.3 s,
// long enough that the host's penalty on short all-core bursts does not set the figure.
uint64_t long_blocks() {
  const char* e = std::getenv("ORMEK_BENCH_LONG_BLOCKS");
  const uint64_t n = e ? std::strtoull(e, nullptr, 10) : 0;
  return n >= 4096 ? n : 100000;
}

struct LongLog {
  fs::path dir;
  uint64_t blocks = long_blocks();
  uint64_t bytes = 0;
  std::vector<Bytes> records;  // the first 2048, for the decoding references
  LongLog() {
    const char* d = std::getenv("ORMEK_BENCH_DIR");
    dir = fs::path(d ? d : fs::temp_directory_path().string()) / ("ormek-node-bench-long-" + std::to_string(blocks));
    const fs::path done = dir / "minted";  // the log's size, written once the log is whole
    std::error_code ec;
    const auto size = fs::file_size(dir / "chain.log", ec);
    if (!ec && fs::exists(done)) {
      std::FILE* f = std::fopen(done.c_str(), "r");
      unsigned long long want = 0;
      const bool read = f && std::fscanf(f, "%llu", &want) == 1;
      if (f) std::fclose(f);
      if (read && want == size) bytes = size;
    }
    const size_t events = events_for(2048);
    if (bytes == 0) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      {
        auto log = ChainLog::open(dir);
        for (uint64_t h = 0; h < blocks; ++h) {
          const Bytes r = ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(h, 13, nullptr, events));
          (void)log->append_bytes(r);
          bytes += r.size() + 4;
        }
        (void)log->sync();
      }
      std::FILE* f = std::fopen(done.c_str(), "w");
      if (f) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(bytes));
        std::fclose(f);
      }
    }
    for (uint64_t h = 0; h < 2048; ++h)
      records.push_back(ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(h, 13, nullptr, events)));
  }
};
LongLog& long_log() {
  static LongLog r;
  return r;
}

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// `threads` threads each running `steps` dependent multiplies: registers only, nothing
// shared, so its time over one thread's is what the host gives all the cores at once.
void clock_loop(unsigned threads, uint64_t steps) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([t, steps] {
      uint64_t x = 0x9E3779B97F4A7C15ull + t;
      for (uint64_t i = 0; i < steps; ++i) x = x * 6364136223846793005ull + 1;
      benchmark::DoNotOptimize(x);
    });
  for (auto& t : pool) t.join();
}

// One round per iteration: a sequential read of the long log, one thread's decoding of
// 2048 of its records (by that thread's CPU time), replay_from with a no-op callback,
// plain decoding of as many blocks on every core, and the clock loop on one thread and on
// every core for about as long as a replay pass; the order rotates. Per round: the goal's
// floor literally (the slower of the read and cores x one thread's decoding) and with the
// cores the clock loop found (cores x its one-thread time over its all-core time). The
// counters are the medians over the rounds.
void BM_LongReplayRounds(benchmark::State& state) {
  auto& r = long_log();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  const fs::path file = r.dir / "chain.log";
  std::vector<uint8_t> buf(1 << 20);
  auto replay = [&] {
    auto got = ChainLog::replay_from(r.dir, 0, [](Block&&) {});
    if (!got || *got != r.blocks) state.SkipWithError("replay failed");
  };
  auto decode_all = [&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < cores; ++t)
      pool.emplace_back([&, t] {
        for (uint64_t i = t; i < r.blocks; i += cores) {
          auto b = ormek_chain_log::chain_log::decode_record(r.records[i % r.records.size()]);
          benchmark::DoNotOptimize(b);
        }
      });
    for (auto& t : pool) t.join();
  };
  // Warm-up (page cache, heap), and the clock loop's steps for about one replay pass.
  auto t0 = now();
  replay();
  const double warm_ms = ms(t0, now());
  t0 = now();
  clock_loop(1, 20'000'000);
  const double step_ns = ms(t0, now()) * 1e6 / 20e6;
  const uint64_t steps = uint64_t(std::max(warm_ms, 50.0) * 1e6 / std::max(step_ns, 0.05));
  std::vector<double> seq_ms, dec1_us, replay_ms, all_ms, clk1_ms, clkn_ms, capacity, literal, vs_capacity, vs_all,
      replay_cpu, all_cpu, replay_flt, replay_sys, all_sys;
  uint64_t round = 0;
  for (auto _ : state) {
    double t[6] = {0, 0, 0, 0, 0, 0};
    double cpu_rep = 0, cpu_all = 0, flt = 0, sys_rep = 0, sys_all = 0;
    for (int k = 0; k < 6; ++k) {
      const int which = int((round + uint64_t(k)) % 6);
      struct rusage u0 {}, u1 {};
      ::getrusage(RUSAGE_SELF, &u0);
      const double c0 = process_cpu_ms();
      const auto a = now();
      if (which == 0) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got;
        uint64_t total = 0;
        while ((got = ::read(fd, buf.data(), buf.size())) > 0) total += uint64_t(got);
        ::close(fd);
        if (total != r.bytes) state.SkipWithError("short read");
      } else if (which == 1) {
        const double c = thread_cpu_ns();
        for (const auto& rec : r.records) {
          auto b = ormek_chain_log::chain_log::decode_record(rec);
          benchmark::DoNotOptimize(b);
        }
        t[1] = (thread_cpu_ns() - c) / 1e3 / double(r.records.size());
        continue;
      } else if (which == 2) {
        replay();
      } else if (which == 3) {
        decode_all();
      } else {
        clock_loop(which == 4 ? 1 : cores, steps);
      }
      t[which] = ms(a, now());
      if (which == 2 || which == 3) {
        ::getrusage(RUSAGE_SELF, &u1);
        (which == 2 ? cpu_rep : cpu_all) = process_cpu_ms() - c0;
        const double sys = (double(u1.ru_stime.tv_sec - u0.ru_stime.tv_sec) * 1e6 +
                            double(u1.ru_stime.tv_usec - u0.ru_stime.tv_usec)) / 1e3;
        (which == 2 ? sys_rep : sys_all) = sys;
        if (which == 2) flt = double(u1.ru_minflt - u0.ru_minflt);
      }
    }
    ++round;
    seq_ms.push_back(t[0]);
    dec1_us.push_back(t[1]);
    replay_ms.push_back(t[2]);
    all_ms.push_back(t[3]);
    clk1_ms.push_back(t[4]);
    clkn_ms.push_back(t[5]);
    const double cap = t[5] > 0 ? double(cores) * t[4] / t[5] : 0.0;
    capacity.push_back(cap);
    const double one_ms = t[1] * double(r.blocks) / 1e3;  // one thread's decoding of the whole log
    if (t[2] > 0) {
      literal.push_back(std::max(t[0], one_ms / double(cores)) / t[2]);
      vs_capacity.push_back(cap > 0 ? std::max(t[0], one_ms / cap) / t[2] : 0.0);
      vs_all.push_back(std::max(t[0], t[3]) / t[2]);
    }
    replay_cpu.push_back(one_ms > 0 ? cpu_rep / one_ms : 0.0);
    all_cpu.push_back(one_ms > 0 ? cpu_all / one_ms : 0.0);
    replay_flt.push_back(flt);
    replay_sys.push_back(sys_rep);
    all_sys.push_back(sys_all);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["blocks"] = double(r.blocks);
  state.counters["seq_ms"] = median(seq_ms);
  state.counters["dec1_us"] = median(dec1_us);
  state.counters["replay_ms"] = median(replay_ms);
  state.counters["all_ms"] = median(all_ms);
  state.counters["clk1_ms"] = median(clk1_ms);
  state.counters["clkn_ms"] = median(clkn_ms);
  state.counters["capacity"] = median(capacity);
  state.counters["literal"] = median(literal);
  state.counters["vs_capacity"] = median(vs_capacity);
  state.counters["vs_all"] = median(vs_all);
  state.counters["replay_cpu"] = median(replay_cpu);
  state.counters["all_cpu"] = median(all_cpu);
  state.counters["replay_flt"] = median(replay_flt);
  state.counters["replay_sys_ms"] = median(replay_sys);
  state.counters["all_sys_ms"] = median(all_sys);
}

// ---- raw range answers vs pread of the same bytes

constexpr uint64_t kRangeFrom = 5000, kRangeTo = 5511;

void BM_RawRange(benchmark::State& state) {
  auto& r = read_log();
  uint64_t bytes = 0;
  for (auto _ : state) {
    ormek_relays::serve_read::RawAnswer answer(true, 64ull << 20);
    answer.add_log_range(r.dir, kRangeFrom, kRangeTo);
    if (answer.records() != kRangeTo - kRangeFrom + 1) state.SkipWithError("short range");
    const auto out = answer.finish();
    bytes += out.size() - ormek_relays::serve_read::kMagicSize;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_PreadRange(benchmark::State& state) {
  auto& r = read_log();
  uint64_t start = 0, end = 0;
  {
    auto log = ChainLog::open(r.dir);  // only to learn the byte range
    const auto offs = log->offsets();
    start = offs[kRangeFrom];
    end = offs[kRangeTo + 1];
  }
  const fs::path file = r.dir / "chain.log";
  std::vector<uint8_t> buf(end - start);
  uint64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t done = 0;
    while (done < buf.size()) {
      const ssize_t got = ::pread(fd, buf.data() + done, buf.size() - done, off_t(start + done));
      if (got <= 0) break;
      done += uint64_t(got);
    }
    ::close(fd);
    bytes += done;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// pread of the same bytes into a fresh vector of the answer's size: what any answer
// handed over as a byte vector costs at least (the allocation and its zero fill).
void BM_PreadFresh(benchmark::State& state) {
  auto& r = read_log();
  uint64_t start = 0, end = 0;
  {
    auto log = ChainLog::open(r.dir);
    const auto offs = log->offsets();
    start = offs[kRangeFrom];
    end = offs[kRangeTo + 1];
  }
  const fs::path file = r.dir / "chain.log";
  if (end <= start || end - start > (size_t{1} << 30)) {
    state.SkipWithError("bad range");
    return;
  }
  const size_t n = size_t(end - start);
  uint64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes out(ormek_relays::serve_read::kMagicSize + n);
    const ssize_t got = ::pread(fd, out.data() + ormek_relays::serve_read::kMagicSize, n, off_t(start));
    ::close(fd);
    bytes += got > 0 ? uint64_t(got) : 0;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// Raw range answers, pread into one reused buffer, pread into a fresh answer-sized vector
// and pread into a fresh buffer that is not zero-filled, answer by answer in turn (the
// order rotates), so all four meet the same load. The last is what an answer handed over
// in a buffer type without the vector's zero fill could reach. Counters: the medians over
// the rounds of pread's time over the answer's (above 1: the answer is faster), of the
// fresh vector's and the unfilled buffer's over pread's, and the median times.
void BM_RawAgainstPreadInTurn(benchmark::State& state) {
  auto& r = read_log();
  uint64_t start = 0, end = 0;
  {
    auto log = ChainLog::open(r.dir);
    const auto offs = log->offsets();
    start = offs[kRangeFrom];
    end = offs[kRangeTo + 1];
  }
  const fs::path file = r.dir / "chain.log";
  if (end <= start || end - start > (size_t{1} << 30)) {
    state.SkipWithError("bad range");
    return;
  }
  const size_t n = size_t(end - start);
  std::vector<uint8_t> reused(n);
  auto pread_into = [&](uint8_t* out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, out + done, n - done, off_t(start + done));
      if (got <= 0) break;
      done += size_t(got);
    }
    ::close(fd);
    return done == n;
  };
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto us = [](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  std::vector<double> to_pread, to_fresh, raw_us, pread_us, fresh_us, unfilled_us, fresh_pread, unfilled_pread;
  uint64_t round = 0;
  for (auto _ : state) {
    double t[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const int which = int((round + uint64_t(k)) % 4);
      const auto t0 = now();
      if (which == 0) {
        ormek_relays::serve_read::RawAnswer answer(true, 64ull << 20);
        answer.add_log_range(r.dir, kRangeFrom, kRangeTo);
        const auto out = answer.finish();
        if (answer.records() != kRangeTo - kRangeFrom + 1 || out.size() != ormek_relays::serve_read::kMagicSize + n)
          state.SkipWithError("short range");
        benchmark::DoNotOptimize(out.data());
      } else if (which == 1) {
        if (!pread_into(reused.data())) state.SkipWithError("short pread");
        benchmark::DoNotOptimize(reused.data());
      } else if (which == 2) {
        Bytes out(ormek_relays::serve_read::kMagicSize + n);
        if (!pread_into(out.data() + ormek_relays::serve_read::kMagicSize)) state.SkipWithError("short pread");
        benchmark::DoNotOptimize(out.data());
      } else {
        auto out = std::make_unique_for_overwrite<uint8_t[]>(ormek_relays::serve_read::kMagicSize + n);
        if (!pread_into(out.get() + ormek_relays::serve_read::kMagicSize)) state.SkipWithError("short pread");
        benchmark::DoNotOptimize(out.get());
      }
      t[which] = us(t0, now());
    }
    ++round;
    raw_us.push_back(t[0]);
    pread_us.push_back(t[1]);
    fresh_us.push_back(t[2]);
    unfilled_us.push_back(t[3]);
    fresh_pread.push_back(t[2] > 0 ? t[1] / t[2] : 0.0);
    unfilled_pread.push_back(t[3] > 0 ? t[1] / t[3] : 0.0);
    to_pread.push_back(t[0] > 0 ? t[1] / t[0] : 0.0);
    to_fresh.push_back(t[0] > 0 ? t[2] / t[0] : 0.0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["vs_pread"] = median(to_pread);
  state.counters["vs_fresh"] = median(to_fresh);
  state.counters["raw_us"] = median(raw_us);
  state.counters["pread_us"] = median(pread_us);
  state.counters["fresh_us"] = median(fresh_us);
  state.counters["unfilled_us"] = median(unfilled_us);
  state.counters["fresh_vs_pread"] = median(fresh_pread);
  state.counters["unfilled_vs_pread"] = median(unfilled_pread);
}

// ---- header pages ('V', the dashboard's chunk answers) vs the same page from whole blocks

constexpr uint64_t kPageBlocks = 10000;

// A log of small blocks (one event each, the devnet's kind of block) for header pages.
struct PageLog {
  fs::path dir = root() / "pages";
  PageLog() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto log = ChainLog::open(dir);
    for (uint64_t h = 0; h < kPageBlocks; ++h)
      (void)log->append_bytes(ormek_chain_log::testing::record_of(ormek_chain_log::testing::seeded_block(h, 11, nullptr, 1)));
    (void)log->sync();
  }
};
PageLog& page_log() {
  static PageLog p;
  return p;
}

// A header job's page of 10,000 headers as the server builds it (read_headers_range: each
// header read from its record's body head, a batch of records at a time on every core),
// the same page from the body heads one record after another on one thread, and from
// records decoded into whole blocks one after another (how the job read them before),
// page by page in turn, the order rotating. Counters: the median whole-block time over
// the served and over the one-thread body-head time (above 1: faster than whole blocks),
// the median times per page, and the CPU of every thread per page (on a loaded machine the
// one-thread readings' CPU is the steadier comparison).
void BM_HeaderPageInTurn(benchmark::State& state) {
  auto& p = page_log();
  namespace sr = ormek_relays::serve_read;
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::vector<double> served_ratio, head1_ratio, served_ms, head1_ms, whole_ms, cpu[3];
  uint64_t round = 0;
  for (auto _ : state) {
    double t[3] = {0, 0, 0};
    Bytes pages[3];
    for (int k = 0; k < 3; ++k) {
      const int which = int((round + uint64_t(k)) % 3);
      const double c0 = process_cpu_ms();
      const auto t0 = now();
      std::vector<ormek_header::OrmekBlockHeaderV0> headers;
      if (which == 0) {
        headers = sr::read_headers_range(p.dir, 0, kPageBlocks - 1);
      } else {
        for (auto& rec : sr::read_records_range_budget(p.dir, 0, kPageBlocks - 1, false, 0).records) {
          if (which == 1) {
            if (auto h = sr::record_header(rec)) headers.push_back(std::move(*h));
          } else if (auto b = ormek_chain_log::chain_log::decode_record(rec)) {
            headers.push_back(std::move(b->header));
          }
        }
      }
      pages[which] = sr::encode_headers(headers, 5);
      t[which] = ms(t0, now());
      cpu[which].push_back(process_cpu_ms() - c0);
      if (headers.size() != kPageBlocks) state.SkipWithError("short page");
    }
    if (pages[0] != pages[1] || pages[0] != pages[2]) state.SkipWithError("the pages differ");
    ++round;
    served_ms.push_back(t[0]);
    head1_ms.push_back(t[1]);
    whole_ms.push_back(t[2]);
    served_ratio.push_back(t[0] > 0 ? t[2] / t[0] : 0.0);
    head1_ratio.push_back(t[1] > 0 ? t[2] / t[1] : 0.0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["whole_over_served"] = median(served_ratio);
  state.counters["whole_over_head1"] = median(head1_ratio);
  state.counters["served_ms"] = median(served_ms);
  state.counters["head1_ms"] = median(head1_ms);
  state.counters["whole_ms"] = median(whole_ms);
  state.counters["served_cpu_ms"] = median(cpu[0]);
  state.counters["head1_cpu_ms"] = median(cpu[1]);
  state.counters["whole_cpu_ms"] = median(cpu[2]);
}


BENCHMARK(BM_Append)->Arg(2048)->Arg(65536)->MinTime(1.0);
BENCHMARK(BM_RawWrite)->Arg(2048)->Arg(65536)->MinTime(1.0);
BENCHMARK(BM_Fdatasync)->MinTime(1.0);
BENCHMARK(BM_ReplayFrom)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReplaySkipToTip)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeOneThread)->MinTime(1.0);
BENCHMARK(BM_DecodeAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodingThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClockThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayAgainstDecodeInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_LongReplayRounds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_RawRange)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PreadRange)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PreadFresh)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RawAgainstPreadInTurn)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HeaderPageInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);


// Collects each run's time per iteration so the ratios can be printed after the table.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;      // real time per iteration in nanoseconds
  std::map<std::string, double> thread_ns;  // CPU time of the timing thread per iteration
  std::map<std::string, double> cpu_ms;     // the cpu_ms counter, where there is one
  std::map<std::string, std::map<std::string, double>> counters;  // every counter of a run
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ns[r.benchmark_name()] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
        thread_ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * unit_ns(r.time_unit);
        if (auto it = r.counters.find("cpu_ms"); it != r.counters.end()) cpu_ms[r.benchmark_name()] = it->second;
        for (const auto& [k, v] : r.counters) counters[r.benchmark_name()][k] = v;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  static double unit_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kSecond: return 1e9;
      default: return 1.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& n) -> double {
    auto it = rep.ns.find(n);
    return it == rep.ns.end() ? 0.0 : it->second;
  };
  auto ratio = [](double ours_ns, double theirs_ns) { return ours_ns > 0 ? theirs_ns / ours_ns : 0.0; };
  const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("\n== ratios (ours / reference; above 1 is faster)\n");
  for (const char* size : {"2048", "65536"}) {
    const double a = get(std::string("BM_Append/") + size + "/min_time:1.000");
    const double w = get(std::string("BM_RawWrite/") + size + "/min_time:1.000");
    std::printf("appends of %s B records vs write(2) of the same frames: %.2fx\n", size, ratio(a, w));
  }
  const double sync = get("BM_Fdatasync/min_time:1.000");
  const double a2 = get("BM_Append/2048/min_time:1.000");
  std::printf("2 KiB appends vs the disk's fdatasync rate: %.0fx\n", ratio(a2, sync));
  const double replay = get("BM_ReplayFrom/min_time:2.000");
  const double seq = get("BM_SequentialRead/min_time:1.000");
  auto get_cpu = [&](const std::string& n) -> double {
    auto it = rep.thread_ns.find(n);
    return it == rep.thread_ns.end() ? 0.0 : it->second;
  };
  // One thread's decoding by its CPU time: on a loaded machine its wall time counts the
  // waits for a core, which would make the floor easier than it is.
  const double decode_all = get_cpu("BM_DecodeOneThread/min_time:1.000") * double(kBlocks) / cores;
  const double floor = std::max(seq, decode_all);  // the slower of the two references
  std::printf("replay_from (no-op callback) vs min(sequential read, %.0f cores x one-thread decode): %.2fx "
              "(read %.1f ms, decode at %.0f cores %.1f ms, replay %.1f ms)\n",
              cores, ratio(replay, floor), seq / 1e6, cores, decode_all / 1e6, replay / 1e6);
  const double decode_free = get("BM_DecodeAllCores/min_time:2.000/real_time");
  std::printf("replay_from vs min(sequential read, decoding on every core now): %.2fx (decode on %.0f threads %.1f ms "
              "= %.1f cores free)\n",
              ratio(replay, std::max(seq, decode_free)), cores, decode_free / 1e6,
              decode_free > 0 ? decode_all * cores / decode_free : 0.0);
  if (auto it = rep.counters.find("BM_ReplayAgainstDecodeInTurn/min_time:4.000/real_time"); it != rep.counters.end())
    std::printf("replay_from vs decoding on every core, pass by pass in turn: %.2fx (median of the pairs; replay %.1f ms, "
                "decode %.1f ms = %.1f cores free; that replay vs the %.0f-core floor: %.2fx)\n",
                it->second["ratio"], it->second["replay_ms"], it->second["decode_ms"],
                it->second["decode_ms"] > 0 ? decode_all * cores / (it->second["decode_ms"] * 1e6) : 0.0, cores,
                ratio(it->second["replay_ms"] * 1e6, floor));
  if (auto it = rep.counters.find("BM_LongReplayRounds/iterations:7/real_time"); it != rep.counters.end()) {
    auto& c = it->second;
    std::printf("long log (%.0f blocks), round by round (medians of 7): replay_from (no-op callback) vs min(sequential "
                "read, %.0f cores x one-thread decode): %.2fx (read %.1f ms, one-thread decode %.2f us a block = %.1f ms "
                "at %.0f cores, replay %.1f ms)\n",
                c["blocks"], cores, c["literal"], c["seq_ms"], c["dec1_us"], c["dec1_us"] * c["blocks"] / cores / 1e3,
                cores, c["replay_ms"]);
    std::printf("  the same against the cores the clock loop found: %.2fx (%.1f cores: one thread %.1f ms, %.0f threads "
                "%.1f ms); vs decoding on every core: %.2fx (%.1f ms); CPU over one-thread decoding: replay %.2fx, "
                "decoding on every core %.2fx; system CPU: replay %.1f ms, decoding on every core %.1f ms; replay's "
                "page faults %.0f\n",
                c["vs_capacity"], c["capacity"], c["clk1_ms"], cores, c["clkn_ms"], c["vs_all"], c["all_ms"],
                c["replay_cpu"], c["all_cpu"], c["replay_sys_ms"], c["all_sys_ms"], c["replay_flt"]);
  }
  const double one_cpu = get_cpu("BM_DecodeOneThread/min_time:1.000") * double(kBlocks) / 1e6;
  auto cpu = [&](const char* n) { return rep.cpu_ms.count(n) ? rep.cpu_ms[n] : 0.0; };
  std::printf("CPU of all threads over one-thread decoding of the same blocks (%.0f ms): replay_from %.2fx, "
              "decoding on every core %.2fx\n",
              one_cpu, one_cpu > 0 ? cpu("BM_ReplayFrom/min_time:2.000") / one_cpu : 0.0,
              one_cpu > 0 ? cpu("BM_DecodeAllCores/min_time:2.000/real_time") / one_cpu : 0.0);
  std::printf("skipping to the tip by probe vs sequential read: %.2fx\n",
              ratio(get("BM_ReplaySkipToTip/min_time:1.000"), seq));
  std::printf("raw range answers vs pread of the same bytes: %.2fx\n",
              ratio(get("BM_RawRange/min_time:1.000"), get("BM_PreadRange/min_time:1.000")));
  std::printf("the same by CPU time of the thread (the copies are system time; waits for a core left out): %.2fx\n",
              ratio(get_cpu("BM_RawRange/min_time:1.000"), get_cpu("BM_PreadRange/min_time:1.000")));
  std::printf("raw range answers vs pread into a fresh answer-sized vector: %.2fx; that vector vs pread: %.2fx\n",
              ratio(get("BM_RawRange/min_time:1.000"), get("BM_PreadFresh/min_time:1.000")),
              ratio(get("BM_PreadFresh/min_time:1.000"), get("BM_PreadRange/min_time:1.000")));
  if (auto it = rep.counters.find("BM_RawAgainstPreadInTurn/min_time:2.000/real_time"); it != rep.counters.end())
    std::printf("raw range answers vs pread, answer by answer in turn: %.2fx (median of the rounds; answer %.1f us, "
                "pread %.1f us); vs pread into a fresh answer-sized vector: %.2fx (%.1f us, itself %.2fx pread); "
                "a fresh buffer without zero fill: %.2fx pread (%.1f us)\n",
                it->second["vs_pread"], it->second["raw_us"], it->second["pread_us"], it->second["vs_fresh"],
                it->second["fresh_us"], it->second["fresh_vs_pread"], it->second["unfilled_vs_pread"],
                it->second["unfilled_us"]);
  if (auto it = rep.counters.find("BM_HeaderPageInTurn/min_time:3.000/real_time"); it != rep.counters.end()) {
    auto& c = it->second;
    const double n = double(kPageBlocks) / 1000.0;  // ms per page -> us per header
    std::printf("a header page of %llu headers ('V') vs the same page from whole blocks, page by page in turn "
                "(medians): as served %.2fx (%.1f ms = %.2f us a header), body heads on one thread %.2fx (%.1f ms = "
                "%.2f us); whole blocks %.1f ms = %.2f us a header; CPU of all threads a page: served %.1f ms, "
                "body heads %.1f ms, whole blocks %.1f ms\n",
                (unsigned long long)kPageBlocks, c["whole_over_served"], c["served_ms"], c["served_ms"] / n,
                c["whole_over_head1"], c["head1_ms"], c["head1_ms"] / n, c["whole_ms"], c["whole_ms"] / n,
                c["served_cpu_ms"], c["head1_cpu_ms"], c["whole_cpu_ms"]);
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  benchmark::Shutdown();
  return 0;
}
