// The GPU engine: batches of `GpuBlake4::search` over a running nonce base, the solution
// of a find built on the processor (lane-A word and VDF), submitted with the miner client,
// progress written straight into the shared MinerStats. A device that cannot be used is
// recorded ("GPU init failed: ..." / "GPU search failed: ..."), left in the note file
// "ormek-miner-gpu.log" of the working directory, reported to the node, and `gpu_failed`
// is raised so that the supervisor goes on with the CPU.
//
// Before the first challenge is fetched the device runs one throwaway batch of the passes'
// own size: an OpenCL runtime may finish building the kernel for a launch shape only at its
// first launch (pocl does, for seconds), and a challenge fetched before that would be stale
// by its first find.
//
// Each height starts at this process's per-height nonce base and every pass continues
// where the last one at that height stopped; a pass ends after a find or after at least
// 1 s of batches without one, and the next pass fetches the challenge again. Runs on its
// own thread; locks the shared record only for bookkeeping, never during a search.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/engine.hpp"

namespace vesk_miner::engine {

inline constexpr const char* kGpuNoteFile = "ormek-miner-gpu.log";
inline constexpr uint64_t kGpuDefaultBatch = 16'777'216;
inline constexpr uint64_t kGpuMinBatch = 4096;
inline constexpr std::chrono::milliseconds kGpuPassWithoutFind{1000};

// Settings read once when the loop starts.
struct GpuLoopSettings {
  uint64_t batch = kGpuDefaultBatch;  // ORMEK_GPU_BATCH: below 4096 or unparsable: the default
  uint64_t throttle_ms = 0;           // ORMEK_GPU_THROTTLE_MS: sleep after a batch without a find
  static GpuLoopSettings from_env();
};
// The value readings behind from_env (an unset variable is none).
uint64_t gpu_batch_from(const std::optional<std::string>& value) noexcept;
uint64_t gpu_throttle_ms_from(const std::optional<std::string>& value) noexcept;

// What a GPU run talks to once the device is open: the node, the device, the VDF, the
// clock. The real run binds them to MinerClient, GpuBlake4, block_for_nonce and the steady
// clock; tests bind scripted ones.
class GpuRunPorts {
 public:
  virtual ~GpuRunPorts() = default;
  virtual vesk_core::Result<client::Challenge, std::string> fetch_challenge(double hps) = 0;
  virtual vesk_core::Result<client::SubmitResult, std::string> submit(const client::Submission& submission) = 0;
  virtual vesk_core::Result<std::optional<uint64_t>, std::string> search(vesk_core::ByteSpan header, uint64_t target,
                                                                         uint64_t nonce_base, uint64_t count) = 0;
  // One batch of `count` nonces on a header no challenge has, its answer dropped.
  virtual vesk_core::Result<void, std::string> warm_up(uint64_t count) = 0;
  // Ends early (a block without a proof) once `stop` is set.
  virtual DualLaneBlock prove(vesk_core::ByteSpan header, uint64_t nonce, uint64_t t,
                              const std::atomic<bool>& stop) = 0;
  virtual std::optional<u128> balance() = 0;
  virtual void report(const std::string& message) = 0;                  // report_diag
  virtual void write_status(const MinerStats& stats) = 0;               // write_miner_status, lock held
  virtual void sleep(std::chrono::microseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The warm-up, then the passes of a GPU run, until `engine_stop` (seen before the warm-up,
// every batch and after every pass) or a search failure (the warm-up's too): then
// `last_error`, the "✗ ... — falling back to CPU" line, the note file and the report, and
// `gpu_failed` is raised.
void run_gpu_passes(GpuRunPorts& ports, const std::string& wallet, SharedStats& stats,
                    const std::atomic<bool>& engine_stop, std::atomic<bool>& gpu_failed,
                    const std::atomic<uint64_t>& throttle_us, const GpuLoopSettings& settings, uint64_t pid);

// The GPU engine the supervisor starts (its GpuMiningLoop seam).
void gpu_mining_loop(const std::string& node_url, const std::string& wallet, Stats stats, Flag engine_stop,
                     Flag gpu_failed, Throttle throttle_us);

// Installs gpu_mining_loop as the supervisor's GPU engine; programs that offer GPU mining
// call it once at start-up.
void install_gpu_engine() noexcept;

}  // namespace vesk_miner::engine
