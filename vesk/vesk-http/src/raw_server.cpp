#include "vesk_http/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>
#include <utility>

namespace vesk_http {

namespace {

std::string sys_error() { return std::strerror(errno); }

// Reads the request. Returns false when the connection must close unanswered.
bool read_request(int fd, vesk_core::Bytes& buf, const RawListener::Complete& complete,
                  const RawListener::Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.request_time;
  std::vector<uint8_t> chunk(limits.chunk ? limits.chunk : 1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;  // the deadline is checked at the top
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;  // end of stream: what came is the request
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
    if (complete(buf)) return true;
  }
}

using Clock = std::chrono::steady_clock;

// Sends `len` bytes before `deadline`. False on a write error or when the client did not
// take them in time (the socket may hold a part).
bool send_until(int fd, const uint8_t* data, size_t len, Clock::time_point deadline) {
  size_t off = 0;
  while (off < len) {
    const ssize_t n = ::send(fd, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) return false;
  }
  return true;
}

// Writes the answer: its bytes, then its file in bounded pieces. Errors while answering
// end the answer; there is no one to tell.
void write_answer(int fd, const RawAnswer& a, const RawListener::Limits& limits) {
  const uint64_t total = a.bytes.size() + (a.file >= 0 ? a.file_length : 0);
  const auto allowance = std::chrono::milliseconds(
      limits.answer_rate == 0 ? 0 : int64_t(std::min<uint64_t>(total / limits.answer_rate, 1'000'000'000) * 1000));
  const auto deadline = Clock::now() + limits.answer_time + allowance;
  if (!send_until(fd, a.bytes.data(), a.bytes.size(), deadline) || a.file < 0) return;
  std::vector<uint8_t> piece(std::max<size_t>(limits.file_chunk, 1));
  uint64_t sent = 0;
  while (sent < a.file_length) {
    const size_t want = size_t(std::min<uint64_t>(piece.size(), a.file_length - sent));
    const ssize_t n = ::pread(a.file, piece.data(), want, off_t(sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // shorter than announced: the client sees the cut
    if (!send_until(fd, piece.data(), size_t(n), deadline)) return;
    sent += uint64_t(n);
  }
}

}  // namespace

RawAnswer::RawAnswer(RawAnswer&& o) noexcept
    : bytes(std::move(o.bytes)), file(std::exchange(o.file, -1)), file_length(o.file_length) {}
RawAnswer& RawAnswer::operator=(RawAnswer&& o) noexcept {
  if (this != &o) {
    if (file >= 0) ::close(file);
    bytes = std::move(o.bytes);
    file = std::exchange(o.file, -1);
    file_length = o.file_length;
  }
  return *this;
}
RawAnswer::~RawAnswer() {
  if (file >= 0) ::close(file);
}

vesk_core::Result<RawListener, std::string> RawListener::bind_ipv4_any(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vesk_core::Err(sys_error());
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::string e = sys_error();
    ::close(fd);
    return vesk_core::Err(std::move(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return RawListener(fd, ntohs(a.sin_port));
}

RawListener::RawListener(RawListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
RawListener& RawListener::operator=(RawListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}
RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawListener::serve_one(const Complete& complete, const Handler& handler, Limits limits) {
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  vesk_core::Bytes request;
  if (read_request(c, request, complete, limits)) write_answer(c, handler(std::move(request)), limits);
  ::close(c);
  return true;
}

void RawListener::serve_forever(const Complete& complete, const Handler& handler, Limits limits) {
  for (;;) serve_one(complete, handler, limits);
}

}  // namespace vesk_http
