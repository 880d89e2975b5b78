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

}  // namespace vesk_search::snippet_text
