// The machine's GPU (from `nvidia-smi`) and memory (from /proc/meminfo), and the GPU-load
// sampler of a running answer.
#include <chrono>
#include <thread>

#include "vesk_codec/error.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "runtime/models_detail.hpp"
#include "vesk_platform/memory.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_top::vesk_moe {
namespace {

// The driver tool answers in well under a second; one that hangs (a wedged driver) is
// not waited for longer than this.
constexpr std::chrono::seconds kToolTimeout{10};

std::optional<vesk_platform::ProcessOutput> run_tool(const std::vector<std::string>& argv) {
  vesk_platform::ProcessOptions options;
  options.timeout = kToolTimeout;
  options.max_output = 64 << 10;  // a line per GPU
  auto r = vesk_platform::run_process(argv, options);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<GpuLine> parse_gpu_lines(std::string_view output) {
  std::string text = vesk_codec::utf8_lossy(output);
  std::optional<GpuLine> best;
  for (std::string_view line : lines_of(text)) {
    size_t comma = line.find(',');
    auto mib = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(line.substr(0, comma)));
    if (!mib) continue;  // "[N/A]" and the like
    std::string name = comma == std::string_view::npos
                           ? std::string("GPU")
                           : std::string(vesk_core::trim_unicode_whitespace(line.substr(comma + 1)));
    if (!best || *mib > best->mib) best = GpuLine{*mib, std::move(name)};
  }
  return best;
}

std::vector<uint64_t> parse_load_line(std::string_view line) {
  std::vector<uint64_t> out;
  while (true) {
    size_t comma = line.find(',');
    if (auto n = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(line.substr(0, comma))))
      out.push_back(*n);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

GpuLoad load_from_output(std::string_view output) {
  std::string text = vesk_codec::utf8_lossy(output);
  auto lines = lines_of(text);
  GpuLoad load;
  if (lines.empty()) return load;
  auto numbers = parse_load_line(lines.front());
  if (numbers.size() != 3) return load;
  load.gpu_util_pct = static_cast<uint32_t>(std::min<uint64_t>(numbers[0], UINT32_MAX));
  load.vram_used_mib = numbers[1];
  load.vram_total_mib = numbers[2];
  return load;
}

void sample_load_with(GpuLoadCell& cell, const std::atomic<bool>& stop, const SamplerSteps& steps) {
  const bool local = steps.is_local();
  while (!stop.load()) {
    steps.sleep_second();
    GpuLoad sample;
    if (local) {
      if (auto out = steps.read_tool()) sample = load_from_output(*out);
    }
    std::lock_guard lock(cell.mu);
    cell.load.vram_used_mib = sample.vram_used_mib;
    cell.load.vram_total_mib = sample.vram_total_mib;
    cell.load.gpu_util_pct = sample.gpu_util_pct;
    cell.load.cpu_util_pct = std::nullopt;
  }
}

}  // namespace detail

std::pair<std::optional<uint64_t>, std::optional<std::string>> detect_gpu() {
  auto out = run_tool({"nvidia-smi", "--query-gpu=memory.total,name", "--format=csv,noheader,nounits"});
  if (!out || out->exit_code != 0) return {std::nullopt, std::nullopt};
  auto gpu = detail::parse_gpu_lines(out->out);
  if (!gpu) return {std::nullopt, std::nullopt};
  uint64_t bytes = gpu->mib > (UINT64_MAX >> 20) ? UINT64_MAX : gpu->mib << 20;
  return {bytes, std::move(gpu->name)};
}

std::optional<uint64_t> detect_ram() { return vesk_platform::physical_memory_bytes(); }

const Hardware& detect_hardware() {
  // A function-local static: concurrent first callers wait for the one measurement.
  static const Hardware hw = [] {
    Hardware h;
    auto [vram, name] = detect_gpu();
    h.vram_bytes = vram;
    h.gpu_name = std::move(name);
    h.ram_bytes = detect_ram();
    return h;
  }();
  return hw;
}

std::optional<uint64_t> free_ram_bytes() { return vesk_platform::available_memory_bytes(); }

void sample_load(std::shared_ptr<GpuLoadCell> load, std::shared_ptr<std::atomic<bool>> stop) {
  if (!load || !stop) return;
  detail::SamplerSteps steps;
  steps.is_local = [] { return detail::model_seams().ollama_is_local(); };
  steps.sleep_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  steps.read_tool = []() -> std::optional<std::string> {
    // The exit code is not looked at: whatever it printed is judged by its numbers.
    auto out = run_tool(
        {"nvidia-smi", "--query-gpu=utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"});
    if (!out) return std::nullopt;
    return std::move(out->out);
  };
  detail::sample_load_with(*load, *stop, steps);
}

}  // namespace ormek_top::vesk_moe
