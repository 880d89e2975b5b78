#include "fixture.hpp"

#include "vesk_http/query.hpp"
#include "vesk_http/sse.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace vesk_http::test {
namespace {

namespace net = boost::asio;

class OneThenQuiet : public EventStream {
 public:
  net::awaitable<std::optional<std::string>> next_frame() override {
    if (!sent_) {
      sent_ = true;
      co_return sse_frame("tip", "1", "{}");
    }
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(net::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool sent_ = false;
};

TEST(PythonClient, SpeaksToTheServer) {
  Router r;
  r.add("GET", "/v1/health", SyncHandler([](const Request&) { return json_answer(std::string(R"({"ok":true})")); }));
  r.add("POST", "/v1/echo", SyncHandler([](const Request& q) { return text_answer(200, std::to_string(q.body.size())); }));
  r.add("GET", "/v1/q", SyncHandler([](const Request& q) {
          auto v = extract_query(q.query, {{"kinds"}});
          return v.ok() ? text_answer(200, "ok") : query_rejection(v.error());
        }));
  r.add("GET", "/v1/events", SyncHandler([](const Request&) { return sse_response(std::make_shared<OneThenQuiet>()); }));
  Options opt;
  opt.keep_alive = std::chrono::milliseconds(50);
  Running s(std::move(r), opt);
  auto [rc, out] = run_python_check("python_client_check.py", s.port());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace vesk_http::test
