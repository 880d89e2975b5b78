// The assistant's typed-line readers and the AI tab's view over any text: commands and
// the conversation filter never fail; model text shown in the tab keeps no control but
// the newline and stays valid UTF-8; the row count is at least one a line; the whole tab
// drawn from any conversation in a small area keeps its scroll numbers consistent.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_assistant/commands.hpp"
#include "ormek_top_views/ai_tab_ui.hpp"
#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "vesk_core/text.hpp"

namespace {

namespace ui = ormek_top::tabs_ui;
namespace moe = ormek_top::vesk_moe;

bool fuzz_word(std::string_view s) { return s.size() == 6 && (s[0] | 0x20) == 'm'; }

void check_display(std::string_view in) {
  const std::string out = ui::ai_display_text(in);
  if (!vesk_core::is_valid_utf8(out)) __builtin_trap();
  for (size_t i = 0; i < out.size();) {
    const auto d = ormek_top_term::decode_utf8(std::string_view(out).substr(i));
    if (d.cp != '\n' && ormek_top_term::is_unsafe_code_point(d.cp)) __builtin_trap();
    i += d.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t cols = uint16_t(1 + data[0] % 90), rows = uint16_t(1 + data[1] % 40);
  const uint8_t flags = data[2];
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  (void)moe::parse_model_command(text, fuzz_word);
  (void)moe::is_privacy_command(text);
  (void)moe::is_status_note(text);
  (void)ormek_top::claude_ai::is_claude_model(text);
  if (ormek_top::claude_ai::resolve_alias(text).size() > text.size() + 32) __builtin_trap();
  check_display(text);
  if (ui::ai_line_rows(text, cols) == 0) __builtin_trap();

  // Lines of the input become the history; the first byte of each picks its role.
  moe::History h;
  static const char* kRoles[] = {"user", "assistant", "system", "tool"};
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    h.emplace_back(kRoles[line.empty() ? 0 : uint8_t(line[0]) % 4], std::string(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  const auto kept = moe::conversation_only(h, fuzz_word, fuzz_word);
  if (kept.size() > h.size()) __builtin_trap();

  ui::AiTabState st;
  st.lines = h;
  st.busy = flags & 1;
  if (flags & 2) st.model = std::string(text.substr(0, 16));
  if (flags & 4) st.reply_index = h.size() - 1;
  if (flags & 8) st.scroll = size_t(flags) * 3;
  st.text_pieces = flags & 16 ? size : 0;
  st.queue.emplace_back(text.substr(0, 40));
  st.input = std::string(text.substr(0, 20));
  ui::AiTabSeams seams;
  const auto t0 = ui::AiInstant{} + std::chrono::seconds(1000);
  seams.now = [t0] { return t0; };
  st.asked_at = t0 - std::chrono::milliseconds(size);
  seams.ollama_is_local = [flags] { return (flags & 32) != 0; };
  seams.model_caps = [flags](const std::string&) {
    return ui::AiCaps{ui::AiCaps::State(flags % 3), {"tools"}};
  };
  seams.abilities_line = [text](const ui::AiCaps&, const std::vector<uint8_t>&) { return std::string(text); };
  seams.tool_names_text = [text](const std::vector<uint8_t>&) { return std::string(text.substr(0, 30)); };
  seams.granted_scopes = [](bool, const std::optional<std::string>&) { return std::vector<uint8_t>{0, 3, 9}; };
  seams.tool_def_count = [](const std::vector<uint8_t>& s) { return s.size(); };
  seams.load_reading = [flags] { return ui::AiLoadReading{flags, 1u << 20, flags & 64 ? 0 : 9000, flags}; };
  ormek_top_term::TestBackend be({cols, rows});
  ormek_top_term::Terminal term(be);
  ui::AiTabScroll out;
  term.draw([&](ormek_top_term::Frame& f) { out = ui::draw_ai_tab(f, st, seams, f.area()); });
  if (out.view_height == 0) __builtin_trap();
  return 0;
}
