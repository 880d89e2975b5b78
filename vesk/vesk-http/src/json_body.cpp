#include "vesk_http/json_body.hpp"

#include "vesk_http/answer.hpp"

namespace vesk_http {

Response BodyRejection::response() const { return text_answer(status, text); }

bool is_json_media_type(std::string_view v) noexcept {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::size_t slash = v.find('/');
  if (slash == std::string_view::npos || !iequals(v.substr(0, slash), "application")) return false;
  std::string_view sub = v.substr(slash + 1);
  // A media type's names are tokens: no spaces, quotes or further slashes inside.
  for (char c : sub)
    if (c <= ' ' || c == '/' || c == '"' || c >= 0x7f) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

std::optional<BodyRejection> check_json_content_type(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Content-Type")) continue;
    if (is_json_media_type(value) && vesk_codec::valid_utf8(reinterpret_cast<const uint8_t*>(value.data()), value.size()))
      return std::nullopt;
    break;  // the first Content-Type decides
  }
  return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection body_too_large() { return BodyRejection{413, std::string(kBufferPrefix) + "length limit exceeded"}; }

BodyRejection body_read_failed(std::string_view transport_error) {
  return BodyRejection{400, std::string(kBufferPrefix) + std::string(transport_error)};
}

BodyRejection decode_rejection(const vesk_codec::Error& e) {
  bool data = e.category == vesk_codec::Category::Data;
  std::string text(data ? kDeserializePrefix : kParsePrefix);
  text += e.with_path();
  return BodyRejection{data ? 422u : 400u, std::move(text)};
}

}  // namespace vesk_http
