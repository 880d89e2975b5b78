#include "vesk_search/tokenizer.hpp"

namespace vesk_search {

std::vector<std::string> tokenize(std::string_view) { return {}; }
std::string fold_case(std::string_view text) { return std::string(text); }
std::size_t scalar_count(std::string_view text) { return text.size(); }
std::string_view scalar_prefix(std::string_view text, std::size_t n) { return text.substr(0, n); }
bool is_hex_like(std::string_view) { return false; }

}  // namespace vesk_search
