// The model server's streamed answer lines over any text, split at line feeds the way the
// stream hands them over, and the text hygiene of answers: events come at most one of each
// kind in their fixed order, pieces are never empty, tool calls are JSON that reads back,
// and sanitized text is UTF-8 without control characters other than the line feed.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_base/utf8.hpp"
#include "vesk_moe_detail.hpp"

namespace vm = ormek_top::vesk_moe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = vm::sanitize_for_terminal(text);
  if (!ormek_top::valid_utf8(clean)) __builtin_trap();
  for (unsigned char c : clean)
    if ((c < 0x20 && c != '\n') || c == 0x7F) __builtin_trap();
  (void)vm::strip_think_blocks(text);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t last = 0;
    for (const vm::StreamEv& ev : vm::parse_stream_line(line)) {
      // Lines yield Thinking, Text, ToolCalls, Done in that order (the type lists Done third).
      static constexpr size_t kRank[] = {1, 2, 4, 3, 9, 9, 9};
      const size_t kind = kRank[ev.index()];
      if (kind <= last) __builtin_trap();
      last = kind;
      if (const auto* t = std::get_if<vm::EvThinking>(&ev); t && t->text.empty()) __builtin_trap();
      if (const auto* t = std::get_if<vm::EvText>(&ev); t && t->text.empty()) __builtin_trap();
      if (const auto* calls = std::get_if<vm::EvToolCalls>(&ev)) {
        if (calls->calls.empty()) __builtin_trap();
        for (const std::string& call : calls->calls)
          if (!vm::detail::parse_json(call).ok()) __builtin_trap();
      }
      if (kind > 4) __builtin_trap();  // only the four kinds a line can carry
    }
  }
  return 0;
}
