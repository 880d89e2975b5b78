// Whether the dashboard draws with ASCII only (terminals without box drawing), and the
// one substitution every label and notice passes through while it does.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top::console_glyphs {

extern std::atomic<bool> UI_ASCII;

// The decision on its own: ORMEK_ASCII exactly "1"/"true" on, "0"/"false" off; any other
// value or none: off under Windows Terminal (WT_SESSION or WT_PROFILE_ID set, even empty)
// or VS Code (TERM_PROGRAM "vscode"), off when the locale is UTF-8, on otherwise.
bool decide_ui_ascii(const std::function<std::optional<std::string>(const char*)>& env, bool locale_utf8);
// Decides UI_ASCII once at start, before any drawing, from the environment and locale.
void init_ui_ascii();
bool ui_ascii() noexcept;

// With the fallback on, `text` with each symbol of the table replaced (arrows by < > ^ v,
// checks by v, crosses by x, stars and diamonds by *, heavy lines by - and |, corners by
// +, the ellipsis by ., and so on); other characters kept. With it off, `text` itself
// (the owned form returns its argument untouched, the borrowing forms copy once).
std::string sa(std::string_view text);
std::string sa(const char* text);
std::string sa(const std::string& text);
std::string sa(std::string&& text);
// The table's lookup: the replacement of `cp`, or none.
std::optional<std::string_view> ascii_of(char32_t cp) noexcept;

}  // namespace ormek_top::console_glyphs
