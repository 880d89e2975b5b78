#include "fixture.hpp"
#include "host_check.hpp"

#include <atomic>
#include <memory>

namespace vesk_http::test {
namespace {

using detail::host_allowed;
using detail::make_host_rule;

TEST(HostRule, WhichHostsAreOurs) {
  const std::string too_long = std::string(70, '1') + ":8645";  // longer than any address
  struct Case {
    const char* bound;
    std::vector<std::string> allowed;
    std::optional<std::string_view> host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1:8645", true},
      {"127.0.0.1", {}, "localhost:8645", true},
      {"127.0.0.1", {}, "LocalHost:8645", true},
      {"127.0.0.1", {}, "[::1]:8645", true},
      {"127.0.0.1", {}, "localhost", true},          // no port: the name decides
      {"127.0.0.1", {}, "localhost:8646", false},    // another port
      {"127.0.0.1", {}, "evil.example:8645", false},  // a name rebound to 127.0.0.1
      {"127.0.0.1", {}, "evil.example", false},
      {"127.0.0.1", {}, "10.0.0.5:8645", false},      // not our address
      {"127.0.0.1", {}, std::nullopt, true},          // no Host: not a browser
      {"127.0.0.1", {}, "", false},
      {"127.0.0.1", {}, "localhost:", false},
      {"127.0.0.1", {}, "localhost:80a", false},
      {"127.0.0.1", {}, "[::1", false},
      {"::1", {}, "[::1]:8645", true},
      {"[::1]", {}, "localhost:8645", true},
      {"0.0.0.0", {}, "192.168.1.7:8645", true},   // wildcard: any address of ours
      {"0.0.0.0", {}, "[fe80::1]:8645", true},
      {"0.0.0.0", {}, "node.example:8645", false},  // a name needs the list
      {"::", {}, "localhost:8645", true},
      {"192.168.1.7", {}, "192.168.1.7:8645", true},
      {"192.168.1.7", {}, "localhost:8645", false},  // not bound to loopback
      {"0.0.0.0", {"node.example"}, "NODE.example:8645", true},
      {"0.0.0.0", {"node.example"}, "node.example:443", true},  // an entry without port: any port
      {"0.0.0.0", {"node.example:443"}, "node.example:443", true},
      {"0.0.0.0", {"node.example:443"}, "node.example:8645", false},
      {"0.0.0.0", {"node.example:443"}, "node.example", false},
      {"0.0.0.0", {"[2001:db8::1]:9"}, "[2001:db8::1]:9", true},
      {"127.0.0.1", {"bad:port:entry", "x:99999"}, "x:99999", false},
      {"127.0.0.1", {}, "localhost:08645", true},   // the port is read by its value
      {"127.0.0.1", {}, "localhost:865450", false},  // six digits
      {"127.0.0.1", {}, ":8645", false},             // no name
      {"127.0.0.1", {}, "[::1]x", false},
      {"0.0.0.0", {}, "[FE80::1]:8645", true},  // IPv6 digits in either case
      {"0.0.0.0", {}, "[::ffff:192.168.1.7]", true},
      {"0.0.0.0", {}, "[0000:0000:0000:0000:0000:ffff:255.255.255.255]:8645", true},  // the longest form
      {"0.0.0.0", {}, too_long, false},
      {"0.0.0.0", {"Wallet.Example:8080"}, "WALLET.example:8080", true},
  };
  for (const auto& c : cases) {
    auto rule = make_host_rule(c.bound, 8645, c.allowed);
    EXPECT_EQ(host_allowed(rule, c.host), c.ok) << c.bound << " " << (c.host ? *c.host : "(none)");
  }
}

TEST(HostRule, ARebindingPageIsRefusedBeforeAnythingElse) {
  auto posts = std::make_shared<std::atomic<int>>(0);
  Router r;
  r.add("GET", "/v1/health", SyncHandler([](const Request&) { return text_answer(200, "ok"); }));
  r.add("POST", "/v1/echo", SyncHandler([posts](const Request&) {
          ++*posts;
          return text_answer(200, "posted");
        }));
  Options opt;
  opt.allowed_hosts = parse_origin_list("wallet.example");
  Running s(std::move(r), opt);
  const std::string port = std::to_string(s.port());
  auto request = [&](const std::string& method, const std::string& path, const std::string& host) {
    // Origin equal to Host: the same-origin rule alone would let this through.
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  };
  struct Case {
    std::string method, path, host, status;
  } cases[] = {
      {"POST", "/v1/echo", "evil.example:" + port, "HTTP/1.1 421 Misdirected Request"},
      {"GET", "/v1/health", "evil.example:" + port, "HTTP/1.1 421 Misdirected Request"},
      {"OPTIONS", "/v1/echo", "evil.example:" + port, "HTTP/1.1 421 Misdirected Request"},
      {"GET", "/nope", "evil.example:" + port, "HTTP/1.1 421 Misdirected Request"},
      {"POST", "/v1/echo", "127.0.0.1:" + port, "HTTP/1.1 200 OK"},
      {"POST", "/v1/echo", "localhost:" + port, "HTTP/1.1 200 OK"},
      {"POST", "/v1/echo", "[::1]:" + port, "HTTP/1.1 200 OK"},
      {"POST", "/v1/echo", "wallet.example:" + port, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    std::string a = exchange(s.port(), request(c.method, c.path, c.host));
    EXPECT_EQ(status_line(a), c.status) << c.method << " " << c.host;
  }
  EXPECT_EQ(posts->load(), 4);  // the refused post never reached its handler
}

}  // namespace
}  // namespace vesk_http::test
