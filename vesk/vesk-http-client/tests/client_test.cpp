/*
 * Runs the HTTP client against a real server on a loopback port and checks what arrived there as
 * well as what the caller was told. The server runs on its own thread and keeps requests in a
 * mutex-guarded list, which tests read as a copy after their call has returned. Since that server
 * sits on a private address, helpers switch private peers on, and the refusal tests switch them
 * off again or start from default options. The address tests need no server: they check
 * classification against a table, then swap the process's name lookup for one that blocks on a
 * shared gate, and must open the gate and restore the lookup before resolving normally.
 */
#include "vesk_http_client/client.hpp"

#include "vesk_http/answer.hpp"
#include "vesk_http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <condition_variable>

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
  // Routes are filled in before bind because the router is moved into the server, and the io
  // thread starts last, once everything its handlers touch exists.
  Receiver() : work_(io_.get_executor()) {
    vesk_http::Router r;
    // Builds a handler that records the request and then answers with the given status. Recording
    // comes first, so a test that holds its answer will find the request in seen().
    auto keep = [this](int status) {
      return SyncHandler([this, status](const Request& q) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(q);
        Response a = vesk_http::empty_answer(static_cast<unsigned>(status));
        // The target is a recording route: a client that followed this would leave two entries in
        // seen_, not one.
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
    r.add("GET", "/json", SyncHandler([this](const Request& q) {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(q);
            return vesk_http::json_answer(std::string(R"({"height":7})"));
          }));
    r.add("POST", "/echo", SyncHandler([this](const Request& q) {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(q);
            Response a = vesk_http::text_answer(201, q.body);
            a.set_header("Content-Type", "text/x-echo; charset=utf-8");
            return a;
          }));
    r.add("GET", "/bad", SyncHandler([](const Request&) { return vesk_http::text_answer(503, "not caught up"); }));
    // This route records nothing but its target /json does, so an empty seen() after a GET here
    // shows that the redirect was not followed.
    r.add("GET", "/redirect", SyncHandler([](const Request&) {
            Response a = vesk_http::empty_answer(302);
            a.set_header("Location", "/json");
            return a;
          }));
    // 64 << 10 is 65536 bytes, far above the 1024-byte cap that the handle test sets.
    r.add("GET", "/big", SyncHandler([](const Request&) { return vesk_http::text_answer(200, std::string(64 << 10, 'b')); }));
    // The wait suspends the coroutine instead of blocking a thread, so the receiver can serve
    // other requests while an abandoned one is still waiting. Three seconds leaves a wide margin
    // over the 200 ms time-outs used against it.
    r.add("GET", "/slow", vesk_http::Handler([](const Request&) -> net::awaitable<Response> {
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(3));
            co_await t.async_wait(net::use_awaitable);
            co_return vesk_http::empty_answer(200);
          }));
    r.add("POST", "/slow", vesk_http::Handler([](const Request&) -> net::awaitable<Response> {
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(3));
            co_await t.async_wait(net::use_awaitable);
            co_return vesk_http::empty_answer(200);
          }));
    vesk_http::Options opt;
    opt.allowed_hosts = {"hook.invalid"};  // the made-up name a pinned request carries
    // Port 0 lets the system pick a free port, so receivers do not collide; url() reads the real
    // one back from the server.
    server_ = std::move(vesk_http::Server::bind(io_, "127.0.0.1:0", std::move(r), std::move(opt)).value());
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join must come before the members are destroyed, because the thread runs io_ and its
  // handlers use mu_ and seen_; destroying a joinable std::thread would also end the process.
  // Stopping io_ makes run() return without waiting out a pending /slow timer.
  ~Receiver() {
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }
  // Returns a copy made under the lock, so the caller can index it while handlers may still be
  // appending.
  std::vector<Request> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Declared first, so it is built before the guard and server that use it and destroyed after
  // them.
  net::io_context io_;
  // Keeps run() from returning while the server has nothing to do.
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<vesk_http::Server> server_;
  std::thread thread_;
  // Guards seen_, which is written by handlers and read by the test's thread.
  std::mutex mu_;
  std::vector<Request> seen_;
};

