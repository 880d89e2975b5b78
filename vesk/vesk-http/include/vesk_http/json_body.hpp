// Request bodies as typed records: the one place where a JSON body is checked, collected
// and decoded before a handler runs. A refused body becomes a plain-text rejection with a
// fixed status and text, never the API's JSON envelope:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {transport error}"
//   422 "Failed to deserialize the JSON body into the target type: {path}: {message} at line L column C"
//   400 "Failed to parse the request body as JSON: {path}: {message} at line L column C"
// ("{path}: " only when the failure lies inside a member or element). Decoding tracks the
// member path, reads only the first value (text after it is ignored) and skips unknown
// members without a nesting limit; see vesk_codec::from_json_body.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk_codec/codec.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace vesk_http {

// The request-body limit every route applies (bytes).
inline constexpr std::size_t kJsonBodyLimit = 52'428'800;

inline constexpr std::string_view kDeserializePrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

// A refused JSON body: the status and the plain-text body of its answer.
struct BodyRejection {
  unsigned status = 400;
  std::string text;

  // The answer: the status, "Content-Type: text/plain; charset=utf-8" and the text.
  Response response() const;
  bool operator==(const BodyRejection&) const = default;
};

// True when `value` is a media type of type application with subtype json or a subtype
// ending in "+json", compared without regard to case; parameters are allowed.
bool is_json_media_type(std::string_view value) noexcept;

// The 415 rejection when the headers carry no JSON Content-Type, else nothing.
std::optional<BodyRejection> check_json_content_type(const HeaderList& headers);
// The 413 rejection.
BodyRejection body_too_large();
// The 400 rejection of a transport failure while the body was read.
BodyRejection body_read_failed(std::string_view transport_error);
// The 422 (data) or 400 (syntax, end of input) rejection of a decoding failure.
BodyRejection decode_rejection(const vesk_codec::Error& e);

// Content type, size and decoding in that order. T is a described record (or C a codec
// for it); `buffer_cap` bounds the memory of buffered members (tagged records).
template <class T, class C = vesk_codec::Nested>
vesk_core::Result<T, BodyRejection> decode_json_body(const HeaderList& headers, std::string_view body,
                                                     std::size_t limit = kJsonBodyLimit,
                                                     std::size_t buffer_cap = vesk_codec::Buffered::kDefaultCap) {
  if (auto r = check_json_content_type(headers)) return vesk_core::Err(std::move(*r));
  if (body.size() > limit) return vesk_core::Err(body_too_large());
  auto decoded = vesk_codec::from_json_body<T, C>(body, buffer_cap);
  if (!decoded.ok()) return vesk_core::Err(decode_rejection(decoded.error()));
  return std::move(decoded).value();
}

template <class T, class C = vesk_codec::Nested>
vesk_core::Result<T, BodyRejection> decode_json_body(const Request& request, std::size_t limit = kJsonBodyLimit) {
  return decode_json_body<T, C>(request.headers, request.body, limit);
}

}  // namespace vesk_http
