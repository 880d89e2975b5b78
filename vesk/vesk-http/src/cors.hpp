// The cross-origin rule, outermost layer of every answer (the 404 fallback included).
// GET and HEAD are open to every origin ("*"). Other methods are taken only from the
// same origin (Origin's host:port equals Host) or a listed origin; a foreign one is
// refused before the handler. A request without Origin passes.
#pragma once

#include "vesk_http/http.hpp"
#include "head.hpp"

#include <array>

#include <optional>
#include <string>
#include <vector>

namespace vesk_http::detail {

struct CorsVerdict {
  std::optional<Response> early;  // preflight answer or refusal; no handler runs
  std::string allow_origin{"*"};  // value of Access-Control-Allow-Origin on the answer
};

CorsVerdict cors_check(const Request& request, const std::vector<std::string>& allowed_origins);
// Adds the cross-origin headers to an answer that a handler or the router produced.
void cors_decorate(Response& response, const CorsVerdict& verdict);
// Those headers as fields to add (views into `verdict` and constants): what cors_decorate
// puts on, for a head written without putting them on the answer (write_head).
std::array<AddedField, 3> cors_fields(const CorsVerdict& verdict);

}  // namespace vesk_http::detail
