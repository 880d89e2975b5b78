#include "fixture.hpp"

#include "vesk_http/sse.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>

#include <malloc.h>

// The address sanitizer's own count of live heap bytes; absent (null) in other builds.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace vesk_http::test {
namespace {

namespace net = boost::asio;

std::string to_hex(std::size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

struct Calls {
  std::atomic<int> get{0}, del{0}, post{0};
};

Router demo_router(std::shared_ptr<Calls> calls) {
  Router r;
  r.add("GET", "/v1/health", SyncHandler([](const Request&) { return json_answer(std::string(R"({"ok":true})")); }));
  r.add("GET", "/v1/webhooks/:id", SyncHandler([calls](const Request& q) {
          ++calls->get;
          return text_answer(200, "get " + std::string(q.param("id")));
        }));
  r.add("DELETE", "/v1/webhooks/:id", SyncHandler([calls](const Request& q) {
          ++calls->del;
          return text_answer(200, "del " + std::string(q.param("id")));
        }));
  r.add("POST", "/v1/echo", SyncHandler([calls](const Request& q) {
          ++calls->post;
          return text_answer(200, std::to_string(q.body.size()));
        }));
  r.add("GET", "/api/v1/transactions/:hash", SyncHandler([](const Request& q) {
          return text_answer(200, "tx " + std::string(q.param("hash")));
        }));
  r.add("GET", "/v1/slow", Handler([](const Request&) -> net::awaitable<Response> {
          net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(20));
          co_await t.async_wait(net::use_awaitable);
          co_return text_answer(200, "late");
        }));
  return r;
}

std::string get(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

// Every case runs with the connections on the caller's io_context and on two loops.
using Routing = ServerModes;
using Cors = ServerModes;
using Limits = ServerModes;
using Events = ServerModes;
INSTANTIATE_TEST_SUITE_P(Modes, Routing, testing::Values(std::size_t{0}, std::size_t{2}), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, Cors, testing::Values(std::size_t{0}, std::size_t{2}), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, Limits, testing::Values(std::size_t{0}, std::size_t{2}), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, Events, testing::Values(std::size_t{0}, std::size_t{2}), mode_name);

TEST_P(Routing, TableOfPathsAndMethods) {
  auto calls = std::make_shared<Calls>();
  Running s(demo_router(calls));
  struct Case {
    const char* method;
    const char* target;
    const char* status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/health", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"GET", "/api/v1/health", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/v1/health/", "HTTP/1.1 404 Not Found", ""},  // trailing slash
      {"GET", "//v1/health", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/v1/health?x=1", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"POST", "/v1/health", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET", "/v1/webhooks/wh_1", "HTTP/1.1 200 OK", "get wh_1"},
      {"DELETE", "/v1/webhooks/wh_1", "HTTP/1.1 200 OK", "del wh_1"},
      {"GET", "/v1/webhooks/a%20b", "HTTP/1.1 200 OK", "get a b"},
      {"GET", "/v1/webhooks/", "HTTP/1.1 404 Not Found", ""},  // a capture needs a segment
      {"GET", "/v1/webhooks/a/b", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/v1/webhooks/%FF", "HTTP/1.1 400 Bad Request", "Invalid URL: a path parameter is not valid UTF-8"},
      {"GET", "/api/v1/transactions/anything", "HTTP/1.1 200 OK", "tx anything"},
      {"POST", "/api/v1/transactions", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    std::string a = exchange(s.port(), get(c.method, c.target));
    EXPECT_EQ(status_line(a), c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(a), c.body) << c.method << " " << c.target;
    EXPECT_TRUE(has_header(a, "Access-Control-Allow-Origin: *")) << c.target;  // 404 and 405 too
  }
  EXPECT_TRUE(has_header(exchange(s.port(), get("POST", "/v1/webhooks/x")), "Allow: GET,HEAD,DELETE"));
  EXPECT_TRUE(has_header(exchange(s.port(), get("PUT", "/v1/health")), "Allow: GET,HEAD"));
}

// Whole literal paths are found by one lookup, others by the segment walk; both must give
// what the walk gives: a literal segment before a capture, no backtracking, HEAD by GET,
// the methods of the path, a later registration replacing an earlier one.
TEST(Router, LiteralPathsAndTheWalkAgree) {
  auto answer = [](std::string text) { return SyncHandler([text](const Request&) { return text_answer(200, text); }); };
  Router r;
  r.add("GET", "/v1/items/:id", answer("item"));
  r.add("GET", "/v1/items/count", answer("first count"));
  r.add("GET", "/v1/items/:id/owner", answer("owner"));
  r.add("DELETE", "/v1/items/count", answer("drop"));
  r.add("GET", "/v1/items/count", answer("count"));  // replaces the first
  r.add("GET", "/", answer("root"));
  using Kind = RouteMatch::Kind;
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    const char* body;  // of the found handler
    const char* id;    // the captured :id, if any
  } cases[] = {
      {"GET", "/v1/items/count", Kind::found, "count", nullptr},
      {"DELETE", "/v1/items/count", Kind::found, "drop", nullptr},
      {"HEAD", "/v1/items/count", Kind::found, "count", nullptr},
      {"PUT", "/v1/items/count", Kind::method_not_allowed, nullptr, nullptr},
      {"GET", "/v1/items/7", Kind::found, "item", "7"},
      {"GET", "/v1/items/7/owner", Kind::found, "owner", "7"},
      {"GET", "/v1/items/count/owner", Kind::not_found, nullptr, nullptr},  // the literal took the segment
      {"GET", "/v1/items/count/", Kind::not_found, nullptr, nullptr},
      {"GET", "/v1/items", Kind::not_found, nullptr, nullptr},
      {"GET", "v1/items/count", Kind::not_found, nullptr, nullptr},
      {"GET", "", Kind::not_found, nullptr, nullptr},
      {"GET", "/", Kind::found, "root", nullptr},
  };
  for (const auto& c : cases) {
    RouteMatch m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (m.kind == Kind::method_not_allowed) {
      EXPECT_EQ(m.allow, "GET,HEAD,DELETE");
    }
    if (m.kind != Kind::found || !c.body) continue;
    ASSERT_NE(m.sync, nullptr);
    EXPECT_EQ((*m.sync)(Request{}).body, c.body) << c.path;
    EXPECT_EQ(m.head_as_get, std::string_view(c.method) == "HEAD") << c.path;
    ASSERT_EQ(m.params.size(), c.id ? 1u : 0u) << c.path;
    if (c.id) {
      EXPECT_EQ(m.params[0].second, c.id);
    }
  }
}

// Requests sent back to back in one write are answered in order; a request that comes a
// byte at a time is read whole; one cut short by the client's close gets no answer.
TEST_P(Routing, RequestsAreReadWholeHoweverTheirBytesCome) {
  Running s(demo_router(std::make_shared<Calls>()));
  {
    Conn c(s.port());
    c.send(
        "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
        "GET /v1/webhooks/z HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string all = c.read_all();
    std::size_t first = all.find(R"({"ok":true})"), second = all.find("\r\n\r\n5"), third = all.find("get z");
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_NE(second, std::string::npos) << all;
    EXPECT_NE(third, std::string::npos) << all;
    EXPECT_TRUE(first < second && second < third) << all;
  }
  {
    Conn c(s.port());
    c.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    for (char b : get("POST", "/v1/echo", "Content-Length: 11\r\n") + "hello world") c.send(std::string_view(&b, 1));
    std::string a = c.read_all();
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(a), "11");
  }
  for (const char* cut : {"GET /v1/health HTTP/1.1\r\nHost: local",
                          "POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"}) {
    Conn c(s.port());
    c.send(cut);
    c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(c.read_all(), "") << cut;
  }
}

TEST_P(Routing, HeadAnswersGetWithoutBody) {
  Running s(demo_router(std::make_shared<Calls>()));
  std::string a = exchange(s.port(), get("HEAD", "/v1/health"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_header(a, "Content-Length: 11"));
  EXPECT_TRUE(has_header(a, "Content-Type: application/json"));
  EXPECT_EQ(body_of(a), "");
}

TEST_P(Routing, KeepAliveServesSeveralRequestsWithBeastClient) {
  Running s(demo_router(std::make_shared<Calls>()));
  namespace beast = boost::beast;
  namespace http = beast::http;
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({net::ip::make_address("127.0.0.1"), s.port()});
  beast::flat_buffer buf;
  for (const char* target : {"/v1/health", "/v1/webhooks/abc", "/nope"}) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, s.host());
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    if (std::string_view(target) == "/nope") {
      EXPECT_EQ(res.result_int(), 404u);
      EXPECT_EQ(res.body(), "");
    } else {
      EXPECT_EQ(res.result_int(), 200u) << target;
    }
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_P(Cors, ForeignOriginsMayReadButNotWrite) {
  auto calls = std::make_shared<Calls>();
  Options opt;
  opt.allowed_origins = parse_origin_list(" https://wallet.example , ,http://x.test:8080");
  Running s(demo_router(calls), opt);
  const std::string self = "Origin: http://" + s.host() + "\r\n";
  auto post = [&](std::string origin_line, std::string host) {
    return "POST /v1/echo HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 2\r\n" + origin_line +
           "\r\nhi";
  };
  struct Case {
    std::string request;
    std::string status;
    std::string allow_origin;  // expected Access-Control-Allow-Origin, "" for none
    std::string body;
  } cases[] = {
      {get("GET", "/v1/health", "Origin: https://evil.example\r\n"), "HTTP/1.1 200 OK", "*", R"({"ok":true})"},
      {post("Origin: https://evil.example\r\n", s.host()), "HTTP/1.1 403 Forbidden", "", "cross-origin request refused"},
      {post("Origin: null\r\n", s.host()), "HTTP/1.1 403 Forbidden", "", "cross-origin request refused"},
      {post(self, s.host()), "HTTP/1.1 200 OK", "http://" + s.host(), "2"},
      {post("Origin: HTTPS://WALLET.example\r\n", s.host()), "HTTP/1.1 200 OK", "HTTPS://WALLET.example", "2"},
      {post("Origin: http://x.test:8080\r\n", s.host()), "HTTP/1.1 200 OK", "http://x.test:8080", "2"},
      {post("", s.host()), "HTTP/1.1 200 OK", "*", "2"},  // no Origin passes
      {get("DELETE", "/v1/webhooks/w", "Origin: https://evil.example\r\n"), "HTTP/1.1 403 Forbidden", "",
       "cross-origin request refused"},
      {get("OPTIONS", "/v1/echo", "Origin: https://evil.example\r\nAccess-Control-Request-Method: POST\r\n"),
       "HTTP/1.1 403 Forbidden", "", ""},
      {get("OPTIONS", "/v1/health", "Origin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n"),
       "HTTP/1.1 200 OK", "*", ""},
      {get("OPTIONS", "/v1/echo", "Origin: https://wallet.example\r\nAccess-Control-Request-Method: POST\r\n"),
       "HTTP/1.1 200 OK", "https://wallet.example", ""},
  };
  for (const auto& c : cases) {
    std::string a = exchange(s.port(), c.request);
    EXPECT_EQ(status_line(a), c.status) << c.request;
    EXPECT_EQ(body_of(a), c.body) << c.request;
    if (c.allow_origin.empty())
      EXPECT_EQ(a.find("Access-Control-Allow-Origin"), std::string::npos) << c.request;
    else
      EXPECT_TRUE(has_header(a, "Access-Control-Allow-Origin: " + c.allow_origin)) << c.request;
  }
  EXPECT_EQ(calls->post.load(), 4);  // refused posts never reached the handler
  EXPECT_EQ(calls->del.load(), 0);
  std::string pre = exchange(s.port(), get("OPTIONS", "/v1/health", "Origin: https://evil.example\r\n"));
  EXPECT_TRUE(has_header(pre, "Access-Control-Allow-Methods: GET,HEAD"));
  EXPECT_TRUE(has_header(pre, "Access-Control-Allow-Headers: *"));
}

std::string post_body(std::size_t n, std::string_view path = "/v1/echo") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
         std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
}

TEST_P(Limits, BodyOfFiftyMebibytesPassesOneMoreIsRefused) {
  Running s(demo_router(std::make_shared<Calls>()));
  std::string a = exchange(s.port(), post_body(52'428'800));
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(a), "52428800");
  // One more byte: refused from the announced length, before the body is read.
  Conn c(s.port());
  c.send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 52428801\r\n\r\n");
  std::string b = c.read_all();
  EXPECT_EQ(status_line(b), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(b), "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(has_header(b, "Content-Type: text/plain; charset=utf-8"));
}

// Bytes the process's allocator has handed out and not had back.
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The in-flight budget stops counting a body once its request is answered, so the body
// must not stay with a keep-alive connection that then idles: many such connections
// would hold far more than the budget.
TEST_P(Limits, AnAnsweredBodyIsNotKeptByAnIdleConnection) {
  Running s(demo_router(std::make_shared<Calls>()));
  constexpr std::size_t kBody = 32u << 20;
  const std::size_t before = heap_in_use();
  Conn c(s.port());
  c.send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
         std::string(kBody, 'x'));
  ASSERT_NE(c.read_until(std::to_string(kBody)).find("\r\n\r\n" + std::to_string(kBody)), std::string::npos);
  // The connection stays open (its idle time-out is 30 s) while the body's bytes go back.
  EXPECT_TRUE(eventually([&] { return heap_in_use() < before + kBody / 4; }))
      << "held: " << (heap_in_use() - before) << " bytes";
  EXPECT_EQ(s.server().stats().connections, 1u);
}

TEST_P(Limits, ChunkedBodyOverTheLimitIsRefused) {
  Options opt;
  opt.body_limit = 10;
  Running s(demo_router(std::make_shared<Calls>()), opt);
  std::string ok = exchange(s.port(), "POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(ok), "10");
  std::string big = exchange(s.port(), "POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n0\r\n\r\n");
  EXPECT_EQ(status_line(big), "HTTP/1.1 413 Payload Too Large");
}

TEST_P(Limits, HeadOverSixteenKibibytesIs431) {
  Running s(demo_router(std::make_shared<Calls>()));
  auto with_head = [](std::size_t total) {
    std::string start = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Pad: ";
    std::size_t pad = total - start.size() - 4;  // "\r\n\r\n"
    return start + std::string(pad, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(status_line(exchange(s.port(), with_head(16'384))), "HTTP/1.1 200 OK");
  // The parser checks its bound per read, so the refusal comes within a few bytes past it.
  EXPECT_EQ(status_line(exchange(s.port(), with_head(16'500))), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_P(Limits, BytesInFlightAreBoundedAcrossConnections) {
  Options opt;
  opt.body_limit = 100;
  opt.in_flight_limit = 150;
  Running s(demo_router(std::make_shared<Calls>()), opt);
  Conn first(s.port());
  first.send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(eventually([&] { return s.server().stats().in_flight_bytes == 100; }));
  std::string second = exchange(s.port(), post_body(100));
  EXPECT_EQ(status_line(second), "HTTP/1.1 503 Service Unavailable");
  first.send(std::string(97, 'x'));
  EXPECT_EQ(body_of(first.read_all()), "100");
  ASSERT_TRUE(eventually([&] { return s.server().stats().in_flight_bytes == 0; }));
  EXPECT_EQ(body_of(exchange(s.port(), post_body(100))), "100");
}

// A large answer waits in memory while its client does not read it: it holds its bytes
// in the budget until written, so such clients cannot pile up answers past it.
TEST_P(Limits, AnswersWaitingForTheirClientsAreBoundedAcrossConnections) {
  constexpr std::size_t kAnswer = 16u << 20;
  Options opt;
  opt.in_flight_limit = 24u << 20;
  Router r;
  r.add("GET", "/v1/big", SyncHandler([](const Request&) { return text_answer(200, std::string(kAnswer, 'b')); }));
  Running s(std::move(r), opt);
  auto a = std::make_unique<Conn>(s.port());
  int small = 4096;
  ::setsockopt(a->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  a->send(get("GET", "/v1/big"));
  ASSERT_EQ(status_line(a->read_until("\r\n")), "HTTP/1.1 200 OK");
  // `a` reads no further: its answer waits, holding its bytes.
  EXPECT_TRUE(eventually([&] { return s.server().stats().in_flight_bytes == kAnswer; }));
  std::string refused = exchange(s.port(), get("GET", "/v1/big"));
  ASSERT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(refused), "server busy: too many answer bytes in flight");
  a.reset();  // the waiting answer's write fails and gives its bytes back
  ASSERT_TRUE(eventually([&] { return s.server().stats().in_flight_bytes == 0; }));
  EXPECT_EQ(body_of(exchange(s.port(), get("GET", "/v1/big"))).size(), kAnswer);
}

TEST_P(Limits, SlowRequestsAndIdleConnectionsAreClosed) {
  Options opt;
  opt.read_timeout = std::chrono::milliseconds(200);
  Running s(demo_router(std::make_shared<Calls>()), opt);
  Conn slow(s.port());
  slow.send("GET /v1/health HTTP/1.1\r\nHost");
  EXPECT_EQ(slow.read_all(), "");
  Conn slow_body(s.port());
  slow_body.send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_EQ(slow_body.read_all(), "");
  Conn idle(s.port());
  EXPECT_EQ(idle.read_all(), "");
}

// Each request moves the idle deadline: a connection whose requests come closer together
// than the time-out stays open past the first deadline, and is closed once it idles.
TEST_P(Limits, EachRequestMovesTheIdleDeadline) {
  Options opt;
  // Requests at 0, 1.6 and 3.2 s against a 3 s time-out: the last comes after the first
  // request's deadline whatever the machine does (sleeps only lengthen), and a stall of
  // up to 1.4 s between two requests still leaves each inside the deadline it moved.
  opt.read_timeout = std::chrono::milliseconds(3000);
  Running s(demo_router(std::make_shared<Calls>()), opt);
  Conn c(s.port());
  std::string want;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    c.send("GET /v1/webhooks/r" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    want = "get r" + std::to_string(i);
    ASSERT_NE(c.read_until(want).find(want), std::string::npos) << "request " << i;
  }
  EXPECT_EQ(c.read_all(), "");  // then idle: closed, with nothing more sent
}

TEST_P(Limits, HandlerThatThrowsIs500AtOnce) {
  Router r;
  r.add("GET", "/v1/boom", Handler([](const Request&) -> net::awaitable<Response> {
          throw std::runtime_error("boom");
          co_return text_answer(200, "never");
        }));
  // The default 30 s time-out: an answer that waited for it would miss the client's 10 s.
  Running s(std::move(r));
  std::string a = exchange(s.port(), get("GET", "/v1/boom"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(a), "internal error");
}

TEST_P(Limits, HandlerOverItsTimeIs408WithEmptyBody) {
  Options opt;
  opt.handler_timeout = std::chrono::milliseconds(100);
  Running s(demo_router(std::make_shared<Calls>()), opt);
  std::string a = exchange(s.port(), get("GET", "/v1/slow"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(body_of(a), "");
}

TEST_P(Limits, ConnectionsBeyondTheCapAreClosed) {
  Options opt;
  opt.max_connections = 2;
  Running s(demo_router(std::make_shared<Calls>()), opt);
  Conn a(s.port()), b(s.port());
  ASSERT_TRUE(eventually([&] { return s.server().stats().connections == 2; }));
  Conn c(s.port());
  c.send(get("GET", "/v1/health"));
  EXPECT_EQ(c.read_all(), "");
  ASSERT_TRUE(eventually([&] { return s.server().stats().refused_connections == 1; }));
  a.socket().close();
  ASSERT_TRUE(eventually([&] { return s.server().stats().connections == 1; }));
  EXPECT_EQ(status_line(exchange(s.port(), get("GET", "/v1/health"))), "HTTP/1.1 200 OK");
}

TEST_P(Limits, MalformedRequestsAreRefusedWithoutCrash) {
  Running s(demo_router(std::make_shared<Calls>()));
  for (std::string bad : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                          std::string("POST /v1/echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
                          std::string("POST /v1/echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")}) {
    std::string a = exchange(s.port(), bad);
    EXPECT_TRUE(a.rfind("HTTP/1.1 4", 0) == 0 || a.empty()) << bad << " -> " << a;
  }
}

// Yields its frames, then waits (cancellably) for ever.
class ScriptedStream : public EventStream {
 public:
  explicit ScriptedStream(std::vector<std::string> frames) : frames_(std::move(frames)) {}
  net::awaitable<std::optional<std::string>> next_frame() override {
    if (next_ < frames_.size()) co_return frames_[next_++];
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(net::use_awaitable);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
};

TEST_P(Events, StreamSendsFramesThenKeepAlivesPastTheHandlerTimeout) {
  Options opt;
  opt.keep_alive = std::chrono::milliseconds(100);
  opt.handler_timeout = std::chrono::milliseconds(50);
  Router r;
  r.add("GET", "/v1/events", SyncHandler([](const Request&) {
          return sse_response(std::make_shared<ScriptedStream>(
              std::vector<std::string>{sse_frame("tip", "7", R"({"seq":7})"), sse_frame("lagged", std::nullopt, R"({"missed":3})")}));
        }));
  Running s(std::move(r), opt);
  Conn c(s.port());
  c.send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  // Three keep-alives at 100 ms: well past the 50 ms handler time-out.
  std::string got = c.read_until("e\r\n: keep-alive\n\n\r\ne\r\n: keep-alive\n\n\r\ne\r\n: keep-alive\n\n\r\n");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_header(got, "Content-Type: text/event-stream"));
  EXPECT_TRUE(has_header(got, "Cache-Control: no-cache"));
  EXPECT_TRUE(has_header(got, "Transfer-Encoding: chunked"));
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
  std::string body = body_of(got);
  EXPECT_EQ(body.rfind("22\r\nevent: tip\nid: 7\ndata: {\"seq\":7}\n\n\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("event: lagged\ndata: {\"missed\":3}\n\n"), std::string::npos);
  EXPECT_NE(body.find("e\r\n: keep-alive\n\n\r\n"), std::string::npos);
}

// The signalling form: frames are queued from the test thread and polled by the server.
class QueuedStream : public EventStream {
 public:
  net::awaitable<std::optional<std::string>> next_frame() override { co_return std::nullopt; }  // never used
  bool watch(std::shared_ptr<FrameSignal> signal) override {
    signal_ = std::move(signal);
    return true;
  }
  Poll poll(std::vector<std::shared_ptr<const std::string>>& out, std::size_t max) override {
    std::lock_guard lock(mu_);
    ++polls_;
    while (!queue_.empty() && out.size() < max) {
      out.push_back(std::make_shared<const std::string>(queue_.front()));
      queue_.erase(queue_.begin());
    }
    if (!out.empty()) return ended_ && queue_.empty() ? Poll::ended : Poll::ready;
    if (ended_) return Poll::ended;
    armed_ = true;
    return Poll::waiting;
  }
  void push(std::vector<std::string> frames, bool end) {
    bool raise = false;
    {
      std::lock_guard lock(mu_);
      queue_.insert(queue_.end(), frames.begin(), frames.end());
      ended_ = end;
      raise = std::exchange(armed_, false);
    }
    if (raise) signal_->raise();
  }
  int polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> queue_;
  bool ended_ = false, armed_ = false;
  int polls_ = 0;
  std::shared_ptr<FrameSignal> signal_;
};

TEST_P(Events, SignallingStreamSendsEachReadyBatchAsChunksThenEnds) {
  Options opt;
  opt.keep_alive = std::chrono::milliseconds(200);
  auto stream = std::make_shared<QueuedStream>();
  std::vector<std::string> first, second;
  for (int i = 1; i <= 70; ++i) first.push_back(sse_frame("tip", std::to_string(i), "{\"height\":" + std::to_string(i) + "}"));
  second = {sse_frame("tx", "71", "{}"), sse_frame("lagged", std::nullopt, R"({"missed":1})")};
  stream->push(first, false);  // more than one write's batch, ready before the head goes out
  Router r;
  r.add("GET", "/v1/events", SyncHandler([stream](const Request&) { return sse_response(stream); }));
  Running s(std::move(r), opt);
  for (int version : {11, 10}) {
    if (version == 10) {  // a second stream on the same source, now ended at once
      stream->push(first, true);
    }
    Conn c(s.port());
    c.send(version == 11 ? "GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n" : "GET /v1/events HTTP/1.0\r\n\r\n");
    std::string got;
    if (version == 11) {
      got = c.read_until("e\r\n: keep-alive\n\n\r\n");  // quiet while it waits
      stream->push(second, true);
      got += c.read_all();
    } else {
      got = c.read_all();
    }
    std::string body = body_of(got);
    std::string want;
    for (const auto& f : first) want += version == 11 ? to_hex(f.size()) + "\r\n" + f + "\r\n" : f;
    std::string keep = "e\r\n: keep-alive\n\n\r\n";
    if (version == 11) {
      ASSERT_EQ(body.rfind(want + keep, 0), 0u) << body.substr(0, 400);
      std::string rest = body.substr(want.size());
      while (rest.rfind(keep, 0) == 0) rest.erase(0, keep.size());  // one or more, however slow the push
      std::string tail;
      for (const auto& f : second) tail += to_hex(f.size()) + "\r\n" + f + "\r\n";
      EXPECT_EQ(rest, tail + "0\r\n\r\n");
    } else {
      EXPECT_EQ(body, want);
      EXPECT_TRUE(has_header(got, "Content-Type: text/event-stream"));
    }
  }
  EXPECT_GT(stream->polls(), 2);
}

// Always has another large frame ready, so a client that stops reading fills the socket.
class EndlessStream : public EventStream {
 public:
  net::awaitable<std::optional<std::string>> next_frame() override {
    co_return sse_frame("tip", std::nullopt, std::string(65536, 'x'));
  }
};

// A client that opens a stream and never reads it: once the socket is full the server's
// write waits, and the write time-out must end it, freeing the connection.
TEST_P(Events, AStreamWhoseClientStopsReadingIsClosedByTheWriteTimeout) {
  Options opt;
  opt.write_timeout = std::chrono::milliseconds(200);
  Router r;
  r.add("GET", "/v1/events", SyncHandler([](const Request&) { return sse_response(std::make_shared<EndlessStream>()); }));
  Running s(std::move(r), opt);
  Conn c(s.port());
  int small = 4096;
  ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return s.server().stats().connections == 1; }));
  EXPECT_TRUE(eventually([&] { return s.server().stats().connections == 0; }));
}

TEST(Loops, ConnectionsTakeTurnsAndEachStaysOnItsLoop) {
  Options opt;
  opt.connection_threads = 2;
  Router r;
  r.add("GET", "/thread", SyncHandler([](const Request&) {
          return text_answer(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        }));
  Running s(std::move(r), opt);
  namespace beast = boost::beast;
  namespace http = beast::http;
  net::io_context io;
  beast::tcp_stream a(io), b(io);
  a.connect({net::ip::make_address("127.0.0.1"), s.port()});
  b.connect({net::ip::make_address("127.0.0.1"), s.port()});
  beast::flat_buffer buf_a, buf_b;
  auto ask = [&](beast::tcp_stream& c, beast::flat_buffer& buf) {
    http::request<http::empty_body> req{http::verb::get, "/thread", 11};
    req.set(http::field::host, s.host());
    http::write(c, req);
    http::response<http::string_body> res;
    http::read(c, buf, res);
    return res.body();
  };
  std::string a1 = ask(a, buf_a), b1 = ask(b, buf_b), a2 = ask(a, buf_a), b2 = ask(b, buf_b);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
  EXPECT_NE(a1, b1);
  std::string caller = std::to_string(std::hash<std::thread::id>{}(s.thread_id()));
  EXPECT_NE(a1, caller);
  EXPECT_NE(b1, caller);
}

TEST(Loops, DestroyingTheServerClosesTheConnectionsOnItsLoops) {
  Options opt;
  opt.connection_threads = 2;
  Router r = demo_router(std::make_shared<Calls>());
  r.add("GET", "/v1/events", SyncHandler([](const Request&) {
          return sse_response(std::make_shared<ScriptedStream>(std::vector<std::string>{sse_frame("tip", "1", "{}")}));
        }));
  Running s(std::move(r), opt);
  Conn idle(s.port()), stream(s.port());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  stream.read_until("data: {}");
  idle.send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  idle.read_until(R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return s.server().stats().connections == 2; }));
  s.drop_server();
  for (Conn* c : {&idle, &stream}) {
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) c->socket().read_some(boost::asio::buffer(buf), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  }
}

// The order made certain on an io_context driven by hand: the acceptor takes the
// connection, the server (and its loops) are destroyed, and only then does the accepted
// socket come up for handing out. It is closed, not handed to a loop that is gone.
TEST(Loops, AConnectionAcceptedAfterTheServerIsGoneIsClosed) {
  net::io_context io;
  Options opt;
  opt.connection_threads = 2;
  auto bound = Server::bind(io, "127.0.0.1:0", demo_router(std::make_shared<Calls>()), opt);
  ASSERT_TRUE(bound.ok());
  std::unique_ptr<Server> server = std::move(bound).value();
  server->start();
  Conn c(server->port());  // in the listen queue once connect returns
  ASSERT_EQ(io.poll_one(), 1u);  // the accept loop starts; the accept completes at once
  server.reset();
  io.run();  // the accepted socket, then the posted close of the acceptor
  c.send(get("GET", "/v1/health"));
  EXPECT_EQ(c.read_all(), "");
}

TEST(Bind, ErrorsAreReported) {
  net::io_context io;
  auto first = Server::bind(io, "127.0.0.1:0", Router{});
  ASSERT_TRUE(first.ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.value()->port());
  auto second = Server::bind(io, taken, Router{});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  EXPECT_FALSE(Server::bind(io, "no-port", Router{}).ok());
  // With connection loops the one bind still fails on a busy port (and starts no loop).
  Options loops;
  loops.connection_threads = 2;
  auto third = Server::bind(io, taken, Router{}, loops);
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().find("in use"), std::string::npos) << third.error();
}

}  // namespace
}  // namespace vesk_http::test
