#include "vesk_http/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

void write_all(int fd, const vesk_core::Bytes& out) {
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // errors while answering are ignored
    }
    off += size_t(n);
  }
}

}  // namespace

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
  if (read_request(c, request, complete, limits)) write_all(c, handler(std::move(request)));
  ::close(c);
  return true;
}

void RawListener::serve_forever(const Complete& complete, const Handler& handler, Limits limits) {
  for (;;) serve_one(complete, handler, limits);
}

}  // namespace vesk_http
