// Query-string extraction: WHATWG application/x-www-form-urlencoded decoding, then the
// named fields picked out with the decoder's refusal texts.
#pragma once

#include "vesk_http/http.hpp"
#include "vesk_core/result.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_http {

// The pairs of a form-encoded text in order: split at '&', empty pieces skipped, name
// and value split at the first '=', '+' read as a space, "%XX" decoded (a '%' not
// followed by two hex digits is kept as it is), bytes that are not UTF-8 replaced by
// U+FFFD. Never fails.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

struct QueryField {
  std::string_view name;
  bool required = false;
};

// Values of the wanted fields, in the order asked; other names are ignored.
// Errors (the decoder's reason): "duplicate field `{name}`", "missing field `{name}`".
vesk_core::Result<std::vector<std::optional<std::string>>, std::string> extract_query(
    std::string_view query, std::initializer_list<QueryField> fields);

// 400 "Failed to deserialize query string: " + reason, plain text.
Response query_rejection(std::string_view reason);

}  // namespace vesk_http
