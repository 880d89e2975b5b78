#include "cors.hpp"

#include "vesk_http/answer.hpp"

namespace vesk_http::detail {
namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

bool safe_method(std::string_view m) { return m == "GET" || m == "HEAD"; }

std::string_view trim_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Same origin: the authority after "scheme://" equals the Host header; or listed.
bool origin_trusted(const Request& r, std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (iequals(trim_slash(a), trim_slash(origin))) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  std::string_view authority = trim_slash(origin.substr(sep + 3));
  auto host = r.header("Host");
  return host && !authority.empty() && iequals(authority, *host);
}

}  // namespace

CorsVerdict cors_check(const Request& r, const std::vector<std::string>& allowed) {
  CorsVerdict v;
  auto origin = r.header("Origin");
  if (r.method == "OPTIONS") {
    // Preflight, answered here. A foreign origin may only ask for GET or HEAD.
    std::string_view wanted = r.header("Access-Control-Request-Method").value_or("GET");
    bool trusted = !origin || origin_trusted(r, *origin, allowed);
    Response p;
    p.status = 200;
    p.set_header("Vary", kVary);
    if (!safe_method(wanted) && !trusted) {
      p.status = 403;
      v.early = std::move(p);
      return v;
    }
    p.set_header("Access-Control-Allow-Origin", trusted && origin ? std::string(*origin) : "*");
    p.set_header("Access-Control-Allow-Methods", trusted ? "*" : "GET,HEAD");
    p.set_header("Access-Control-Allow-Headers", "*");
    v.early = std::move(p);
    return v;
  }
  if (safe_method(r.method) || !origin) return v;
  if (!origin_trusted(r, *origin, allowed)) {
    Response refused = text_answer(403, "cross-origin request refused");
    refused.set_header("Vary", kVary);
    v.early = std::move(refused);
    return v;
  }
  v.allow_origin = std::string(*origin);
  return v;
}

std::array<AddedField, 3> cors_fields(const CorsVerdict& verdict) {
  return {AddedField{"Access-Control-Allow-Origin", verdict.allow_origin, true},
          AddedField{"Access-Control-Expose-Headers", "*", true},
          // Appended: an inner layer may have named its own Vary (accept-encoding) already.
          AddedField{"Vary", kVary, false}};
}

void cors_decorate(Response& response, const CorsVerdict& verdict) { add_fields(response, cors_fields(verdict)); }

}  // namespace vesk_http::detail
