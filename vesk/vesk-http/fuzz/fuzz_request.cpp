// Raw request bytes through the server's parser settings, then the cross-origin rule,
// the router, the query extractor and the compression layer, as a connection would take
// them (the request's own body and content type stand in for an answer's); then the
// answer head written in place, with the request's fields added to the answer's, against
// Beast's serializer.
#include "vesk_http/query.hpp"
#include "vesk_http/router.hpp"
#include "compression.hpp"
#include "cors.hpp"
#include "host_check.hpp"
#include "head.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>

namespace http = boost::beast::http;

static vesk_http::Router make_router() {
  vesk_http::Router r;
  // The handler is never run here; the routes only need one so that a found match can be checked
  // for carrying it.
  auto h = vesk_http::SyncHandler([](const vesk_http::Request&) { return vesk_http::Response{}; });
  r.add("GET", "/v1/health", h);
  r.add("GET", "/v1/webhooks/:id", h);
  r.add("DELETE", "/v1/webhooks/:id", h);
  r.add("GET", "/api/v1/transactions/:hash/wait", h);
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk_http::Router router = make_router();
  static const std::vector<std::string> allowed = {"https://wallet.example"};
  http::request_parser<http::string_body> parser;
  parser.header_limit(16'384);
  parser.body_limit(1 << 20);
  // Without eager the parser would stop after the header and leave the body unread.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Marks the end of input for a message still waiting for bytes; one cut short ends in an error
  // and is dropped below.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  auto& msg = parser.get();
  vesk_http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::size_t q = req.target.find('?');
  // Only the first question mark splits: "/a?b?c" gives path "/a" and query "b?c". With none,
  // substr takes the whole target.
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  static const auto hosts = vesk_http::detail::make_host_rule("0.0.0.0", 8645, {"wallet.example", "x:1"});
  (void)vesk_http::detail::host_allowed(hosts, req.header("Host"));
  auto verdict = vesk_http::detail::cors_check(req, allowed);
  auto m = router.match(req.method, req.path);
  if (m.kind == vesk_http::RouteMatch::Kind::found && !m.handler) __builtin_trap();
  (void)vesk_http::extract_query(req.query, {{"wallet"}, {"kinds"}, {"tx", true}});
  vesk_http::Response resp;
  // The body is moved out, so from here on `msg` serves only for its version and keep-alive.
  resp.body = std::move(msg.body());
  if (auto type = req.header("Content-Type")) resp.set_header("Content-Type", std::string(*type));
  vesk_http::detail::compress_response(resp, vesk_http::detail::choose_coding(req));
  vesk_http::detail::cors_decorate(resp, verdict);
  // Appending keeps duplicates, so a name such as Content-Type can occur twice and both writers
  // must treat the repeats alike.
  for (const auto& [k, v] : req.headers) resp.headers.emplace_back(k, v);
  // A finished parse implies at least one byte, so data[0] exists. The status follows the method's
  // first letter: 'G' is 71 and gives 171.
  resp.status = 100 + data[0] % 500u;
  unsigned version = msg.version() >= 11 ? 11 : 10;
  bool keep_alive = msg.keep_alive();
  std::string mine;
  if (vesk_http::detail::write_head(mine, resp, version, keep_alive, resp.body.size())) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    // insert keeps repeated names where set would replace them.
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    // Copied, not moved, since the comparison below needs resp.body again.
    res.body() = resp.body;
    res.prepare_payload();
    res.keep_alive(keep_alive);
    std::ostringstream os;
    os << res;
    // The match is byte for byte, so field order, spacing and the added length and connection
    // fields all count.
    if (os.str() != mine + resp.body) __builtin_trap();
  }
  return 0;
}
