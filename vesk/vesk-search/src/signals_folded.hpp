// The query-dependent signals over texts folded beforehand: the ranked query folds the
// query once and keeps every document's folded title and content from indexing. Each
// gives exactly what its public form in signals.hpp gives for the unfolded texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine_text.hpp"

namespace vesk_search::signals_folded {

// fold(title + " " + content) is fold(title) + " " + fold(content): a space ends every
// case context, and no token holds one, so a token is inside one of the two.
double term_coverage(const std::vector<std::string>& tokens, text::Folded title, text::Folded content);
// q: the folded query; q_tokens its tokens; t: the folded title.
double title_match(std::string_view q, const std::vector<std::string>& q_tokens, text::Folded t);
// q: the trimmed, folded query; in the folded title + " " + the folded content.
double exact_phrase(std::string_view q, text::Folded title, text::Folded content);

}  // namespace vesk_search::signals_folded
