/*
 * Draws the AI tab from its state and returns the scroll limits to the caller, changing no state
 * itself. draw_ai_tab first settles where the model runs, because that decides which tool scopes
 * are granted, and then fills three stacked areas: two status rows, the conversation and the input
 * box. The conversation is gathered as a list of lines (welcome text or messages, then progress or
 * statistics, then queued questions), and its wrapped rows are counted before drawing so that the
 * scroll offset can be worked out. The clock, model abilities and load readings come in through
 * AiTabSeams.
 */
#include "ormek_top_views/ai_tab_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "ormek_top_term/widgets.hpp"
#include "ormek_top_term/width.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::tabs_ui {

namespace {

namespace t = ormek_top_term;

constexpr t::Color kAiWhite = t::Color::of(255, 255, 255);

t::Style ai_fg(t::Color c) { return t::Style{}.with_fg(c); }
t::Span ai_span(std::string text, t::Color c) { return {std::move(text), ai_fg(c)}; }
t::Span ai_bold(std::string text, t::Color c) { return {std::move(text), ai_fg(c).bold()}; }

// Indexed by scope number, so the order must match the numbers granted_scopes returns; ai_status
// skips a number past the end.
constexpr std::array<const char*, 4> kScopeNames{"network", "wallet", "payments", "actions"};
constexpr std::array<const char*, 10> kSpinner{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<const char*, 5> kSuggestions{
    "How is new ORMEK created?", "Why is my block reward getting smaller?", "What makes a private send slow?",
    "How can a phone verify the whole chain?", "What is the difference between ORMEK and wORMEK?"};

std::string ai_join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives 0 when the start is not set or lies after now, so elapsed times do not go negative and the
// spinner index stays in range.
double ai_secs_since(AiInstant now, std::optional<AiInstant> then) {
  if (!then || now < *then) return 0;
  return std::chrono::duration<double>(now - *then).count();
}

// The text lines of a message: cut at newlines, a carriage return before a newline
// dropped, no extra line after a final newline.
std::vector<std::string_view> ai_message_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Empty text yields no line at all, and "a\r\nb" yields "a" and "b". With no newline left,
  // substr takes the whole rest and the loop ends.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct StatusLines {
  t::Line first, second;
};

// Picks the two status rows. A running setup wins the first row even when a model is set, while
// the second row tests for a Claude model first, so the two rows can speak of different things.
StatusLines ai_status(const AiTabState& s, bool cloud, const std::vector<uint8_t>& scopes,
                      const std::optional<AiCaps>& caps, const AiTabSeams& seams) {
  const std::string suffix = s.skills_note.empty() ? "" : "   ·   🔏 skills: " + s.skills_note;
  std::string one;
  if (s.setup_running) {
    one = " 🧠 setting up your local AI — progress below" + suffix;
  } else if (s.model && cloud) {
    one = fmt::format(" 🧠 Claude at Anthropic: {} (type `claude` for details, `model` to change)   ·   Enter sends · "
                      "Tab leaves{}",
                      *s.model, suffix);
  } else if (s.model) {
    one = fmt::format(" 🧠 local model: {} (type `model` to change)   ·   {} available{}   ·   Enter sends · F5 "
                      "re-setup · F6 reload skills · Tab leaves",
                      *s.model, s.installed_models, suffix);
  } else {
    one = " 🧠 no local model yet — auto-setup runs at start-up and when this tab opens; type `setup` + Enter (or F5) "
          "to run it again" +
          suffix;
  }
  StatusLines out;
  out.first = t::Line(ai_span(ai_display_text(one), kDim));
  if (s.model && cloud) {
    std::vector<std::string> names;
    // A number without a name is left out of the list but still counts in tool_def_count, which
    // gets the full scopes.
    for (uint8_t sc : scopes)
      if (sc < kScopeNames.size()) names.emplace_back(kScopeNames[sc]);
    out.second = t::Line(ai_span(
        ai_display_text(fmt::format(" 🔧 {} ORMEK tools offered to Claude ({}): it runs off this computer, so "
                                    "ORMEK_AI_REMOTE_SCOPES=wallet,payments grants more",
                                    seams.tool_def_count(scopes), ai_join(names, ", "))),
        kCyan));
  } else if (s.setup_running || !s.model || !caps) {
    out.second = t::Line(ai_span("", kDim));
  } else {
    // Dim while the abilities are still being checked, cyan when the model can call tools, kValue
    // when it cannot or when that is unknown.
    const t::Color c = caps->state == AiCaps::State::Checking ? kDim : caps->has("tools") ? kCyan : kValue;
    out.second = t::Line(ai_span(ai_display_text(seams.abilities_line(*caps, scopes)), c));
  }
  return out;
}

// Stands in for the conversation until there is a first message. caps is empty for a Claude model,
// so the tools line is left out then.
void ai_welcome(std::vector<t::Line>& out, const AiTabState& s, const std::optional<AiCaps>& caps,
                const std::vector<uint8_t>& scopes, const AiTabSeams& seams) {
  out.emplace_back(ai_span("vesk-moe — your on-device AI. It knows the ORMEK whitepaper, how mining and", kDim));
  out.emplace_back(ai_span("emission work, the wallet, the Vuzozu and the bridge — and explains them plainly.", kDim));
  out.emplace_back("");
  out.emplace_back(ai_span("  try asking:", kCyan));
  for (const char* q : kSuggestions) out.emplace_back(ai_span(fmt::format("    › {}", q), kAiWhite));
  out.emplace_back("");
  if (!s.skill_names.empty())
    out.emplace_back(ai_span(ai_display_text("  🔏 loaded skills: " + ai_join(s.skill_names, ", ")), kValue));
  out.emplace_back(ai_span("  It never invents balances or prices — those come from the node.", kDim));
  if (caps && caps->has("tools"))
    out.emplace_back(ai_span(
        ai_display_text(fmt::format("  🔧 tools it can call (MCP): {} — actions ask you first", seams.tool_names_text(scopes))),
        kCyan));
  out.emplace_back(ai_span("  Type `model` to see which AIs this machine can run, or to switch.", kDim));
}

void ai_messages(std::vector<t::Line>& out, const AiTabState& s, std::size_t wrap_width) {
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    const auto& [role, text] = s.lines[i];
    // While the answer has no text yet its empty message is skipped, since ai_progress draws a
    // "moe ›" row of its own.
    if (s.busy && s.reply_index == i && text.empty()) continue;
    if (role == "tool") {
      // Tool notes get no speaker heading and no blank line after them, and are left to the
      // paragraph to wrap.
      out.emplace_back(ai_span("  " + ai_display_text(text), kValue));
      continue;
    }
    out.emplace_back(role == "user" ? ai_bold("you ›", kCyan) : ai_bold("moe ›", kValue));
    // Newlines are cut first, so wrap_rows gets one text line at a time, with a two-space indent
    // in front.
    for (std::string_view line : ai_message_lines(text))
      for (std::string& row : wrap_rows("  " + ai_display_text(line), wrap_width, 2))
        out.emplace_back(ai_span(std::move(row), kAiWhite));
    out.emplace_back("");
  }
}

