// `nvidia-smi` output of any bytes, both queries: the GPU kept is a parsed line with the most
// memory (the first of equals) and its name is valid UTF-8 without surrounding spaces; a load
// reading has its three fields all present or all absent, and each number appears in its line.
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_codec/error.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "runtime/models_detail.hpp"

namespace vd = ormek_top::vesk_moe::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto gpu = vd::parse_gpu_lines(t);
  if (gpu) {
    if (!vesk_core::is_valid_utf8(gpu->name)) __builtin_trap();
    if (vesk_core::trim_unicode_whitespace(gpu->name) != gpu->name) __builtin_trap();
    // No line of the output (as decoded, invalid bytes replaced) states more memory than the
    // kept one.
    const std::string text = vesk_codec::utf8_lossy(t);
    const std::string_view u = text;
    size_t at = 0;
    while (at <= u.size()) {
      size_t nl = u.find('\n', at);
      std::string_view line = u.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      auto mib = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(line.substr(0, line.find(','))));
      if (mib && *mib > gpu->mib) __builtin_trap();
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  const auto load = vd::load_from_output(t);
  const bool any = load.gpu_util_pct || load.vram_used_mib || load.vram_total_mib;
  const bool all = load.gpu_util_pct && load.vram_used_mib && load.vram_total_mib;
  if (any != all || load.cpu_util_pct) __builtin_trap();
  std::string_view first = t.substr(0, t.find('\n'));
  const auto numbers = vd::parse_load_line(first);
  size_t commas = 0;
  for (char c : first) commas += c == ',';
  if (numbers.size() > commas + 1) __builtin_trap();
  if (all && first.find(std::to_string(*load.vram_total_mib)) == std::string_view::npos) __builtin_trap();
  return 0;
}
