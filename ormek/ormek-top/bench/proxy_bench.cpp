// A GET through the web surface's node proxy vs straight to the node, measured with wrk
// (Connection: close, as the browser's requests reach the loopback server). The node is the
// project's HTTP server (vesk-http, 4 connection loops) answering a supply-sized JSON body;
// the front is a thread per connection that reads the request head, calls proxy_api_to and
// writes the proxy's answer head, as the loopback server does. Goal: >= 0.5 of direct.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ormek_top_serve/serve_proxy.hpp"
#include "vesk_http/server.hpp"

namespace {

struct Node {
  boost::asio::io_context io;
  std::unique_ptr<vesk_http::Server> server;
  std::thread runner;
  Node() {
    vesk_http::Router router;
    const std::string body = R"({"circulating":"2100000000000000","height":123456,"supply":"2100000000000000"})";
    router.add("GET", "/v1/supply", vesk_http::SyncHandler([body](const vesk_http::Request&) {
                 vesk_http::Response r;
                 r.headers.emplace_back("content-type", "application/json");
                 r.body = body;
                 return r;
               }));
    vesk_http::Options o;
    o.connection_threads = 4;
    server = std::move(vesk_http::Server::bind(io, "127.0.0.1:0", std::move(router), o).value());
    server->start();
    runner = std::thread([this] {
      auto work = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Node() {
    server->stop();
    io.stop();
    runner.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// The loopback server's proxy step alone: one request per connection, answered and closed.
struct Front {
  int fd = -1;
  std::uint16_t port = 0;
  std::string node;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  explicit Front(std::string node_base) : node(std::move(node_base)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stopping) return;
          continue;
        }
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~Front() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    ::close(fd);
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    const std::string target = sp1 == std::string::npos ? "/" : in.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto p = ormek_top::serve::proxy_api_to(node, "GET", target, "", "application/json");
    const std::string out = "HTTP/1.1 " + p.status + "\r\nContent-Type: " + p.content_type +
                            "\r\nContent-Length: " + std::to_string(p.body.size()) +
                            "\r\nAccess-Control-Allow-Origin: *\r\nX-Ormek-Node: " + p.label +
                            "\r\nConnection: close\r\n\r\n" + p.body;
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
};

// Requests per second wrk measured against `url`, 0 when wrk is missing or said nothing.
double wrk_rate(const std::string& url) {
  const std::string cmd = "wrk -t 2 -c 16 -d 5s -H 'Connection: close' '" + url + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "Requests/sec: %lf", &rate) == 1) break;
  ::pclose(p);
  return rate;
}

void ProxiedGetVsDirect(benchmark::State& state) {
  Node node;
  Front front(node.base());
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    direct = wrk_rate(node.base() + "/v1/supply");
    proxied = wrk_rate("http://127.0.0.1:" + std::to_string(front.port) + "/v1/supply");
  }
  if (direct <= 0 || proxied <= 0) {
    state.SkipWithError("wrk is missing or measured nothing");
    return;
  }
  state.counters["direct_rps"] = direct;
  state.counters["proxied_rps"] = proxied;
  state.counters["ratio"] = proxied / direct;
  std::printf("proxied GET %.0f/s, direct %.0f/s: %.2f of direct (goal >= 0.5)\n", proxied, direct, proxied / direct);
}
BENCHMARK(ProxiedGetVsDirect)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
