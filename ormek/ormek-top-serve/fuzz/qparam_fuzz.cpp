// The query-parameter reader over any query and name (split at the first 0xFF
// byte): the value is valid UTF-8, no longer than three bytes per byte of the
// query, and a query of plain valid UTF-8 (no "%", "+" or "&") gives its value
// unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const size_t cut = in.find('\xff');
  const std::string_view query = in.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view("q") : in.substr(cut + 1);
  const auto v = ormek_top::local_api::qparam(query, name);
  if (!v) return 0;
  if (!ormek_top::valid_utf8(*v) || v->size() > 3 * query.size()) __builtin_trap();
  if (query.find_first_of("%+&") == std::string_view::npos && ormek_top::valid_utf8(query)) {
    const size_t eq = query.find('=');
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : query.substr(eq + 1);
    if (query.substr(0, eq) != name || *v != raw) __builtin_trap();
  }
  return 0;
}
