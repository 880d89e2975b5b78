// The lane-A nonce scan on an OpenCL device. `GpuBlake4::open` lists the devices of the
// machine, ranks them by name and opens the first on which the search program builds;
// `search` scans one batch of consecutive nonces and reports a nonce whose word meets the
// target. The OpenCL runtime ("libOpenCL.so.1") is loaded with dlopen on first use, so the
// miner has no link-time OpenCL dependency; a missing runtime or entry point surfaces as
// "DLOPEN_RUNTIME_LOAD_FAILED" / "DLOPEN_FUNCTION_NOT_AVAILABLE", every other failure by
// its OpenCL name (CL_INVALID_VALUE, ...).
//
// Both operations leave a log in the working directory, rewritten whole each time:
// "ormek-gpu-init.log" (every `open`) and "ormek-gpu-search.log" (a failing `search`).
// A GpuBlake4 is used by one thread at a time; distinct objects are independent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_miner::gpu {

// The search program (OpenCL C, `blake4.cl`): kernels `blake4_search` and `blake4_words`
// over one definition of the lane-A compression; a work-item takes 64 consecutive nonces,
// LANES at once. Compiled at run time with "-D LANES=n" (`program_options`).
extern const std::string_view kBlake4Program;

inline constexpr const char* kInitLogFile = "ormek-gpu-init.log";
inline constexpr const char* kSearchLogFile = "ormek-gpu-search.log";
// Nonces per work-item: a batch covers whole work-items.
inline constexpr uint64_t kItemNonces = 64;
inline constexpr uint64_t kMaxWordsCount = uint64_t(1) << 24;  // words(): 128 MiB of answers at most
// Work-items per group at most, below the device's own limit for the kernel.
inline constexpr uint64_t kMaxGroupItems = 256;

// The order in which candidate devices are tried: a stable sort on the lower-cased name,
// names containing "nvidia", "geforce", "rtx", "radeon" or "amd" first. Returns indices
// into `names`.
std::vector<size_t> rank_device_names(const std::vector<std::string>& names);

// Nonces a batch of `count` actually covers: count rounded up to a multiple of 64.
// Precondition: 1 <= count <= 2^64 - 64.
constexpr uint64_t global_size(uint64_t count) noexcept {
  return (count + kItemNonces - 1) / kItemNonces * kItemNonces;
}

// Nonces a work-item hashes at once (the program's LANES): the device's native vector
// width for 32-bit integers on a CPU device (one nonce per SIMD lane), 1 on any other
// device; a width that is not a power of two up to 16 gives 1.
uint32_t lanes_for_device(bool cpu_device, uint32_t native_int_width) noexcept;

// The build options of the search program for `lanes` nonces at once.
std::string program_options(uint32_t lanes);

// The work-group size of a batch of `items` work-items: the largest power of two that
// divides `items` and is at most both `device_max` (the kernel's limit on the device) and
// kMaxGroupItems; at least 1.
uint64_t group_items(uint64_t items, uint64_t device_max) noexcept;

// The standard name of an OpenCL error code ("CL_OUT_OF_RESOURCES"); unknown codes as
// "CL_ERROR(<code>)".
std::string cl_error_name(int32_t code);

class GpuBlake4 {
 public:
  // Opens the best device. The error text starts with the whole init log.
  static vesk_core::Result<GpuBlake4, std::string> open();

  GpuBlake4(GpuBlake4&&) noexcept;
  GpuBlake4& operator=(GpuBlake4&&) noexcept;
  GpuBlake4(const GpuBlake4&) = delete;
  GpuBlake4& operator=(const GpuBlake4&) = delete;
  ~GpuBlake4();

  // Scans nonces nonce_base .. nonce_base + global_size(count) - 1 (wrapping) with
  // `rounds` rounds of the compression over the first min(len, 56) header bytes. Gives a
  // nonce whose word is at most `target` (the first claim wins, not necessarily the
  // lowest), none when no word meets it. `count` must be in
  // [1, 2^64 - 64]. No retry; a failure is also written to "ormek-gpu-search.log".
  vesk_core::Result<std::optional<uint64_t>, std::string> search(vesk_core::ByteSpan header, uint64_t target,
                                                                 uint32_t rounds, uint64_t nonce_base,
                                                                 uint64_t count);

  // The device's words for nonces nonce_base .. nonce_base + global_size(count) - 1
  // (the `blake4_words` kernel): lets the device be checked against the CPU word. `count`
  // must be in [1, kMaxWordsCount].
  vesk_core::Result<std::vector<uint64_t>, std::string> words(vesk_core::ByteSpan header, uint32_t rounds,
                                                              uint64_t nonce_base, uint64_t count);

  // The OpenCL device name, "unknown" when it could not be read.
  const std::string& device_name() const noexcept { return device_name_; }
  // Nonces a work-item hashes at once in the program built for the device.
  uint32_t lanes() const noexcept { return lanes_; }

 private:
  GpuBlake4() = default;
  void release() noexcept;
  // Writes the block words to the device unless they are the ones already there.
  vesk_core::Result<void, std::string> load_words(const std::array<uint32_t, 16>& words);
  friend struct Opener;

  const void* api_ = nullptr;  // the runtime's entry points this device was opened through
  void* context_ = nullptr;
  void* queue_ = nullptr;
  void* search_kernel_ = nullptr;
  void* words_kernel_ = nullptr;
  // Kept for the life of the object: the block words (rewritten only when the header
  // changes), and the found nonce and flag (host-mapped; the flag is set back to 0 only
  // after a hit, so a batch without one exchanges nothing but the flag's mapping).
  void* base_buf_ = nullptr;
  void* nonce_buf_ = nullptr;
  void* flag_buf_ = nullptr;
  std::optional<std::array<uint32_t, 16>> loaded_words_;
  bool flag_clear_ = true;  // false from a kernel's launch until its flag is known to be 0 again
  uint32_t lanes_ = 1;
  uint64_t search_max_items_ = 1;  // the kernels' work-group limits on the device
  uint64_t words_max_items_ = 1;
  std::string device_name_;
};

namespace testing {
// Test-only: the file name the OpenCL runtime is loaded from (default "libOpenCL.so.1"),
// taking effect at the next OpenCL call of the process.
void set_opencl_library(std::string file);
// Test-only: the lanes the next `open` builds the program for, whatever the device (a GPU's
// 1 on pocl's CPU device); 0 goes back to the device's own.
void set_lanes(uint32_t lanes);
}  // namespace testing

}  // namespace vesk_miner::gpu
