// ASCII white space off both ends of a setting or a config line (the start-up values and
// the side-mesh's config file read settings the same way).
#pragma once

#include <string>
#include <string_view>

namespace ormek_node::runtime {

inline std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace ormek_node::runtime
