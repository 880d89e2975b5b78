#include "vesk_http_client/exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "vesk_http_client/client.hpp"

namespace vesk_http_client {
namespace {

using Clock = std::chrono::steady_clock;

vesk_core::Err<ExchangeError> fail(ExchangeStage stage, std::string why) {
  return vesk_core::Err(ExchangeError{stage, std::move(why)});
}

std::string errno_text(int e) { return std::strerror(e); }

// The oldest queued OpenSSL error's words, or `fallback` when the queue is empty.
std::string tls_text(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A configured client context checking peers against `ca_file` ("" = the system's).
SSL_CTX* new_client_context(const std::string& ca_file, std::string& why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    why = tls_text("TLS setup failed");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Many servers close without close_notify; the caller's framing decides completeness.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                     : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (loaded != 1) {
    why = tls_text("could not load the trusted authorities");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// A context reference the caller frees. The system's store is loaded once and kept for the
// process (loading it per exchange would cost more than the exchange); a given authority
// file (tests) gets a context of its own each time.
SSL_CTX* client_context(const std::string& ca_file, std::string& why) {
  if (!ca_file.empty()) return new_client_context(ca_file, why);
  static std::mutex mu;
  static SSL_CTX* system = nullptr;  // never freed: shared by every exchange until exit
  std::lock_guard lock(mu);
  if (!system) system = new_client_context("", why);
  if (system) SSL_CTX_up_ref(system);
  return system;
}

// A numeric address text into a socket address; false when it is not one.
bool numeric_address(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Connects to one address before `deadline`: the connected blocking socket, or
// -1 with the system's words in `why`.
int connect_one(const sockaddr_storage& addr, socklen_t len, Clock::time_point deadline, std::string& why) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = errno_text(errno);
    return -1;
  }
  Fd guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      why = errno_text(errno);
      return -1;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        why = errno_text(ETIMEDOUT);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = errno_text(errno);
        return -1;
      }
      if (n == 0) continue;  // the deadline check above ends it
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) {
        why = errno_text(err);
        return -1;
      }
      break;
    }
  }
  ::fcntl(fd, F_SETFL, 0);  // blocking again: reads and writes wait under the socket's time-outs
  guard.fd = -1;
  return fd;
}

void set_io_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A read or write that waited past the socket's time-out reports EAGAIN.
std::string io_error_text(int e) { return errno_text(e == EAGAIN || e == EWOULDBLOCK ? ETIMEDOUT : e); }

// A failed TLS call's words: the socket's error (a time-out shows as a wish to retry), else
// the TLS layer's.
std::string tls_io_text(int kind, int saved_errno, std::string_view fallback) {
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return io_error_text(EAGAIN);
  if (kind == SSL_ERROR_SYSCALL && saved_errno != 0) return io_error_text(saved_errno);
  return tls_text(fallback);
}

// OpenSSL writes with write(2), so a peer that has gone away raises SIGPIPE. The calling
// thread blocks it for the exchange and takes any it caused before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

// The connection: a socket and, for TLS, its session.
struct Conn {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;

  // Writes everything; false with the words in `why` when it could not.
  bool write_all(std::string_view out, std::string& why) {
    while (!out.empty()) {
      if (ssl) {
        ERR_clear_error();
        const int n = SSL_write(ssl.get(), out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 1 << 20)));
        if (n <= 0) {
          const int e = errno;
          why = tls_io_text(SSL_get_error(ssl.get(), n), e, "TLS write failed");
          return false;
        }
        out.remove_prefix(static_cast<std::size_t>(n));
      } else {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          why = io_error_text(n < 0 ? errno : EPIPE);
          return false;
        }
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // One read into `buf`: bytes read, 0 at the peer's close, -1 with `why` on a failure.
  long read_some(char* buf, std::size_t size, std::string& why) {
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        const int n = SSL_read(ssl.get(), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return n;
        const int e = errno;
        const int kind = SSL_get_error(ssl.get(), n);
        if (kind == SSL_ERROR_ZERO_RETURN) return 0;
        if ((kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_READ) && e == EINTR) continue;
        if (kind == SSL_ERROR_SYSCALL && e == 0) return 0;
        why = tls_io_text(kind, e, "TLS read failed");
        return -1;
      }
      const ssize_t n = ::recv(fd, buf, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      why = io_error_text(errno);
      return -1;
    }
  }
};