// A valid request that the tests then spoil in one respect at a time. Private peers are allowed
// because the receiver is on loopback; the body is 9 bytes, which the Content-Length check and the
// max_body case rely on.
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
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(t.error().find("imed out"), std::string::npos) << t.error();
  auto refused = post(to("http://127.0.0.1:1/hook"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  PostRequest big = to(rx.url("/hook"));
  // The body from to() has 9 bytes, over this cap of 4. The /hook answer is empty, so it is the
  // outgoing body that breaks the limit.
  big.max_body = 4;
  EXPECT_FALSE(post(big).ok());
  EXPECT_FALSE(post(to("ftp://127.0.0.1/x")).ok());
  // Text after a NUL would be cut off by libcurl: "http://127.0.0.1:port" would be reached.
  std::string cut = rx.url("/hook");
  // The explicit length is needed because a string built from the bare literal would stop at its
  // leading NUL and insert nothing. The 20 bytes are that NUL, the 18 characters of
  // "@elsewhere.invalid" and the literal's own terminator.
  cut.insert(cut.find("/hook"), std::string("\0@elsewhere.invalid", 20));
  auto nul = post(to(cut));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "url contains a NUL byte");
  // /slow does not record, so this shows that neither the oversized post nor the one with the NUL
  // reached /hook.
  EXPECT_TRUE(rx.seen().empty());
}

TEST(Post, PrivatePeersAreRefusedBeforeConnecting) {
  Receiver rx;
  // An address literal and a name that resolves to loopback must meet the same refusal, so
  // checking the URL's text alone would not be enough.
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
  // Names under .invalid do not resolve, so the pin is what supplies the address here. The
  // receiver accepts the name because it is in its allowed_hosts.
  p.pinned = {"127.0.0.1"};
  auto r = post(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), 204);
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The port differs from run to run, so the comparison stops after the 13 characters of
  // "hook.invalid:".
  EXPECT_EQ(seen[0].header("Host")->substr(0, 13), "hook.invalid:");
}

// Takes the caller's options and overrides allow_private, since the receiver is on loopback. The
// check is an EXPECT because a gtest ASSERT returns void and cannot be used in a function that
// returns a value.
Client local(ClientOptions o = {}) {
  o.allow_private = true;
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(Handle, GetAndPostGiveStatusTypeAndBody) {
  Receiver rx;
  ClientOptions o;
  o.user_agent = "vesk-miner/0.2.1";
  Client c = local(o);
  for (int i = 0; i < 3; ++i) {  // one handle, reused
    auto g = c.get(rx.url("/json"), {{"X-Try", std::to_string(i)}});
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g.value().status, 200);
    EXPECT_EQ(g.value().content_type, "application/json");
    EXPECT_EQ(g.value().body, R"({"height":7})");
  }
  auto p = c.post(rx.url("/echo"), R"({"a":1})", "application/json");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value().status, 201);
  EXPECT_EQ(p.value().content_type, "text/x-echo; charset=utf-8");
  EXPECT_EQ(p.value().body, R"({"a":1})");
  auto seen = rx.seen();
  // Three GETs and one POST, sent one after another, so indexes 0 to 2 are the GETs and 3 is the
  // POST.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& q : seen) EXPECT_EQ(q.header("User-Agent"), "vesk-miner/0.2.1");
  EXPECT_EQ(seen[2].header("X-Try"), "2");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[3].header("Expect").has_value());
  // An empty body and no content type: sent as such, on the same handle.
  auto empty = c.post(rx.url("/echo"), std::string_view(), "");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value().body, "");
  EXPECT_EQ(rx.seen().back().header("Content-Length"), "0");
  EXPECT_FALSE(rx.seen().back().header("Content-Type").has_value());
  // A GET after a POST on the same handle is a GET again, with no stale body or type.
  ASSERT_TRUE(c.get(rx.url("/json")).ok());
  EXPECT_EQ(rx.seen().back().method, "GET");
  EXPECT_TRUE(rx.seen().back().body.empty());
  EXPECT_FALSE(rx.seen().back().header("Content-Type").has_value());
}

