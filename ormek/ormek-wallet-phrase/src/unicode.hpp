// Unicode helpers of the wallet phrase (ICU underneath). Strings are UTF-8; invalid
// sequences count as U+FFFD (never as white space).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ormek_wallet_phrase::detail {

bool is_white_space(char32_t c);
// Without Unicode white space at either end.
std::string_view trim(std::string_view s);
// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);
// The full Unicode lower-case mapping.
std::string to_lower(std::string_view s);
// Normalisation form NFKD.
std::string nfkd(std::string_view s);

}  // namespace ormek_wallet_phrase::detail