// Builds the two rows below a running answer: progress, then machine load. The seconds shown count
// from the question and so include the wait, while the rate counts from the first token.
void ai_progress(std::vector<t::Line>& out, const AiTabState& s, const AiTabSeams& seams, AiInstant now, bool local) {
  const double e = ai_secs_since(now, s.asked_at);
  // Ten steps a second: at 1.23 s the floor is 12, and 12 % 10 = 2 picks the third glyph.
  const char* spin = kSpinner[static_cast<std::size_t>(std::floor(10 * e)) % kSpinner.size()];
  const uint64_t n = s.text_pieces;
  double rate = 0;
  // The rate needs two pieces, and the time is held at 0.05 s or more so that pieces arriving
  // right after the first token cannot divide by zero.
  if (s.first_token_at && n >= 2) rate = double(n) / std::max(ai_secs_since(now, s.first_token_at), 0.05);
  t::Line first;
  first.spans.push_back(ai_bold("moe ›", kValue));
  first.spans.push_back(ai_span(fmt::format("  {} ", spin), kCyan));
  if (n > 0) {
    // A usual length below 20 is replaced by 300. With 300 expected, 60 pieces fill round(0.2 *
    // 24) = 5 cells, and at 10 tok/s the estimate is 240 / 10 = 24 s. The 0.95 cap stops the bar
    // at 23 of 24 cells, even when the answer outgrows the expected length.
    const double expect = s.usual_answer_tokens >= 20 ? s.usual_answer_tokens : 300;
    const auto full = static_cast<std::size_t>(std::round(std::min(double(n) / expect, 0.95) * 24));
    std::string bar;
    for (std::size_t i = 0; i < 24; ++i) bar += i < full ? "█" : "░";
    // At 0.5 tok/s or less there is no estimate, as the division would give huge or infinite
    // times; past the expected length it stays at 0 s.
    const std::string eta =
        rate > 0.5 ? fmt::format("eta ~{:.0f}s (est.)", std::max(expect - double(n), 0.0) / rate) : "eta —";
    first.spans.push_back(ai_span(std::move(bar), kCyan));
    first.spans.push_back(ai_span(fmt::format(" {} tok · {:.1f} tok/s · {} · {:.0f}s   ", n, rate, eta, e), kDim));
  } else {
    const std::string what = s.thinking_chars > 0 ? fmt::format("thinking · {} chars of reasoning", s.thinking_chars)
                                                  : "waiting for the model (loading / reading the prompt)";
    first.spans.push_back(ai_span(fmt::format("{} · {:.0f}s   ", what, e), kDim));
  }
  out.push_back(std::move(first));

  const AiLoadReading r = seams.load_reading ? seams.load_reading() : AiLoadReading{};
  t::Line second;
  // The GPU part needs all three readings; with one absent the placeholder is shown instead. 6144
  // MiB appears as 6.0 GB.
  if (r.gpu_percent && r.vram_used_mib && r.vram_total_mib) {
    second.spans.push_back(ai_span(fmt::format("GPU {:>3}% · VRAM {:.1f}/{:.1f} GB", *r.gpu_percent,
                                               double(*r.vram_used_mib) / 1024, double(*r.vram_total_mib) / 1024),
                                   *r.gpu_percent < 50 ? kAmber : kLive));
  } else {
    second.spans.push_back(ai_span(local ? "GPU —" : "GPU remote", kDim));
  }
  if (r.cpu_percent) second.spans.push_back(ai_span(fmt::format(" · CPU {}%", *r.cpu_percent), kDim));
  out.push_back(std::move(second));
}

