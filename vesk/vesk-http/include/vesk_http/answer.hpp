// Answer builders shared by every handler: the JSON answer rule and plain-text refusals.
#pragma once

#include "vesk_http/http.hpp"
#include "vesk_core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk_http {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The JSON answer rule. `serialized` is the value already written as JSON text, or
// the serialiser's error message. On success: `status` (200 when not given),
// "Content-Type" "application/json", the bytes. On failure: `status` when given,
// else 500, "Content-Type" "text/plain; charset=utf-8", the error message as body.
Response json_answer(vesk_core::Result<std::string, std::string> serialized,
                     std::optional<unsigned> status = std::nullopt);

// A plain-text refusal: the status, "text/plain; charset=utf-8", the text.
Response text_answer(unsigned status, std::string text);
// An answer with no body (404 fallback, 408 time-out).
Response empty_answer(unsigned status);

// 415 "Expected request with `Content-Type: application/json`" unless the request's
// content type is application/json or application/<x>+json (parameters allowed).
std::optional<Response> require_json_content_type(const Request& request);

}  // namespace vesk_http
