// Text helpers for settings and small records written by people: UTF-8 validity and the
// Unicode white-space trim (the set of code points Unicode marks White_Space).
// Pure functions, thread-safe.
#pragma once

#include <string_view>

namespace vesk_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;
// `text` without leading and trailing Unicode white space (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 count as non-white and are never read past the end.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace vesk_core