TEST(Handle, ErrorStatusesAndRedirectsAreAnswers) {
  Receiver rx;
  Client c = local();
  auto bad = c.get(rx.url("/bad"));
  // ok() means that an answer arrived, whatever its status; an HTTP error is found in
  // value().status.
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ(bad.value().status, 503);
  EXPECT_EQ(bad.value().body, "not caught up");
  auto moved = c.get(rx.url("/redirect"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value().status, 302);
  EXPECT_TRUE(rx.seen().empty());  // the Location was not visited
  EXPECT_EQ(c.get(rx.url("/nowhere")).value().status, 404);
}

TEST(Handle, CapsTimeOutsAndRefusalsThenTheHandleStillWorks) {
  Receiver rx;
  ClientOptions o;
  // Also applies to the /json request after each failure, whose 12-byte body fits easily.
  o.max_body = 1024;
  o.timeout = std::chrono::milliseconds(200);
  Client c = local(o);
  struct Case {
    std::string url;
    std::string error_part;
  } cases[] = {
      {rx.url("/big"), std::string(kBodyTooLong)},
      {rx.url("/slow"), "imed out"},
      {"http://127.0.0.1:1/json", ""},
      {"ftp://127.0.0.1/x", "url must start with http:// or https://"},
      {rx.url("/json").insert(7, std::string("\0", 1)), "url contains a NUL byte"},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.url);
    ASSERT_FALSE(r.ok()) << k.url;
    EXPECT_NE(r.error().find(k.error_part), std::string::npos) << r.error();
    auto after = c.get(rx.url("/json"));  // the failure left nothing behind
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.value().body, R"({"height":7})");
  }
  // Sent as it stands, the CR LF would end this header and begin a second one, so the request must
  // fail.
  EXPECT_FALSE(c.get(rx.url("/json"), {{"X-Bad", "a\r\nInjected: 1"}}).ok());
  ClientOptions broken;
  // The user agent goes out as a header too, and a line break in it is rejected when the client is
  // created, before there is any request.
  broken.user_agent = "ua\n";
  EXPECT_FALSE(Client::create(broken).ok());
  // Default options leave private peers refused, so the same URL that worked through the other
  // handle fails here.
  Client strict = std::move(Client::create(ClientOptions{}).value());
  auto refused = strict.get(rx.url("/json"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPrivatePeer);
}

