// Segment router: literal segments and ":name" captures, one method filter per path.
// Built once before serving, then read-only (safe to share across threads).
#pragma once

#include "vesk_http/http.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_http {

// What matching a method and path found.
struct RouteMatch {
  enum class Kind { found, not_found, method_not_allowed };
  Kind kind = Kind::not_found;
  const Handler* handler = nullptr;  // when found; owned by the router
  const SyncHandler* sync = nullptr; // also set when the route answers at once
  bool head_as_get = false;          // HEAD answered by the GET handler without a body
  std::vector<std::pair<std::string, std::string>> params;  // decoded captures
  std::string allow;                 // for method_not_allowed: "GET,HEAD,DELETE"
  bool bad_param = false;            // a capture that is not valid UTF-8 after decoding
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `method` on `pattern` ("/v1/webhooks/:id"). A later registration of the
  // same method and path replaces the earlier one. Two captures at the same position
  // share one capture node; the first registration's name is kept there.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  void add(std::string_view method, std::string_view pattern, SyncHandler handler);

  // Looks up a raw path (no query). Trailing slashes and empty segments never match.
  RouteMatch match(std::string_view method, std::string_view path) const;

 private:
  void add_route(std::string_view method, std::string_view pattern, Handler handler, SyncHandler sync);
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace vesk_http
