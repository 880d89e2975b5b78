#include "vesk_http/query.hpp"

#include "vesk_http/answer.hpp"
#include "text.hpp"

namespace vesk_http {

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(detail::utf8_lossy(detail::percent_decode(name, true)),
                     detail::utf8_lossy(detail::percent_decode(value, true)));
  }
  return out;
}

vesk_core::Result<std::vector<std::optional<std::string>>, std::string> extract_query(
    std::string_view query, std::initializer_list<QueryField> fields) {
  std::vector<std::optional<std::string>> values(fields.size());
  for (auto& [name, value] : parse_form(query)) {
    std::size_t i = 0;
    for (const QueryField& f : fields) {
      if (f.name == name) {
        if (values[i]) return vesk_core::Err("duplicate field `" + name + "`");
        values[i] = std::move(value);
        break;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const QueryField& f : fields) {
    if (f.required && !values[i]) return vesk_core::Err("missing field `" + std::string(f.name) + "`");
    ++i;
  }
  return values;
}

Response query_rejection(std::string_view reason) {
  return text_answer(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace vesk_http
