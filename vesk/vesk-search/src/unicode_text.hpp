#pragma once
// ICU-backed helpers shared by the sources of this component (never by its callers).

#include <string>
#include <string_view>
#include <vector>

namespace vesk_search::detail {

// UTF-8 -> UTF-16, invalid sequences as U+FFFD.
std::u16string to_utf16(std::string_view text);
// Full lower-case mapping of a whole UTF-16 text, root locale (final sigma applies).
std::u16string lower_utf16(const std::u16string& text);
void append_utf8(std::string& out, char32_t c);
bool is_alphabetic(char32_t c);
bool is_white_space(char32_t c);

// tokenize and fold_case with the text cut into chunks of at most `chunk` bytes (after
// an ASCII space, tab or line break where one exists); the public functions use 64 MiB.
std::vector<std::string> tokenize_chunked(std::string_view text, std::size_t chunk);
std::string fold_case_chunked(std::string_view text, std::size_t chunk);

}  // namespace vesk_search::detail
