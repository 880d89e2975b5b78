// The HTTP/1.1 server every HTTP surface of the node shares: binds, accepts, reads
// bounded requests, applies the cross-origin rule, routes, runs handlers under a
// time-out, compresses answers as the client accepts and writes answers or event
// streams. Runs on the caller's io_context.
#pragma once

#include "vesk_http/router.hpp"
#include "vesk_core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vesk_http {

struct Options {
  std::size_t body_limit = 52'428'800;                 // bytes per body; more: 413
  // Buffered body bytes, all connections: request bodies, and answer bodies past 64 KiB
  // until they are written (shared pieces not counted); more: 503.
  std::size_t in_flight_limit = 536'870'912;
  std::size_t head_limit = 16'384;                     // request line + headers; more: 431
  std::size_t max_connections = 16'384;                // further connections are closed at once
  std::chrono::milliseconds read_timeout{30'000};      // head and body of one request; also idle close
  std::chrono::milliseconds handler_timeout{30'000};   // until the response head; then 408
  std::chrono::milliseconds write_timeout{30'000};     // one answer, or one write of a stream's frames
  std::chrono::milliseconds keep_alive{15'000};        // event streams: comment after this much silence
  // Connections run on this many loops of the server's own, each a single-threaded
  // io_context on a thread of its own, handed out in turn by the one acceptor (which
  // stays on the caller's io_context). 0: connections run on the caller's io_context,
  // each on a strand.
  std::size_t connection_threads = 0;
  // Origins ("scheme://host[:port]", compared case-insensitively) that may send POST,
  // DELETE and other non-GET methods besides the same origin. GET and HEAD are open to all.
  std::vector<std::string> allowed_origins;
  // Host names this server answers to besides its bound address ("name" for any port,
  // "name:port"; IPv6 in brackets). Every request whose Host is neither gets 421 before
  // anything else, so a name rebound to this address cannot pass the same-origin rule.
  // A loopback or wildcard bind also answers to localhost, 127.0.0.1 and [::1]; a wildcard
  // bind to any IP literal.
  std::vector<std::string> allowed_hosts;
};

// Counters a test or an operator view may read; all relaxed atomics inside.
struct Stats {
  std::size_t connections = 0;
  std::size_t in_flight_bytes = 0;
  std::uint64_t refused_connections = 0;
};

class Server {
 public:
  // Resolves `addr` ("host:port"), binds the first address that binds and listens.
  // Errors: the last bind error's text, or "could not resolve to any address".
  static vesk_core::Result<std::unique_ptr<Server>, std::string> bind(
      boost::asio::io_context& io, std::string_view addr, Router router, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accept loop on the io_context; each connection runs as a coroutine on
  // one of the connection loops, or on a strand of its own on the io_context. Call once.
  void start();
  // Closes the listener; connections already open finish on their own.
  void stop();
  // The destructor also ends the connection loops: connections still open on them are
  // closed. Destroy the server outside its own handlers.
  std::uint16_t port() const;
  Stats stats() const;

  struct Impl;  // the library's own; opaque to callers

 private:
  struct Loops;
  Server(std::shared_ptr<Impl> impl, std::unique_ptr<Loops> loops);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Loops> loops_;
};

// Parses a comma-separated origin (or host) list (blanks around entries trimmed, empties dropped).
std::vector<std::string> parse_origin_list(std::string_view text);

}  // namespace vesk_http
