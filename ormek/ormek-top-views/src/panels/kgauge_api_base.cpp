#include "ormek_top_views/kgauge_ui.hpp"

namespace ormek_top::kgauge_ui {

namespace {
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string api_base_of(std::string_view url) {
  std::string_view s = trim_slashes(url);
  for (std::string_view suffix : {"/api/v1/status", "/v1/status", "/api/v1", "/v1", "/status"}) {
    if (s.ends_with(suffix)) {
      s.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(trim_slashes(s));
}

}  // namespace ormek_top::kgauge_ui
