// The head of an ordinary answer written straight into a reused buffer, byte for byte
// what Beast's serializer writes for the same answer (status line with Beast's reason
// text, the answer's fields in order, Content-Length, the Connection field Beast's
// keep_alive() sets), without building Beast's field list for every answer.
#pragma once

#include "vesk_http/http.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk_http::detail {

// A field an outer layer puts on every answer it passes: with `replace`, the value of the
// answer's first field of that name (case-insensitive; its name kept) becomes `value`,
// else, as without `replace`, the field is appended.
struct AddedField {
  std::string_view name;
  std::string_view value;
  bool replace = false;
};

// Puts `fields` on the answer, in order.
void add_fields(Response& response, std::span<const AddedField> fields);

// Writes the head into `out` (replacing its contents). `length` is the body's size; for
// HEAD it is the size the GET would send. False, with `out` unspecified, when the answer
// needs Beast's own treatment: it names Content-Length, Transfer-Encoding or Connection
// itself, or its status forbids a body that it carries.
bool write_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                std::size_t length);
// The same head for the answer with `added` put on it by add_fields, which is left as it
// is: the layers' fixed fields go from views into the head, never into strings of the
// answer's own.
bool write_head(std::string& out, const Response& response, std::span<const AddedField> added, unsigned version,
                bool keep_alive, std::size_t length);

}  // namespace vesk_http::detail
