// The raw mode of the HTTP server base: a blocking listener that serves one connection
// at a time, hands the caller the request's bytes exactly as received (the caller's own
// completeness rule decides when to stop reading) and writes back whatever bytes the
// caller answers, then closes. For small servers whose reading rules are more lenient
// than a strict HTTP parser (the node's ingest server).
//
// Both halves of an exchange run under a deadline of their own: the request must arrive
// within `request_time` and the answer must be taken by the client within `answer_time`
// (both for the whole half, not per read or write), so neither a client that trickles
// its request nor one that never reads its answer holds the one-connection server.
//
// Threads: a RawListener is used by one thread (its serving thread); it is movable, not
// copyable, and closes its socket when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_http {

// What a handler answers: `bytes` first, then, when `file` is an open descriptor,
// `file_length` bytes read from it from offset 0 in bounded pieces (a large file is never
// held in memory). The listener closes `file` once the answer is sent or abandoned; a
// file shorter than announced ends the connection early.
struct RawAnswer {
  RawAnswer() = default;
  RawAnswer(vesk_core::Bytes b) : bytes(std::move(b)) {}  // NOLINT: a plain answer
  RawAnswer(RawAnswer&& o) noexcept;
  RawAnswer& operator=(RawAnswer&& o) noexcept;
  RawAnswer(const RawAnswer&) = delete;
  RawAnswer& operator=(const RawAnswer&) = delete;
  ~RawAnswer();

  vesk_core::Bytes bytes;
  int file = -1;
  uint64_t file_length = 0;
};

class RawListener {
 public:
  // True once the bytes received so far form a whole request.
  using Complete = std::function<bool(vesk_core::ByteSpan received)>;
  // The whole answer for a request.
  using Handler = std::function<RawAnswer(vesk_core::Bytes request)>;

  struct Limits {
    // The whole request must arrive within this time (not per read), so a client that
    // trickles bytes cannot hold the server; past it the connection closes unanswered.
    std::chrono::milliseconds request_time{10'000};
    // The whole answer must be taken within this time, counted from its first byte, plus
    // one second per `answer_rate` bytes of the answer (so a large file can reach a slow
    // but reading client; 0: no allowance); past it the connection closes with the
    // answer cut short.
    std::chrono::milliseconds answer_time{60'000};
    uint64_t answer_rate = 1'048'576;
    // Bytes read per call.
    size_t chunk = 8192;
    // Bytes of an answer's file read and sent per step.
    size_t file_chunk = 65'536;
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
  // limit (a read error or the time limit closes without answering), answers within the
  // answer time (a write error or the time limit cuts the answer short), closes.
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