std::string ai_line_text(const t::Line& l) {
  std::string s;
  for (const auto& sp : l.spans) s += sp.content;
  return s;
}

// A value that is not valid UTF-8 counts as not set, so granted_scopes gets proper text or
// nothing.
std::optional<std::string> ai_remote_scopes_setting() {
  auto v = vesk_core::env_get("ORMEK_AI_REMOTE_SCOPES");
  if (v && !vesk_core::is_valid_utf8(*v)) v.reset();
  return v;
}

}  // namespace

// Names count in the Known state alone; any left in a Checking or Unknown value are ignored.
bool AiCaps::has(std::string_view name) const {
  return state == State::Known && std::find(names.begin(), names.end(), name) != names.end();
}

// Filters line by line and puts the newlines back, so the filter sees no newline and the line
// breaks survive.
std::string ai_display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t nl = text.find('\n');
    out += t::filter_cell_text(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

// Counts the rows a line takes when wrapped at spaces. The result has to agree with how the
// paragraph in draw_ai_tab wraps, or the scroll limit would stop short of the last rows or run
// past them. An empty line takes one row.
std::size_t ai_line_rows(std::string_view text, std::size_t width) {
  if (text.empty()) return 1;
  const std::size_t m = std::max<std::size_t>(width, 1);
  std::size_t rows = 1, c = 0;
  while (!text.empty()) {
    const std::size_t sp = text.find(' ');
    const std::size_t len = sp == std::string_view::npos ? text.size() : sp + 1;
    const std::string_view piece = text.substr(0, len);
    text.remove_prefix(len);
    const std::size_t p = t::text_width(piece);
    // A trailing space may hang over the edge, so the fit is tested without it. In "hello world"
    // at width 10, "hello " leaves c at 6, and 6 + 5 > 10 then opens row two.
    const std::size_t q = piece.ends_with(' ') ? p - 1 : p;
    if (c + q > m) {
      if (c > 0) ++rows;
      c = p;
    } else {
      c += p;
    }
    // A word wider than the row is broken: 25 columns at width 10 add (25 - 1) / 10 = 2 rows and
    // leave c at 5 for the next word.
    if (p > m) {
      rows += (c - 1) / m;
      c %= m;
    }
  }
  return rows;
}

AiTabScroll draw_ai_tab(t::Frame& frame, const AiTabState& s, const AiTabSeams& seams, t::Rect area) {
  const auto parts =
      t::Layout{t::Direction::Vertical, {t::Constraint::length(2), t::Constraint::min(3), t::Constraint::length(3)}}
          .split(area);
  const AiInstant now = seams.now();
  const bool cloud = s.model && claude_ai::is_claude_model(*s.model);
  const bool local = seams.ollama_is_local();
  // A Claude model and an Ollama server elsewhere both run off this computer, so either one brings
  // the remote scope setting into play.
  const bool off_device = cloud || !local;
  const std::vector<uint8_t> scopes = seams.granted_scopes(off_device, ai_remote_scopes_setting());
  std::optional<AiCaps> caps;
  if (s.model && !cloud) caps = seams.model_caps(*s.model);

  // Status area.
  StatusLines status = ai_status(s, cloud, scopes, caps, seams);
  t::Paragraph head;
  head.text = t::Text(std::vector<t::Line>{std::move(status.first), std::move(status.second)});
  frame.render_widget(head, parts[0]);

  // Conversation.
  const t::Rect conv = parts[1];
  std::vector<t::Line> lines;
  // Messages wrap one column short of the area, and at 8 columns or more. Testing the width first
  // keeps the unsigned subtraction from wrapping round.
  if (s.lines.empty()) ai_welcome(lines, s, caps, scopes, seams);
  else ai_messages(lines, s, std::max<std::size_t>(conv.width > 0 ? conv.width - 1u : 0u, 8));
  if (s.busy) ai_progress(lines, s, seams, now, local);
  if (!s.busy && !s.lines.empty() && !s.stats_line.empty())
    lines.emplace_back(ai_span(ai_display_text("  ⏱ " + s.stats_line), kDim));
  for (const std::string& q : s.queue) {
    lines.emplace_back(ai_span("you › (queued — sent when moe finishes)", kDim));
    lines.emplace_back(ai_span("  " + ai_display_text(q), kDim));
  }

  std::size_t total = 0;
  for (const auto& l : lines) total += ai_line_rows(ai_line_text(l), conv.width);
  // With 50 rows of text and a height of 22, visible is 20 and limit, the highest offset, is 30.
  const std::size_t visible = conv.height >= 2 ? conv.height - 2u : 0u;
  const std::size_t limit = total > visible ? total - visible : 0;
  // No stored position means follow the newest text. A position past the limit, as after the area
  // grew, lands there too; position 10 with limit 30 shows "20 rows below".
  const std::size_t offset = s.scroll && *s.scroll <= limit ? *s.scroll : limit;

  t::Block top;
  top.borders = t::TOP;
  top.border_set = t::BorderSet::plain();
  top.border_style = ai_fg(kDim);
  const bool overflow = total > visible;
  if (overflow) {
    t::Line title(ai_span(offset == limit ? " ↑↓ PgUp PgDn scroll "
                                          : fmt::format(" ▲ {} rows below · End = newest ", limit - offset),
                          kCyan));
    title.alignment = t::Alignment::Right;
    top.title = std::move(title);
  }
  t::Paragraph body;
  body.text = t::Text(std::move(lines));
  body.block = top;
  body.wrap = t::Wrap{false};
  // scroll_y has 16 bits; holding the offset at 65535 keeps a very long conversation from jumping
  // back towards the top.
  body.scroll_y = static_cast<uint16_t>(std::min<std::size_t>(offset, 65535));
  frame.render_widget(body, conv);
  if (overflow && conv.height > 1) {
    t::Scrollbar bar;
    bar.begin_symbol = nullptr;
    bar.end_symbol = nullptr;
    bar.thumb_symbol = "█";
    bar.track_symbol = "║";
    // Offsets run from 0 to limit, which makes limit + 1 positions. The bar itself starts one row
    // down, below the border and its title.
    bar.content_length = limit + 1;
    bar.position = offset;
    bar.viewport = visible;
    frame.render_widget(bar, t::Rect{conv.x, uint16_t(conv.y + 1), conv.width, uint16_t(conv.height - 1)});
  }

  // Input box.
  t::Block box;
  box.borders = t::ALL;
  box.border_set = t::BorderSet::plain();
  box.border_style = ai_fg(kCyan);
  box.title = t::Line(" ask vesk-moe ");
  t::Paragraph input;
  input.text = t::Text(t::Line(" › " + s.input + (s.busy ? "" : "▏")));
  input.block = box;
  frame.render_widget(input, parts[2]);

  return AiTabScroll{limit, std::max<std::size_t>(visible, 1)};
}

}  // namespace ormek_top::tabs_ui
