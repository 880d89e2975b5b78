// JSON string text for hand-assembled answers that do not go through a descriptor: the
// same escaping as the codec's writer ('"', '\\', \b \f \n \r \t, other control
// characters as \u00xx, every other byte as it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_codec {

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

// The same escaping for writers with a buffer of their own: the `n` bytes at `p`, without
// quotes, into `out`, which has room for json_escape_room(n) bytes (some past the returned
// end may be written over); returns the end of what was written.
constexpr size_t json_escape_room(size_t n) noexcept { return 6 * n + 16; }
uint8_t* json_escape_into(uint8_t* out, const uint8_t* p, size_t n) noexcept;

}  // namespace vesk_codec
