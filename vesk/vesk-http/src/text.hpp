// Byte-level helpers shared by the router and the query extractor.
#pragma once

#include <string>
#include <string_view>

namespace vesk_http::detail {

// "%XX" decoded; a '%' not followed by two hex digits stays. '+' kept unless plus_space.
std::string percent_decode(std::string_view in, bool plus_space);
// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);
// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace vesk_http::detail
