#include "vesk_http/answer.hpp"

namespace vesk_http {

Response json_answer(vesk_core::Result<std::string, std::string> serialized,
                     std::optional<unsigned> status) {
  Response r;
  if (serialized.ok()) {
    r.status = status.value_or(200);
    r.set_header("Content-Type", std::string(kJsonType));
    r.body = std::move(serialized).value();
  } else {
    r.status = status.value_or(500);
    r.set_header("Content-Type", std::string(kTextType));
    r.body = std::move(serialized).error();
  }
  return r;
}

Response text_answer(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", std::string(kTextType));
  r.body = std::move(text);
  return r;
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::optional<Response> require_json_content_type(const Request& request) {
  auto ct = request.header("Content-Type");
  if (ct) {
    std::string_view v = *ct;
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::size_t slash = v.find('/');
    if (slash != std::string_view::npos && iequals(v.substr(0, slash), "application")) {
      std::string_view sub = v.substr(slash + 1);
      if (iequals(sub, "json")) return std::nullopt;
      if (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json")) return std::nullopt;
    }
  }
  return text_answer(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace vesk_http
