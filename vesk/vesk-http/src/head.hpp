// The head of an ordinary answer written straight into a reused buffer, byte for byte
// what Beast's serializer writes for the same answer (status line with Beast's reason
// text, the answer's fields in order, Content-Length, the Connection field Beast's
// keep_alive() sets), without building Beast's field list for every answer.
#pragma once

#include "vesk_http/http.hpp"

#include <cstddef>
#include <string>

namespace vesk_http::detail {

// Writes the head into `out` (replacing its contents). `length` is the body's size; for
// HEAD it is the size the GET would send. False, with `out` unspecified, when the answer
// needs Beast's own treatment: it names Content-Length, Transfer-Encoding or Connection
// itself, or its status forbids a body that it carries.
bool write_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                std::size_t length);

}  // namespace vesk_http::detail
