/*
 * Checks how the console chooses between Unicode glyphs and ASCII, how text is rewritten in ASCII
 * mode, and how unusable terminal sizes are corrected. The choice depends on an environment lookup
 * and a UTF-8 flag passed in, so its table never touches the real environment. Substitution reads
 * the process-wide UI_ASCII flag instead, so AsciiFlag sets and restores it around those checks.
 */
#include "ormek_top_views/console_glyphs.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ormek_top_views/safe_backend.hpp"

namespace {

using namespace ormek_top;

// The initializer of saved runs before the constructor body overwrites the flag, so it holds the
// earlier value. Without the restore, later tests in the process would inherit this setting.
struct AsciiFlag {
  bool saved = console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { console_glyphs::UI_ASCII = saved; }
};

TEST(ConsoleGlyphs, DecisionTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool utf8;
    bool ascii;
  } cases[] = {
      {{{"ORMEK_ASCII", "1"}}, true, true},
      {{{"ORMEK_ASCII", "true"}, {"WT_SESSION", "x"}}, true, true},
      {{{"ORMEK_ASCII", "0"}}, false, false},
      {{{"ORMEK_ASCII", "false"}}, false, false},
      {{{"ORMEK_ASCII", "TRUE"}}, false, true},   // exact match only: the automatic rule decides
      {{{"ORMEK_ASCII", " 1"}}, true, false},
      {{{"WT_SESSION", ""}}, false, false},       // set, even empty
      {{{"WT_PROFILE_ID", "p"}}, false, false},
      {{{"TERM_PROGRAM", "vscode"}}, false, false},
      {{{"TERM_PROGRAM", "VSCode"}}, false, true},
      {{}, true, false},                          // a UTF-8 locale draws the glyphs
      {{}, false, true},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt and an empty one gives an empty string; the empty WT_SESSION
    // row relies on that difference.
    auto env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(console_glyphs::decide_ui_ascii(env, c.utf8), c.ascii);
  }
}

TEST(ConsoleGlyphs, Substitution) {
  {
    AsciiFlag on(true);
    struct S {
      const char* in;
      const char* out;
    } cases[] = {
        {"⬇ Full sync", "v Full sync"},
        {"◆ online via p2p mesh", "* online via p2p mesh"},
        {"⏳ 📡", "⏳ 📡"},
        {"⚠⚡⛏ ⛓▣ ✓✔↓ ✕×╳ ✦🏆★ →»⟳ ←« ↑▲ …○ ≈ ━ ┃▏ ┏╭╯ ╱╲ ●◐ ΔΕ ▪", "!!! ## vvv xxx *** >>> << ^^ .. ~ - || +++ /\\ oo DE ·"},
        {"plain ─│", "plain ─│"},
    };
    for (const auto& c : cases) EXPECT_EQ(console_glyphs::sa(c.in), c.out) << c.in;
    EXPECT_EQ(console_glyphs::sa(std::string("→ x")), "> x");
  }
  AsciiFlag off(false);
  EXPECT_EQ(console_glyphs::sa("⬇ Full sync"), "⬇ Full sync");
  // The length matters: a short string may live inside the object itself, and moving it would then
  // change data().
  std::string owned = "◆ a text longer than the small-string buffer";
  const char* before = owned.data();
  const std::string moved = console_glyphs::sa(std::move(owned));
  EXPECT_EQ(moved.data(), before);  // the owned form hands its text back untouched
}

TEST(SafeSize, Table) {
  using ormek_top_term::Size;
  struct Case {
    std::optional<Size> in;
    Size out;
  } cases[] = {
      {std::nullopt, {120, 30}}, {Size{1, 50}, {120, 30}}, {Size{80, 1}, {120, 30}}, {Size{0, 0}, {120, 30}},
      {Size{2, 2}, {2, 2}},      {Size{200, 60}, {200, 60}}, {Size{400, 300}, {400, 163}},
      {Size{65535, 65535}, {32767, 2}}, {Size{255, 257}, {255, 257}},
  };
  // The clamped rows keep width times height within 65535: 400 columns leave 65535 / 400 = 163
  // rows, while 255 by 257 is exactly 65535 and passes. No size, or a side below 2, becomes 120 by
  // 30.
  for (const auto& c : cases) EXPECT_EQ(safe_backend::guard_size(c.in), c.out);
  ormek_top_term::TestBackend inner(Size{1, 1});
  safe_backend::SafeSizeBackend be(inner);
  EXPECT_EQ(be.size(), (Size{120, 30}));
}

}  // namespace
