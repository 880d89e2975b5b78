#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

using namespace ormek_top;
using ormek_top_term::Color;
using ormek_top_term::Size;

struct AsciiFlag {
  bool saved = console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { console_glyphs::UI_ASCII = saved; }
};

const Color kCyan = Color::of(34, 245, 255);

// A node card over the whole screen: the frame and a label/value row inside it.
std::string draw_card(Size size) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw([](ormek_top_term::Frame& f) {
    const auto card = heroes::card_block("  ◆ NODE", kCyan);
    f.render_widget(card, f.area());
    ormek_top_term::Paragraph p;
    p.text = ormek_top_term::Text(ormek_top_term::Line(
        std::vector<ormek_top_term::Span>{tabs_ui::dim("height "), tabs_ui::val(tabs_ui::group(1234567))}));
    f.render_widget(p, card.inner(f.area()));
  });
  return be.styled();
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CardFrame, Goldens) {
  struct Case {
    Size size;
    bool ascii;
    const char* file;
  } cases[] = {
      {{80, 24}, false, "card_80x24.txt"},
      {{80, 24}, true, "card_80x24_ascii.txt"},
      {{200, 60}, false, "card_200x60.txt"},
      {{200, 60}, true, "card_200x60_ascii.txt"},
  };
  for (const auto& c : cases) {
    AsciiFlag flag(c.ascii);
    const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + c.file;
    const std::string got = draw_card(c.size);
    if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, read(path)) << c.file;
  }
}

TEST(CardFrame, BadgeCornersAndInner) {
  const std::string bg = "48;2;7;7;18";
  {
    AsciiFlag off(false);
    const std::string s = draw_card(Size{20, 4});
    const std::string row0 = s.substr(0, s.find('\n'));
    // The corner in the accent on the card background, then the badge right after it.
    EXPECT_EQ(row0.rfind("\x1b[0;38;2;34;245;255;" + bg + "m╭\x1b[0;1;38;2;7;7;18;48;2;34;245;255m◆ NODE \x1b[0;38;2;34;245;255;" + bg + "m─", 0), 0u) << row0;
    EXPECT_NE(row0.find("╮"), std::string::npos);
    EXPECT_NE(s.find("╰"), std::string::npos);
    // One blank of padding on the card background, then the dim label.
    EXPECT_NE(s.find("│\x1b[0;" + bg + "m \x1b[0;38;2;116;116;146;" + bg + "mheight "), std::string::npos);
  }
  AsciiFlag on(true);
  const std::string s = draw_card(Size{20, 4});
  EXPECT_NE(s.find("┌"), std::string::npos);
  EXPECT_NE(s.find("┘"), std::string::npos);
  EXPECT_EQ(s.find("╭"), std::string::npos);
  const auto card = heroes::card_block("x", kCyan);
  EXPECT_EQ(card.inner(ormek_top_term::Rect{0, 0, 10, 5}), (ormek_top_term::Rect{2, 1, 6, 3}));
}

}  // namespace