TEST(Address, OnlyGlobalUnicastIsPublic) {
  // Every block of the IANA special-purpose registries that is not globally reachable, at
  // its first and last address, with the neighbours just outside it; then every form that
  // embeds an IPv4 address, judged by the address it carries.
  struct Case {
    const char* ip;
    // True for whatever is not public, which takes in multicast, documentation and reserved ranges
    // as well as private networks.
    bool priv;
  } cases[] = {
      // IPv4
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},                 // this network
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"191.255.255.255", false}, {"192.0.0.0", true}, {"192.0.0.8", true}, {"192.0.0.170", true},
      {"192.0.0.171", true}, {"192.0.0.255", true}, {"192.0.1.0", false},
      {"192.0.0.9", false}, {"192.0.0.10", false},                                     // PCP, TURN anycast
      {"192.0.2.0", true}, {"192.0.2.255", true}, {"192.0.3.0", false},               // TEST-NET-1
      {"192.31.196.1", false}, {"192.52.193.1", false}, {"192.175.48.1", false},      // AS112, AMT: global
      {"192.88.98.255", false}, {"192.88.99.0", true}, {"192.88.99.255", true}, {"192.88.100.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.51.99.255", false}, {"198.51.100.0", true}, {"198.51.100.255", true}, {"198.51.101.0", false},
      {"203.0.112.255", false}, {"203.0.113.0", true}, {"203.0.113.255", true}, {"203.0.114.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true},     // multicast
      {"240.0.0.0", true}, {"255.255.255.254", true}, {"255.255.255.255", true},      // reserved, broadcast
      {"8.8.8.8", false},
      // IPv6 outside 2000::/3
      {"::", true}, {"::1", true}, {"[::1]", true}, {"100::", true}, {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", true}, {"fc00::", true}, {"fdff:ffff::1", true}, {"fe80::1", true}, {"febf::1", true},
      {"fec0::1", true}, {"ff02::1", true}, {"1fff:ffff::1", true}, {"4000::1", true}, {"::ffff:0:8.8.8.8", true},
      // IPv6 inside 2000::/3
      {"2000::1", false}, {"2001::", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},  // Teredo
      {"2001:1::1", false}, {"2001:1::2", false}, {"2001:1::3", false}, {"2001:1::4", true},
      {"2001:2::1", true}, {"2001:3::1", false}, {"2001:4:112::1", false}, {"2001:4:113::1", true},
      {"2001:10::1", true}, {"2001:20::1", false}, {"2001:2f:ffff::1", false}, {"2001:30::1", false},
      {"2001:3f:ffff::1", false}, {"2001:40::1", true}, {"2001:1ff:ffff::1", true}, {"2001:200::1", false},
      {"2001:db7:ffff::1", false}, {"2001:db8::", true}, {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"2620:4f:8000::1", false}, {"3ffe:ffff::1", false}, {"3fff::", true}, {"3fff:fff:ffff::1", true},
      {"3fff:1000::1", false}, {"5eff:ffff::1", true}, {"5f00::1", true}, {"5fff:ffff::1", true},
      {"6000::1", true}, {"2606:4700:4700::1111", false},
      // IPv4 carried in IPv6
      {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", true},
      {"::127.0.0.1", true}, {"::10.1.2.3", true}, {"::8.8.8.8", false},                // IPv4-compatible
      {"64:ff9b::127.0.0.1", true}, {"64:ff9b::10.0.0.1", true}, {"64:ff9b::8.8.8.8", false},  // NAT64
      {"64:ff9b::169.254.169.254", true}, {"64:ff9b:0:0:1::8.8.8.8", true},
      {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1:ffff::1", true},                       // local-use NAT64
      {"2002:7f00:1::1", true}, {"2002:c0a8:101::1", true}, {"2002:a9fe:a9fe::", true},  // 6to4
      {"2002:808:808::1", false},
  };
  // The result is an optional, and an empty one equals neither true nor false, so an address that
  // fails to parse fails its row even where false is expected.
  for (const auto& c : cases) EXPECT_EQ(ip_is_private(c.ip), c.priv) << c.ip;
  EXPECT_FALSE(ip_is_private("example.com").has_value());
  EXPECT_FALSE(ip_is_private("01.2.3.4").has_value());
}

TEST(Address, ResolveNumericAndFailure) {
  auto r = resolve("127.0.0.1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::vector<std::string>{"127.0.0.1"});
  // The .invalid domain is reserved and has no addresses, so this fails with or without a network.
  EXPECT_FALSE(resolve("name.invalid").ok());
}

// A resolver that hangs until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Read and written under mu. It is the wait's predicate, so a lookup that arrives after the gate
  // has opened passes without needing a notify.
  bool open = false;
};
// A static rather than a local of the test, because lookup threads can still be using the gate
// after the resolve() call that started them has given up.
Gate& gate() {
  static Gate g;
  return g;
}
vesk_core::Result<std::vector<std::string>, std::string> hanging_lookup(const std::string&) {
  std::unique_lock lock(gate().mu);
  gate().cv.wait(lock, [] { return gate().open; });
  // A documentation address; the callers that started these lookups have timed out by the time it
  // is returned.
  return std::vector<std::string>{"192.0.2.1"};
}

TEST(Address, ResolutionHasADeadlineAndABound) {
  set_lookup_for_tests(&hanging_lookup);
  auto late = resolve("hangs.example", std::chrono::milliseconds(20));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "name resolution timed out");
  // Starts at 1 because the lookup that timed out above still holds a place. If the bound were 4,
  // this would add three more and fill it.
  for (std::size_t i = 1; i < kMaxLookupsInFlight; ++i)
    EXPECT_EQ(resolve("hangs.example", std::chrono::milliseconds(1)).error(), "name resolution timed out");
  // Every lookup thread is taken by a hanging resolution: the next is refused at once.
  EXPECT_EQ(resolve("hangs.example", std::chrono::hours(1)).error(), "too many name resolutions in flight");
  // One character over the 253 that a DNS name may have. With all places still taken, getting this
  // error shows that the name is checked before a place is sought.
  EXPECT_EQ(resolve(std::string(254, 'a')).error(), "not a host name");
  {
    // The flag changes under the mutex so that a waiter cannot test it, find it false and then
    // miss the notify before it sleeps.
    std::lock_guard lock(gate().mu);
    gate().open = true;
  }
  gate().cv.notify_all();
  // The resolutions below need the real lookup again, as does whatever runs later in this process.
  set_lookup_for_tests(nullptr);
  // The released threads give their places back.
  vesk_core::Result<std::vector<std::string>, std::string> r = vesk_core::Err(std::string());
  // Places come back at some moment after the notify, so the test polls, with ten seconds as the
  // limit if they do not.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    r = resolve("127.0.0.1");
    // A full house is the one error worth retrying; any other outcome ends the loop and is
    // reported by the assertion below.
    if (r.ok() || r.error() != "too many name resolutions in flight") break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace vesk_http_client
