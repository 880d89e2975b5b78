/*
 * Turns a byte source into one parsed request, and can hold such a source to a deadline.
 * read_request takes the lines and then the body through a single Buffered, which reads ahead, so
 * bytes fetched beyond the headers are still there as the start of the body. A time-out from
 * read_until arrives as a failed read and ends the request with nothing. split_target works apart
 * from these, on the target text alone.
 */
#include "relay_request.hpp"

#include <algorithm>
#include <cstring>

#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"

namespace ormek_top::mining_relay {

namespace {

// An 8,192-byte buffer over the source.
class Buffered {
 public:
  explicit Buffered(const ReadFn& read) : read_(read) {}

  // The next line up to and including "\n" (or up to the end of the stream). Nothing on an
  // error or when the line passes the cap; `eof` tells an empty end apart.
  std::optional<std::string> line(bool& eof) {
    std::string out;
    eof = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        // fill gives false for an error and for the end of the stream alike, so `failed_` decides:
        // an error drops the unfinished line, while the end returns it without its "\n" and with
        // `eof` still false.
        if (failed_) return std::nullopt;
        eof = out.empty();
        return out;
      }
      const char* start = buf_ + pos_;
      size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      if (out.size() + take > kMaxLineBytes) return std::nullopt;
      out.append(start, take);
      pos_ += take;
      if (nl) return out;
    }
  }

  // Exactly n bytes, or nothing when the stream ends or fails first.
  std::optional<std::string> exactly(size_t n) {
    // Reserves all n bytes up front, so the caller must have bounded n first.
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_ && !fill()) return std::nullopt;
      const size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  bool fill() {
    const long got = read_(buf_, sizeof buf_);
    if (got < 0) failed_ = true;
    if (got <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return true;
  }

  const ReadFn& read_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
};


std::optional<uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, a digit 6 gives nothing.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<RelayRequest> read_request(const ReadFn& read) {
  Buffered in(read);
  bool eof = false;
  auto first = in.line(eof);
  if (!first || !valid_utf8(*first)) return std::nullopt;

  RelayRequest req;
  {
    // "GET /v1/x HTTP/1.1" gives "GET" and "/v1/x"; the rest of the line is ignored.
    std::string_view rest = *first;
    auto word = [&rest]() {
      while (!rest.empty() && text::is_space(rest.front())) rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && !text::is_space(rest[n])) ++n;
      std::string w(rest.substr(0, n));
      rest.remove_prefix(n);
      return w;
    };
    req.method = word();
    req.target = word();
    if (req.target.empty()) req.target = "/";
  }

  uint64_t length = 0;
  for (size_t lines = 0;; ++lines) {
    auto line = in.line(eof);
    if (!line) return std::nullopt;
    // Stands before the count check, so a blank line straight after the last permitted header
    // still ends the headers normally.
    if (eof || *line == "\r\n" || *line == "\n") break;
    if (lines == kMaxHeaderLines || !valid_utf8(*line)) return std::nullopt;
    std::string lower = *line;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    constexpr std::string_view kLength = "content-length:";
    // Of several such lines the last one counts; a value that parse_length rejects reads as 0,
    // which means an empty body.
    if (lower.starts_with(kLength)) length = parse_length(text::trim(std::string_view(lower).substr(kLength.size()))).value_or(0);
    if (line->back() != '\n') break;  // the stream ended inside the headers
  }

  // A longer body is refused whole: cutting it would forward a different request.
  if (length > kMaxBodyBytes) {
    req.body_too_large = true;
    return req;
  }
  auto body = in.exactly(static_cast<size_t>(length));
  if (!body) return std::nullopt;
  req.body = std::move(*body);
  return req;
}

ReadFn read_until(WaitingReadFn read, NowFn now, std::chrono::steady_clock::time_point deadline,
                  std::chrono::steady_clock::duration per_read) {
  return [read = std::move(read), now = std::move(now), deadline, per_read](char* buf, size_t n) -> long {
    // The clock is read anew on each call, so time spent between reads also uses up the deadline.
    const auto left = deadline - now();
    if (left <= std::chrono::steady_clock::duration::zero()) return -1;
    return read(buf, n, std::min(left, per_read));
  };
}

Target split_target(std::string_view target) {
  Target t;
  const size_t q = target.find('?');
  // "/api/v1/x?h=5" becomes path "/v1/x" and query "h=5". The query is cut off first, so an
  // "/api/v1/" inside it stays as it is.
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  const size_t api = t.path.find("/api/v1/");
  if (api != std::string::npos) t.path.replace(api, 8, "/v1/");
  return t;
}

}  // namespace ormek_top::mining_relay
