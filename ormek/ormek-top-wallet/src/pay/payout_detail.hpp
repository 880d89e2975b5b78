// Private helpers of the payout module shared by its parser, check and tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ormek_top::payout::detail {

using U32 = std::u32string;

// Unicode white space (the White_Space property).
bool is_white(char32_t c);
// UTF-8 to code points; each byte that does not start a well-formed sequence reads as U+FFFD.
U32 from_utf8(std::string_view s);
std::string to_utf8(const U32& s);
// The 32 bytes decode to a curve point that is not of small order.
bool wallet_point_ok(const std::array<uint8_t, 32>& key);

}  // namespace ormek_top::payout::detail
