// JSON string text for hand-assembled answers that do not go through a descriptor: the
// same escaping as the codec's writer ('"', '\\', \b \f \n \r \t, other control
// characters as \u00xx, every other byte as it is).
#pragma once

#include <string>
#include <string_view>

namespace vesk_codec {

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vesk_codec
