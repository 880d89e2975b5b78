#include "vesk_http/router.hpp"

#include "text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace vesk_http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> capture;
  std::string capture_name;
  struct Route {
    Handler handler;
    SyncHandler sync;  // set for an answer-at-once route; `handler` then wraps it
  };
  // Method -> handler, in registration order (the order "Allow" lists them).
  std::vector<std::pair<std::string, Route>> methods;
  // On the root only: the node of each route whose segments are all literal, by its whole
  // path. A request for such a path walks to that node (a literal segment always wins
  // over a capture), so one lookup replaces the walk through the segments' maps.
  struct Hash {
    using is_transparent = void;
    // FNV-1a, inline: a path is a few dozen bytes, shorter than the library hash's set-up.
    std::size_t operator()(std::string_view s) const noexcept {
      std::uint64_t h = 14695981039346656037ull;
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      return static_cast<std::size_t>(h);
    }
  };
  std::unordered_map<std::string, const Node*, Hash, std::equal_to<>> exact;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Splits "/a/b" into {"a","b"}; "/" gives {""}; a missing leading '/' gives nullopt.
std::optional<std::vector<std::string_view>> segments(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  add_route(method, pattern, std::move(handler), nullptr);
}

void Router::add_route(std::string_view method, std::string_view pattern, Handler handler, SyncHandler sync) {
  auto segs = segments(pattern);
  Node* node = root_.get();
  bool literal = segs.has_value();
  if (segs)
    for (std::string_view s : *segs) {
      if (!s.empty() && s[0] == ':') {
        literal = false;
        if (!node->capture) {
          node->capture = std::make_unique<Node>();
          node->capture_name = std::string(s.substr(1));
        }
        node = node->capture.get();
        continue;
      }
      auto it = node->literal.find(s);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(s), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  if (literal) root_->exact.emplace(std::string(pattern), node);
  for (auto& [m, h] : node->methods)
    if (m == method) {
      h = Node::Route{std::move(handler), std::move(sync)};
      return;
    }
  node->methods.emplace_back(std::string(method), Node::Route{std::move(handler), std::move(sync)});
}

void Router::add(std::string_view method, std::string_view pattern, SyncHandler handler) {
  Handler wrapped = [h = handler](const Request& r) -> boost::asio::awaitable<Response> { co_return h(r); };
  add_route(method, pattern, std::move(wrapped), std::move(handler));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch out;
  if (path.empty() || path[0] != '/') return out;
  const Node* node = root_.get();
  if (auto hit = node->exact.find(path); hit != node->exact.end()) {
    node = hit->second;
  } else {
    // Walks the segments in place (as segments() splits them): no list built per request.
    for (std::size_t start = 1, end = 0; start <= path.size(); start = end + 1) {
      end = std::min(path.find('/', start), path.size());
      std::string_view s = path.substr(start, end - start);
      auto it = node->literal.find(s);
      if (it != node->literal.end()) {
        node = it->second.get();
        continue;
      }
      // A capture takes exactly one non-empty segment.
      if (!node->capture || s.empty()) return out;
      std::string value = detail::percent_decode(s, false);
      if (!detail::valid_utf8(value)) out.bad_param = true;
      out.params.emplace_back(node->capture_name, std::move(value));
      node = node->capture.get();
    }
  }
  if (node->methods.empty()) {
    out.params.clear();
    out.bad_param = false;
    return out;
  }
  const Node::Route* get = nullptr;
  auto found = [&out](const Node::Route& r) {
    out.kind = RouteMatch::Kind::found;
    out.handler = &r.handler;
    out.sync = r.sync ? &r.sync : nullptr;
  };
  for (const auto& [m, h] : node->methods) {
    if (m == method) {
      found(h);
      return out;
    }
    if (m == "GET") get = &h;
  }
  if (method == "HEAD" && get) {
    found(*get);
    out.head_as_get = true;
    return out;
  }
  out.kind = RouteMatch::Kind::method_not_allowed;
  out.params.clear();
  out.bad_param = false;
  for (const auto& [m, h] : node->methods) {
    if (!out.allow.empty()) out.allow += ',';
    out.allow += m;
    if (m == "GET" && std::none_of(node->methods.begin(), node->methods.end(),
                                   [](const auto& p) { return p.first == "HEAD"; }))
      out.allow += ",HEAD";
  }
  return out;
}

}  // namespace vesk_http
