// The mining engine: a supervisor that runs the CPU engine (one worker per core, merged
// into one shared statistics record) or the GPU engine, switches between them, watches the
// GPU's temperature and leaves a one-line status file for other programs on the machine.
//
// Threads of a run: the supervisor, the thermal watcher, and either the CPU merge thread
// with its n workers or the GPU loop. Every lock is held only for short bookkeeping, and
// no code holds two at once. Nothing is joined: threads end by returning once their stop
// flag is set. The wallet text goes to the node as given; no seed or key passes here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace vesk_miner::engine {

__extension__ typedef unsigned __int128 u128;

inline constexpr std::size_t kLogLines = 200;  // the log ring keeps the newest 200 lines
inline constexpr std::size_t kSolveTimes = 80;  // and the 80 latest solve durations
inline constexpr std::size_t kMaxLogLineBytes = 512;  // a log line's bytes at most (push_log)
inline constexpr uint64_t kCpuPassNonces = 4'000'000;  // a CPU pass, then a fresh challenge
inline constexpr std::string_view kMinerVersion = "0.2.1";
inline constexpr const char* kStatusFile = "ormek-miner-status.json";

// What a mining run reports. A fresh record: empty queues and mode, no error, zeros,
// not connected.
struct MinerStats {
  std::deque<uint64_t> solve_ms;  // recent passes that ended in a submission, oldest first
  std::deque<std::string> log;    // display lines, newest first (push_log)
  u128 balance = 0;               // base units (1 coin = 10^10)
  std::string mode;               // "CPU", "GPU", "CPU×n"
  std::optional<std::string> last_error;
  uint64_t shares_ok = 0;
  uint64_t shares_bad = 0;
  uint64_t last_height = 0;
  double last_solve_ms = 0;
  double hashrate = 0;  // lane-A words per second
  double vdf_rate = 0;  // VDF iterations per second of the latest solution's pass
  uint64_t last_vdf_t = 0;
  double net_hps = 0;
  double block_interval_ms = 0;  // smoothed milliseconds per height advance
  uint32_t difficulty_bits = 0;  // leading zero bits of the latest blake4_target (64 for 0)
  bool connected = false;
};

// A record shared between threads: lock `mu` for every read and write of `s`.
struct SharedStats {
  std::mutex mu;
  MinerStats s;
};
using Stats = std::shared_ptr<SharedStats>;
using Flag = std::shared_ptr<std::atomic<bool>>;       // stop, use_gpu, gpu_failed, engine_stop
using Throttle = std::shared_ptr<std::atomic<uint64_t>>;  // µs the GPU loop sleeps after a batch

// The summed hash rate of a CPU pool, written by the merge step, read by every worker.
struct SharedRate {
  std::mutex mu;
  double rate = 0;
};

Stats make_stats();
Flag make_flag(bool value = false);

// Runs a mining run until `stop`: starts the thermal watcher, then every 200 ms starts the
// engine `use_gpu` asks for when it differs from the running one (the old one is told to
// stop and not waited for). A raised `gpu_failed` is consumed, clears `use_gpu` and logs
// "↩ GPU unavailable — switched to CPU". Returns after telling the engine to stop.
void supervisor(const std::string& node_url, const std::string& wallet, Stats stats, Flag stop, Flag use_gpu,
                Flag gpu_failed);

// The GPU engine the supervisor starts when `use_gpu` is set: runs until `engine_stop`,
// a GPU failure (raising `gpu_failed`) or a client set-up failure, writing into `stats`
// (the shared record) and sleeping `throttle_us` after each batch.
using GpuMiningLoop = void (*)(const std::string& node_url, const std::string& wallet, Stats stats,
                               Flag engine_stop, Flag gpu_failed, Throttle throttle_us);
// Installs the GPU engine (`gpu_mining_loop`) for every later GPU start. Until one is
// installed a GPU start records "GPU init failed: no GPU engine in this build", logs it
// with "✗ " and raises `gpu_failed`, so the supervisor continues on the CPU.
void set_gpu_mining_loop(GpuMiningLoop loop) noexcept;

