// The pull answer's lines over any bytes: never a crash; each line gives at most a progress
// or status line and the ready line; a progress line's percentage is a multiple of five;
// the pull ends at its first error or success.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ormek_top::ai_setup::PullProgress;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PullProgress p("qwen3:4b");
  std::vector<std::string> out;
  std::string error;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    out.clear();
    const auto step = p.feed(line, out, error);
    if (out.size() > 2) __builtin_trap();
    for (const auto& l : out) {
      if (!l.starts_with("  ")) __builtin_trap();
      if (l.starts_with("  ⬇ ")) {
        if (l.size() < 4 || l.substr(l.size() - 2) != "%)") __builtin_trap();
        const char last = l[l.size() - 3];
        if (last != '0' && last != '5') __builtin_trap();
      }
    }
    if (step == PullProgress::Step::kSuccess && (out.empty() || out.back() != "  ✓ model qwen3:4b ready"))
      __builtin_trap();
    if (step != PullProgress::Step::kMore) break;
  }
  (void)ormek_top::ai_setup::status_text(static_cast<uint16_t>(size));
  return 0;
}
