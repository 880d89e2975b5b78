/*
 * Places centred dialogs and gives the cards of the views their shared frame, title and colours.
 */
#include "ormek_top_views/heroes.hpp"

#include <algorithm>
#include <string>

#include "ormek_top_views/console_glyphs.hpp"

namespace ormek_top::heroes {

ormek_top_term::Rect dialog_rect(ormek_top_term::Rect area, uint16_t max_width, std::size_t rows) {
  const uint16_t sw = area.width;
  // Leaves a column free on both sides, but the 20-column minimum wins over that margin and over
  // max_width. An area of 80 with a maximum of 60 gives 60; an area of 15 is filled whole.
  const uint16_t width =
      std::max<uint16_t>(std::min<uint16_t>(sw >= 2 ? sw - 2 : 0, max_width), std::min<uint16_t>(sw, 20));
  const uint16_t height = static_cast<uint16_t>(std::min<std::size_t>(rows + 2, area.height));
  return {static_cast<uint16_t>(area.x + (sw - width) / 2), static_cast<uint16_t>(area.y + (area.height - height) / 2),
          width, height};
}

ormek_top_term::Block card_block(std::string_view title, ormek_top_term::Color accent) {
  using namespace ormek_top_term;
  // Callers start their titles with a space; it is dropped here so that the coloured label begins
  // at its first glyph.
  std::size_t lead = 0;
  while (lead < title.size() && (title[lead] == ' ' || title[lead] == '\t' || title[lead] == '\n' ||
                                 title[lead] == '\r' || title[lead] == '\v' || title[lead] == '\f'))
    ++lead;
  Block b;
  b.borders = ALL;
  b.border_set = console_glyphs::ui_ascii() ? BorderSet::plain() : BorderSet::rounded();
  b.border_style = Style{}.with_fg(accent);
  b.style = Style{}.with_bg(kCardBackground);
  b.title = Line(Span(std::string(title.substr(lead)) + " ", Style{}.with_fg(kCardBackground).with_bg(accent).bold()));
  b.padding = Padding{1, 1, 0, 0};
  return b;
}

}  // namespace ormek_top::heroes
