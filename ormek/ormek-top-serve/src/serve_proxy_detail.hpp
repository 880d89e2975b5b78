// Shared by the proxy's two files.
#pragma once

#include <string>
#include <string_view>

namespace ormek_top::serve {

// {"error":"<text>"}, the text escaped.
std::string json_error(std::string_view text);
// `s` without its carriage returns and line feeds.
std::string without_line_breaks(std::string_view s);

}  // namespace ormek_top::serve