// The CPU engine: n workers (ORMEK_MINE_THREADS, else the logical processors) and a merge
// of their records into `stats` every 300 ms, until `engine_stop`.
void spawn_cpu_workers(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop);

// One CPU worker on its own record: fetch, scan, prove, submit, until `engine_stop` (seen
// between passes) or a client set-up failure ("client init: ...").
void mining_loop(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop,
                 uint64_t index, std::shared_ptr<SharedRate> shared_rate);

// Worker count from ORMEK_MINE_THREADS: an unsigned decimal (optional "+"), at most
// 4 x `logical`; unset, unparsable, 0 or above that bound: `logical` (at least 1).
uint64_t worker_count(const char* setting, uint64_t logical) noexcept;

// The per-height nonce base of worker `index` for process id `pid`:
// (pid << 32) ^ rotl(index * 0xbf58476d1ce4e5b9, 21) ^ (height * 0x9e3779b97f4a7c15).
uint64_t nonce_base(uint64_t pid, uint64_t index, uint64_t height) noexcept;

// Leading zero bits of a target, 64 for 0.
uint32_t difficulty_bits(uint64_t target) noexcept;

// Inserts `line` as the newest (first) line, keeping at most 200. A line over 512 bytes
// (a node's refusal reason can fill its whole 1 MiB answer) is cut at the start of a
// character to end in "…" within 512 bytes, and keeps no room beyond what it holds.
void push_log(std::deque<std::string>& log, std::string line);

// GET {node_url}/api/v1/balance?wallet={wallet} (30 s): the digits after the first
// "balance": key, quotes and white space skipped; none on any failure.
std::optional<u128> fetch_balance(const std::string& node_url, const std::string& wallet);
// The reading of a balance answer body, as fetch_balance does it.
std::optional<u128> parse_balance(std::string_view body) noexcept;

// POSTs "[ormek-miner v0.2.1] message" (line feeds as " | ") to {node_url}/api/v1/diag
// (5 s); every failure ignored.
void report_diag(const std::string& node_url, std::string_view message);

// ---- thermal guard ----

struct ThermalGuard {
  double throttle_c = 85;    // ORMEK_GPU_TEMP_THROTTLE
  double disable_c = 90;     // ORMEK_GPU_TEMP_DISABLE
  double unthrottle_c = 80;  // ORMEK_GPU_TEMP_UNTHROTTLE
  uint64_t sleep_ms = 50;    // ORMEK_GPU_THERMAL_SLEEP_MS
  bool throttled = false;
  static ThermalGuard from_env();
  // One reading `celsius`: adjusts `throttle_us`, may raise `gpu_failed`, logs into `stats`.
  void apply(double celsius, SharedStats& stats, std::atomic<bool>& gpu_failed, std::atomic<uint64_t>& throttle_us);
};

// The first GPU's temperature from `nvidia-smi` (found on PATH); none when the tool is
// missing, fails, or prints no number.
std::optional<double> read_gpu_temperature();

// Until `stop`: a reading every `period` (10 s), applied through a ThermalGuard.
void thermal_watch(Stats stats, Flag gpu_failed, Flag stop, Throttle throttle_us,
                   std::chrono::milliseconds period = std::chrono::milliseconds(10'000));

// ---- status file ----

// The one-line JSON of a record (keys ts, connected, hashrate, vdf_rate, shares_ok,
// shares_bad, balance, last_height, mode, wallet; strings escaped).
std::string miner_status_line(const MinerStats& stats, std::string_view wallet, uint64_t unix_seconds);

// Writes the status line to `ormek-miner-status.json` in the temporary directory, at most
// once per wall-clock second (process-wide); through an exclusively created sibling (0600,
// never following a link) and a rename. Called with the record's lock held. Errors ignored.
void write_miner_status(const MinerStats& stats, std::string_view wallet);

// Threads started by mining runs that have not returned yet (tests wait for 0).
std::size_t running_engine_threads() noexcept;

// Tests: the directory the status file goes to (empty: the temporary directory again), and
// forgetting the last write second.
void set_status_dir_for_tests(std::string dir);

}  // namespace vesk_miner::engine
