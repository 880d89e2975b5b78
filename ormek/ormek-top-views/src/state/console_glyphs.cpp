/*
 * Replaces symbols that a plain console may not show with simpler ones. init_ui_ascii makes the
 * decision from the environment and the locale and stores it in UI_ASCII; the sa overloads read
 * that flag at each call and leave the text as it is when the flag is off. The flag starts false,
 * so text passed through sa before init_ui_ascii keeps its symbols.
 */
#include "ormek_top_views/console_glyphs.hpp"

#include "ormek_top_term/text_filter.hpp"
#include "vesk_core/env.hpp"
#include "vesk_platform/console.hpp"

namespace ormek_top::console_glyphs {

std::atomic<bool> UI_ASCII{false};

// The first rule that fits decides. ORMEK_ASCII wins when it is 1, true, 0 or false, and other
// values are ignored; then three terminal variables keep the symbols whatever the locale says;
// last, a locale that is not UTF-8 turns the replacement on.
bool decide_ui_ascii(const std::function<std::optional<std::string>(const char*)>& env, bool locale_utf8) {
  const auto v = env("ORMEK_ASCII");
  if (v && (*v == "1" || *v == "true")) return true;
  if (v && (*v == "0" || *v == "false")) return false;
  if (env("WT_SESSION") || env("WT_PROFILE_ID") || env("TERM_PROGRAM").value_or("") == "vscode") return false;
  return !locale_utf8;
}

void init_ui_ascii() {
  UI_ASCII = decide_ui_ascii([](const char* n) { return vesk_core::env_get(n); },
                             vesk_platform::console::locale_is_utf8());
}

// Relaxed order is enough, as no other data is published through the flag.
bool ui_ascii() noexcept { return UI_ASCII.load(std::memory_order_relaxed); }

std::optional<std::string_view> ascii_of(char32_t c) noexcept {
  switch (c) {
    case 0x26A0: case 0x26A1: case 0x26CF: return "!";
    case 0x26D3: case 0x25A3: case 0x25A6: case 0x25A9: case 0x25C8: return "#";
    case 0x2713: case 0x2714: case 0x2193: case 0x25BC: case 0x2B07: return "v";
    case 0x2715: case 0x2717: case 0x2718: case 0x00D7: case 0x2573: return "x";
    case 0x2726: case 0x2736: case 0x2B21: case 0x2B22: case 0x2B23: case 0x1F3C6: case 0x25C6: case 0x25C7:
    case 0x2605: return "*";
    case 0x2192: case 0x21A9: case 0x00BB: case 0x203A: case 0x279C: case 0x27A4: case 0x27F3: return ">";
    case 0x2190: case 0x00AB: case 0x2039: return "<";
    case 0x2191: case 0x25B2: case 0x2B06: return "^";
    case 0x2026: case 0x2219: case 0x25CB: case 0x25E6: return ".";
    case 0x2248: return "~";
    case 0x2501: return "-";
    case 0x2503: case 0x258D: case 0x258E: case 0x258F: case 0x2595: return "|";
    case 0x250F: case 0x2513: case 0x2517: case 0x251B: case 0x256D: case 0x256E: case 0x256F: case 0x2570:
      return "+";
    case 0x2571: return "/";
    case 0x2572: return "\\";
    case 0x25CF: case 0x25D0: return "o";
    case 0x0394: return "D";
    case 0x0395: return "E";
    case 0x25AA: return "\xC2\xB7";
    // Nothing means no replacement: sa then copies the character's own bytes.
    default: return std::nullopt;
  }
}

std::string sa(std::string_view text) {
  if (!ui_ascii()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    // The loop moves on by d.len, so the decoder has to report at least one byte for malformed
    // input too, or the loop would not end.
    const auto d = ormek_top_term::decode_utf8(text.substr(i));
    if (const auto r = ascii_of(d.cp))
      out += *r;
    else
      out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::string sa(const char* text) { return sa(std::string_view(text)); }
std::string sa(const std::string& text) { return sa(std::string_view(text)); }
std::string sa(std::string&& text) {
  // With the flag off the caller's buffer is handed back without a copy.
  if (!ui_ascii()) return std::move(text);
  return sa(std::string_view(text));
}

}  // namespace ormek_top::console_glyphs
