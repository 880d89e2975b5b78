// The relay's request reader: request line, header lines and a body of at most 1 MiB,
// from any byte source. Bounded: lines of at most 8 KiB, at most 64 header lines; a
// longer announced body is not read at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ormek_top::mining_relay {

struct RelayRequest {
  std::string method;  // empty when missing
  std::string target;  // "/" when missing
  std::string body;
  // The announced Content-Length is over kMaxBodyBytes: nothing of the body was read and
  // the request is answered 413, never forwarded.
  bool body_too_large = false;
};

// Reads up to `n` bytes into `buf`: the count, 0 at the end of the stream, < 0 on error
// or time-out.
using ReadFn = std::function<long(char* buf, size_t n)>;

// A read that waits at most `wait` (always positive): as ReadFn.
using WaitingReadFn = std::function<long(char* buf, size_t n, std::chrono::steady_clock::duration wait)>;
using NowFn = std::function<std::chrono::steady_clock::time_point()>;

// `read` held to `deadline` on the clock `now`: each read waits at most `per_read` or what
// is left, the shorter; once the deadline has passed every read fails, as a time-out does.
// A per-read time-out alone lets a client that sends a byte now and then keep the
// connection, and its thread, for as long as it likes.
ReadFn read_until(WaitingReadFn read, NowFn now, std::chrono::steady_clock::time_point deadline,
                  std::chrono::steady_clock::duration per_read);

// One request, or nothing when the connection must be closed without an answer: a read
// error, a line over the cap, too many header lines, invalid UTF-8 in a line, or a body
// shorter than its announced length. A length over 1 MiB gives the request with
// `body_too_large` set and an empty body.
std::optional<RelayRequest> read_request(const ReadFn& read);

// The routing pieces of a target: the path ("/api/v1/" once replaced by "/v1/") and the
// query after the first "?".
struct Target {
  std::string path;
  std::string query;
};
Target split_target(std::string_view target);

}  // namespace ormek_top::mining_relay
