#include "vesk_http_client/client.hpp"

#include "vesk_http/answer.hpp"
#include "vesk_http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vesk_http_client {
namespace {

namespace net = boost::asio;
using vesk_http::Request;
using vesk_http::Response;
using vesk_http::SyncHandler;

// A webhook receiver stand-in on 127.0.0.1 that keeps every raw post.
class Receiver {
 public:
  Receiver() : work_(io_.get_executor()) {
    vesk_http::Router r;
    auto keep = [this](int status) {
      return SyncHandler([this, status](const Request& q) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(q);
        Response a = vesk_http::empty_answer(static_cast<unsigned>(status));
        if (status == 302) a.set_header("Location", "/hook");
        return a;
      });
    };
    r.add("POST", "/hook", keep(204));
    r.add("POST", "/redirect", keep(302));
    r.add("POST", "/fail", keep(500));
    r.add("POST", "/big", SyncHandler([](const Request&) {
            return vesk_http::text_answer(200, std::string(8 << 20, 'b'));
          }));
    r.add("POST", "/slow", vesk_http::Handler([](const Request&) -> net::awaitable<Response> {
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(3));
            co_await t.async_wait(net::use_awaitable);
            co_return vesk_http::empty_answer(200);
          }));
    server_ = std::move(vesk_http::Server::bind(io_, "127.0.0.1:0", std::move(r)).value());
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }
  std::vector<Request> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<vesk_http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> seen_;
};

PostRequest to(std::string url) {
  PostRequest p;
  p.url = std::move(url);
  p.allow_private = true;
  p.headers = {{"Content-Type", "application/json"}, {"X-Ormek-Signature", "sha256=00"}, {"User-Agent", "test/1"}};
  p.body = R"({"seq":1})";
  return p;
}

TEST(Post, DeliversHeadersAndRawBodyAndReportsStatus) {
  Receiver rx;
  auto r = post(to(rx.url("/hook")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 204);
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"seq":1})");
  EXPECT_EQ(seen[0].header("X-Ormek-Signature"), "sha256=00");
  EXPECT_EQ(seen[0].header("User-Agent"), "test/1");
  EXPECT_EQ(seen[0].header("Content-Length"), "9");
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST(Post, StatusesAreReturnedAndRedirectsNotFollowed) {
  Receiver rx;
  EXPECT_EQ(post(to(rx.url("/redirect"))).value(), 302);
  EXPECT_EQ(rx.seen().size(), 1u);  // the Location was not visited
  EXPECT_EQ(post(to(rx.url("/fail"))).value(), 500);
  EXPECT_EQ(post(to(rx.url("/nowhere"))).value(), 404);
  // The answer's body is not read: 8 MiB behind a 200 still yields 200.
  EXPECT_EQ(post(to(rx.url("/big"))).value(), 200);
}

TEST(Post, TransportFailuresGiveTheClientsText) {
  Receiver rx;
  PostRequest slow = to(rx.url("/slow"));
  slow.timeout = std::chrono::milliseconds(200);
  auto t = post(slow);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("imed out"), std::string::npos) << t.error();
  auto refused = post(to("http://127.0.0.1:1/hook"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  PostRequest big = to(rx.url("/hook"));
  big.max_body = 4;
  EXPECT_FALSE(post(big).ok());
  EXPECT_FALSE(post(to("ftp://127.0.0.1/x")).ok());
  // Text after a NUL would be cut off by libcurl: "http://127.0.0.1:port" would be reached.
  std::string cut = rx.url("/hook");
  cut.insert(cut.find("/hook"), std::string("\0@elsewhere.invalid", 20));
  auto nul = post(to(cut));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "url contains a NUL byte");
  EXPECT_TRUE(rx.seen().empty());
}

TEST(Post, PrivatePeersAreRefusedBeforeConnecting) {
  Receiver rx;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    PostRequest p = to(rx.url("/hook", host));
    p.allow_private = false;
    auto r = post(p);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error(), kPrivatePeer);
  }
  // A name that resolves elsewhere is pinned to 127.0.0.1: refused, the pin is not escaped.
  PostRequest pinned = to(rx.url("/hook", "hook.invalid"));
  pinned.pinned = {"127.0.0.1"};
  pinned.allow_private = false;
  EXPECT_EQ(post(pinned).error(), kPrivatePeer);
  EXPECT_TRUE(rx.seen().empty());
}

TEST(Post, PinnedMadeUpNameReachesTheReceiver) {
  Receiver rx;
  PostRequest p = to(rx.url("/hook", "hook.invalid"));
  p.pinned = {"127.0.0.1"};
  auto r = post(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 204);
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host")->substr(0, 13), "hook.invalid:");
}

TEST(Address, PrivateRanges) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},       {"127.0.0.1", true},     {"172.16.0.1", true},   {"172.31.255.255", true},
               {"172.32.0.1", false},    {"192.168.1.1", true},   {"169.254.169.254", true}, {"0.1.2.3", true},
               {"100.64.0.1", true},     {"100.128.0.1", false},  {"255.255.255.255", true}, {"224.0.0.1", false},
               {"8.8.8.8", false},       {"::", true},            {"::1", true},          {"[::1]", true},
               {"fc00::1", true},        {"fdff::1", true},       {"fe80::1", true},      {"febf::1", true},
               {"fec0::1", false},       {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false},
               {"::127.0.0.1", false},   {"2001:db8::1", false},  {"ff02::1", false}};
  for (const auto& c : cases) EXPECT_EQ(ip_is_private(c.ip), c.priv) << c.ip;
  EXPECT_FALSE(ip_is_private("example.com").has_value());
  EXPECT_FALSE(ip_is_private("01.2.3.4").has_value());
}

TEST(Address, ResolveNumericAndFailure) {
  auto r = resolve("127.0.0.1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(resolve("name.invalid").ok());
}

}  // namespace
}  // namespace vesk_http_client
