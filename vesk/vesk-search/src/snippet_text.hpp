// Best lines and snippets for a query tokenized once (the ranked page asks for ten of
// each): the public forms with the query's tokens and the content's ASCII-ness given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_search::snippet_text {

// best_match_line(content, q) given terms = tokenize(q) and ascii = is_ascii(content).
std::pair<std::optional<uint32_t>, std::optional<std::string>> best_match_line(std::string_view content, bool ascii,
                                                                                const std::vector<std::string>& terms);
// generate_snippet(content, q, max_chars), likewise.
std::string generate_snippet(std::string_view content, bool ascii, const std::vector<std::string>& terms,
                             uint64_t max_chars);

// Both of one content, each term's places found once.
struct PageTexts {
  std::string snippet;
  std::optional<uint32_t> line;
  std::optional<std::string> line_text;
};
PageTexts page_texts(std::string_view content, bool ascii, const std::vector<std::string>& terms, uint64_t max_chars);
// Whether no term overlaps itself (no proper prefix of it is also its suffix): a window's
// matches are then its places among those found in the whole text. The same for every
// content, so a page of ten asks once and hands it to the form below.
bool counted_by_places(const std::vector<std::string>& terms);
// Each term's places in an ASCII content, left to right without overlap: what page_texts
// looks for first, found beforehand (by a scoring that needed the first of them) and
// handed to the form below.
using Places = std::vector<std::vector<size_t>>;
void find_places(std::string_view content, const std::vector<std::string>& terms, Places& places);
PageTexts page_texts(std::string_view content, bool ascii, const std::vector<std::string>& terms, bool disjoint,
                     uint64_t max_chars, const Places* found = nullptr);

}  // namespace vesk_search::snippet_text
