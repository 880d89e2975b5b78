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
// The threaded serve (`serve_threaded`) is the same exchange with a thread per connection:
// one accept thread waits in poll() on the listener and a stop event, each connection
// is read and answered on a thread of its own (a finished thread takes the next
// connection), at most `max_in_flight` at once (further clients wait in the listen backlog). A connection that sends nothing is closed
// unanswered; one that goes silent or ends its stream hands over what it sent (unless
// `answer_cut` is off). With `displace_after` set, clients that hold every slot cannot
// keep a waiting client out: the connection held longest gives way to it.
//
// Threads: a RawListener is used by one thread (its serving thread); it is movable, not
// copyable, and closes its socket when destroyed. A RawStop may be raised from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The stop request of a threaded serve, shared by its owner and its accept thread:
// `raise` wakes the accept loop at once (an eventfd), which closes the listener and ends.
// Connections already accepted finish on their own.
class RawStop {
 public:
  static vesk_core::Result<std::shared_ptr<RawStop>, std::string> make();
  RawStop(const RawStop&) = delete;
  RawStop& operator=(const RawStop&) = delete;
  ~RawStop();
  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }
  int event_fd() const noexcept { return fd_; }

 private:
  explicit RawStop(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<bool> raised_{false};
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

  // The bounds of one connection of the threaded serve.
  struct ThreadedLimits {
    // Each receive: a client silent this long has sent its request (what came is handed
    // over; nothing at all closes unanswered).
    std::chrono::milliseconds receive_time{15'000};
    // The whole request, counted from the accept; past it the same as a silent client.
    std::chrono::milliseconds request_time{60'000};
    // As in Limits.
    std::chrono::milliseconds answer_time{60'000};
    uint64_t answer_rate = 1'048'576;
    size_t chunk = 16'384;
    size_t file_chunk = 65'536;
    // Connections read or answered at once; the accept loop waits for a free slot.
    size_t max_in_flight = 128;
    // Whether a request cut by a silent receive or the request time is handed over (on)
    // or closed unanswered (off: only a complete request, or one the client ended with
    // the end of its stream, is answered).
    bool answer_cut = true;
    // When every slot is taken and a client waits to be accepted, the connection held
    // longest (counted from its accept) is shut once it has been held this long, and the
    // waiting client takes its slot; one at a time. A shut connection is closed unanswered
    // or with its answer cut short. 0: never (waiting clients wait for a slot).
    std::chrono::milliseconds displace_after{0};
  };
  // A connection's handler in the threaded serve: the bytes received (never empty) and the
  // connection itself. Returns the answer to write, or none when it wrote the answer on
  // `connection` itself (or wants the connection closed unanswered). It never closes
  // `connection`. Called on many connection threads at once.
  using ConnHandler = std::function<std::optional<RawAnswer>(vesk_core::Bytes request, int connection)>;

  // Listens on 127.0.0.1:`port` (0: a port the system picks) with a deep backlog; port()
  // is the port bound. The error is the system's text.
  static vesk_core::Result<RawListener, std::string> bind_loopback(uint16_t port);
  // Listens on `host`:`port` with a deep backlog, `host` an IPv4 address in dotted
  // decimal ("0.0.0.0": every interface). The error is "bad IPv4 address: {host}" or the
  // system's text.
  static vesk_core::Result<RawListener, std::string> bind_ipv4(const std::string& host, uint16_t port);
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

  // Switches the listener to non-blocking accepts. The error is the system's text.
  vesk_core::Result<void, std::string> set_nonblocking();
  // The threaded serve, on the calling thread (the accept thread) until `stop` is raised;
  // then closes the listener, lets the connections still open finish for up to a second,
  // shuts the rest and returns once every connection thread has ended (a handler that does
  // not return within another second is left running: `complete` and `handler` are shared
  // by the connection threads and outlive this call while they run).
  void serve_threaded(Complete complete, ConnHandler handler, ThreadedLimits limits, std::shared_ptr<RawStop> stop);

 private:
  explicit RawListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vesk_http
