// Request and response records of the HTTP server base, and the handler shape.
// Beast stays behind the library; callers see plain strings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One decoded request. Lives until the handler that received it has completed.
struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // raw request target, path and query
  std::string path;    // target up to '?', not percent-decoded
  std::string query;   // after the first '?', raw; empty when absent
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  // Path parameters captured by ":name" segments, percent-decoded, route order.
  std::vector<std::pair<std::string, std::string>> params;
  // The client's IP address as text ("127.0.0.1", "::1"); empty when not known.
  std::string peer;

  // First header with this name (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The captured ":name" segment, or an empty view when the route has no such parameter.
  std::string_view param(std::string_view name) const;
};

// Raised by an event stream, from any thread, when frames may have become ready; the
// server's writer for that stream waits on it.
class FrameSignal {
 public:
  virtual ~FrameSignal() = default;
  virtual void raise() = 0;
};

// A source of server-sent-event frames for one stream, in one of two forms.
//
// Waiting form: the server asks for the next frame and races the request against the
// keep-alive interval; when the interval wins the call is cancelled, so next_frame must
// consume nothing when it is cancelled (wait on a timer, a channel or a signal first,
// then take the item synchronously).
//
// Signalling form (watch() returns true): the server polls for the frames ready now and
// sends them all in one write; when none are ready the stream raises the signal once
// the next one comes, and the server waits for that or the keep-alive interval. No
// coroutine per frame, and a stream that fell behind catches up in one send.
class EventStream {
 public:
  enum class Poll {
    ready,    // frames appended (more may be ready: the server polls again after writing)
    waiting,  // none now; the signal is armed and will be raised once one comes
    ended,    // the body ends after the frames appended
  };

  virtual ~EventStream() = default;
  // The next complete frame (see sse.hpp for builders), or nullopt to end the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next_frame() = 0;
  // Called once before anything is read: true when the stream takes the signalling form
  // and will raise `signal`; the server then uses poll() and never next_frame().
  virtual bool watch(std::shared_ptr<FrameSignal> signal);
  // Appends the frames ready now, in order, until `out` holds `max`, without waiting; their
  // bytes may be shared with other streams. Arms the signal, under the same lock as
  // the last check, when it answers waiting, so no frame is missed.
  virtual Poll poll(std::vector<std::shared_ptr<const std::string>>& out, std::size_t max);
};

// Bytes an answer shares with other answers (a memo's buffers), kept alive by `owner`.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// One answer. When `stream` is set the head is sent with chunked transfer and the
// body is the stream's frames (the `body` member is then ignored), with no time-out.
// When `shared` is not empty the body is its pieces in order (`body` is then ignored):
// a large answer put together from shared buffers is sent from them, never copied into
// one string, unless a layer must read it whole (compression joins them first).
struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<EventStream> stream;
  std::vector<SharedBytes> shared;

  // The body's length, in `body` or in the shared pieces.
  std::size_t body_size() const;
  // Moves the shared pieces' bytes into `body` (nothing when there are none).
  void join_shared();

  // Sets (replaces) a header, case-insensitive match on the name.
  Response& set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// A route handler: a coroutine on the connection's executor (its loop, or its strand on
// the caller's io_context). It must not hold a blocking lock across a suspension point;
// slow blocking work goes to a pool of the caller's.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;
// A handler that answers at once.
using SyncHandler = std::function<Response(const Request&)>;

// Case-insensitive ASCII comparison of header names and tokens. Inline: every answer
// compares its names many times, and most pairs differ in length.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

}  // namespace vesk_http
