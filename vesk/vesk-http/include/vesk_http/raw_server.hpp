// The raw mode of the HTTP server base: a blocking listener that serves one connection
// at a time, hands the caller the request's bytes exactly as received (the caller's own
// completeness rule decides when to stop reading) and writes back whatever bytes the
// caller answers, then closes. For small servers whose reading rules are more lenient
// than a strict HTTP parser (the node's ingest server).
//
// Threads: a RawListener is used by one thread (its serving thread); it is movable, not
// copyable, and closes its socket when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_http {

class RawListener {
 public:
  // True once the bytes received so far form a whole request.
  using Complete = std::function<bool(vesk_core::ByteSpan received)>;
  // The whole answer for a request.
  using Handler = std::function<vesk_core::Bytes(vesk_core::Bytes request)>;

  struct Limits {
    // The whole request must arrive within this time (not per read), so a client that
    // trickles bytes cannot hold the server; past it the connection closes unanswered.
    std::chrono::milliseconds request_time{10'000};
    // Bytes read per call.
    size_t chunk = 8192;
  };

  // Listens on 0.0.0.0:`port` (0: a port the system picks). The error is the system's text.
  static vesk_core::Result<RawListener, std::string> bind_ipv4_any(uint16_t port);
  RawListener(RawListener&& o) noexcept;
  RawListener& operator=(RawListener&& o) noexcept;
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener();

  uint16_t port() const noexcept { return port_; }

  // Accepts one connection and serves it: reads until `complete`, end of stream or the
  // limit (a read error or the time limit closes without answering), answers, closes.
  // False when accept failed.
  bool serve_one(const Complete& complete, const Handler& handler, Limits limits);
  // serve_one for ever.
  [[noreturn]] void serve_forever(const Complete& complete, const Handler& handler, Limits limits);

 private:
  explicit RawListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vesk_http