vesk_core::Result<int, ExchangeError> connect_any(const std::string& host, std::uint16_t port,
                                                  Clock::time_point deadline) {
  std::vector<std::string> addresses;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (numeric_address(host, port, addr, len)) {
    addresses.push_back(host);
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto r = resolve(host, std::max(left, std::chrono::milliseconds(1)));
    if (!r) return fail(ExchangeStage::connect, r.error());
    addresses = std::move(*r);
    if (addresses.empty()) return fail(ExchangeStage::connect, "no address for the host");
  }
  std::string why;
  for (const auto& a : addresses) {
    if (!numeric_address(a, port, addr, len)) continue;
    const int fd = connect_one(addr, len, deadline, why);
    if (fd >= 0) return fd;
    if (Clock::now() >= deadline) break;
  }
  return fail(ExchangeStage::connect, why.empty() ? std::string("no usable address for the host") : why);
}

// The TLS handshake on a connected socket, checking the certificate against `host`.
vesk_core::Result<std::unique_ptr<SSL, SslFree>, ExchangeError> handshake(int fd, const std::string& host,
                                                                          const std::string& ca_file) {
  std::string why;
  SSL_CTX* ctx = client_context(ca_file, why);
  if (!ctx) return fail(ExchangeStage::connect, why);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail(ExchangeStage::connect, tls_text("TLS setup failed"));
  in6_addr probe{};
  const bool is_ip =
      ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
      return fail(ExchangeStage::connect, tls_text("TLS setup failed"));
  } else if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
    return fail(ExchangeStage::connect, tls_text("TLS setup failed"));
  }
  ERR_clear_error();
  const int r = SSL_connect(ssl.get());
  if (r != 1) {
    const int e = errno;
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return fail(ExchangeStage::connect,
                  std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    return fail(ExchangeStage::connect,
                "TLS handshake failed: " + tls_io_text(SSL_get_error(ssl.get(), r), e, "no handshake"));
  }
  return ssl;
}

}  // namespace

vesk_core::Result<Exchanged, ExchangeError> exchange(const ExchangeTarget& target, std::string_view request,
                                                     const ExchangeOptions& options) {
  std::string host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('\0') != std::string::npos) return fail(ExchangeStage::connect, "not a host name");
  // Plain writes pass MSG_NOSIGNAL; OpenSSL's cannot.
  std::optional<SigpipeBlock> no_sigpipe;
  if (target.tls) no_sigpipe.emplace();
  const auto deadline = Clock::now() + options.connect_timeout;
  auto fd = connect_any(host, target.port, deadline);
  if (!fd) return vesk_core::Err(std::move(fd).error());
  Conn conn;
  Fd owner(*fd);
  conn.fd = owner.fd;
  // The handshake shares the connect budget; every later read and write has its own.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  set_io_timeouts(conn.fd, target.tls ? std::max(left, std::chrono::milliseconds(1)) : options.io_timeout);
  if (target.tls) {
    auto ssl = handshake(conn.fd, host, options.ca_file);
    if (!ssl) return vesk_core::Err(std::move(ssl).error());
    conn.ssl = std::move(*ssl);
    set_io_timeouts(conn.fd, options.io_timeout);
  }
  std::string why;
  if (!conn.write_all(request, why)) return fail(ExchangeStage::write, why);

  Exchanged out;
  char buf[16 << 10];
  const auto reply_from = Clock::now();
  const bool bounded = options.reply_time.count() > 0;
  const auto late = [&] { return "reply not whole within " + std::to_string(options.reply_time.count()) + " ms"; };
  std::chrono::milliseconds wait = options.io_timeout;  // the sockets' time-out as set (0: none)
  for (;;) {
    // Each read waits at most io_timeout, and never past the reply's deadline. A read
    // that waited for what was left of it and timed out is the reply's deadline passing:
    // told so by the wait it was given, as the socket's timer may fire a moment before
    // the deadline on our clock.
    bool to_deadline = false;
    if (bounded) {
      const auto allowance =
          std::chrono::seconds(options.reply_rate == 0 ? 0 : out.reply.size() / options.reply_rate);
      const auto deadline = reply_from + options.reply_time + allowance;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        out.end = ExchangeEnd::read_failed;
        out.why = late();
        break;
      }
      to_deadline = options.io_timeout.count() == 0 || left < options.io_timeout;
      const auto want = to_deadline ? left : options.io_timeout;
      if (want != wait) {
        wait = want;
        set_io_timeouts(conn.fd, wait);
      }
    }
    const long n = conn.read_some(buf, sizeof buf, why);
    if (n == 0) break;
    if (n < 0) {
      out.end = ExchangeEnd::read_failed;
      out.why = why == io_error_text(EAGAIN) && to_deadline ? late() : why;
      break;
    }
    const std::size_t room = options.max_reply - out.reply.size();
    out.reply.append(buf, std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) {
      out.end = ExchangeEnd::too_large;
      break;
    }
  }
  if (conn.ssl && out.end == ExchangeEnd::closed) SSL_shutdown(conn.ssl.get());
  conn.ssl.reset();
  return out;
}

}  // namespace vesk_http_client
