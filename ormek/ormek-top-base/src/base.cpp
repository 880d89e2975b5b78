/*
 * Keeps a write-once version text, writes the start-up trace into a per-user temporary directory,
 * and runs a blocking HTTP GET straight on sockets. The trace path goes from private_temp_dir
 * through boot_trace_path to boot_trace, each giving up quietly when the one before gave nothing.
 * http_get splits the URL, resolves, connects, sends the request text and then polls and reads
 * until the host closes. The version is the state these calls share: http_request_text reads it,
 * so set_version has to run before a request for the User-Agent to carry it.
 */
#include "ormek_top_base/base.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_base {

namespace {

// The flag lets one caller set the version; the atomic pointer hands the finished string to
// readers, which take no lock.
std::once_flag g_version_once;
std::atomic<const std::string*> g_version{nullptr};

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take only part of the text. An interrupted call is repeated; another
// error gives false, with some of the text possibly already written.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string vesk_home() {
  // An empty HOME counts as unset: "" + "/.vesk/..." would put per-user files at the root.
  if (auto home = vesk_core::env_get("HOME"); home && !home->empty()) return *home;
  return "/root";
}

std::string_view VERSION() noexcept {
  // Pairs with the release store in set_version: a reader that sees the pointer also sees the
  // string's contents.
  const std::string* v = g_version.load(std::memory_order_acquire);
  return v ? std::string_view(*v) : std::string_view();
}

void set_version(std::string_view v) noexcept {
  try {
    // When the allocation throws, call_once does not count as done, so a later call can still set
    // the version.
    std::call_once(g_version_once, [&] {
      // Lives for the whole process, as readers keep views of it.
      g_version.store(new std::string(v), std::memory_order_release);
    });
  } catch (...) {
  }
}

std::optional<std::string> private_temp_dir() noexcept {
  try {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The effective user id both names the directory ("/tmp/ormek-top-1000") and is what the owner
    // check below compares with.
    const uid_t uid = ::geteuid();
    std::string dir = base + "/ormek-top-" + std::to_string(uid);
    // An existing entry is normal after an earlier run; the checks below decide whether it can be
    // used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Someone else's directory, a link or a directory others can write is never used.
    struct stat st{};
    // lstat describes a link itself rather than its target, so a link fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
    // Our own directory with wider rights is narrowed, not refused: 0755 & 077 leaves 055, so it
    // is set back to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> boot_trace_path() noexcept {
  try {
    auto dir = private_temp_dir();
    if (!dir) return std::nullopt;
    return *dir + "/ormek-top-startup.log";
  } catch (...) {
    return std::nullopt;
  }
}

void boot_trace(std::string_view msg) noexcept {
  try {
    auto path = boot_trace_path();
    if (!path) return;
    Fd f(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return;
    // Message and line feed are joined first so that they normally go out in one write; with
    // O_APPEND, lines from several threads then do not mix.
    std::string line(msg);
    line.push_back('\n');
    (void)write_all(f.fd, line);
  } catch (...) {
  }
}

std::chrono::steady_clock::time_point instant_ago(uint64_t secs) noexcept {
  const auto now = std::chrono::steady_clock::now();
  const auto since = now.time_since_epoch();
  // The clock's zero may be recent: at a reading of 100 s, asking for 300 s ago gives now. The
  // test also bounds `secs`, so the cast and subtraction below cannot overflow.
  if (secs > static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())) return now;
  return now - std::chrono::seconds(static_cast<int64_t>(secs));
}

std::optional<HttpTarget> http_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  HttpTarget t;
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    t.host = std::string(rest);
    t.path = "/";
  } else {
    t.host = std::string(rest.substr(0, slash));
    t.path = "/" + std::string(rest.substr(slash + 1));
  }
  t.connect = t.host.find(':') != std::string::npos ? t.host : t.host + ":80";
  return t;
}

// "Connection: close" matters to http_get, which takes the end of the stream as the end of the
// answer. An unset version is sent as "0".
std::string http_request_text(const HttpTarget& t) {
  const std::string_view v = VERSION();
  std::string out = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + "\r\nConnection: close\r\nUser-Agent: ormek-top/";
  out += v.empty() ? std::string_view("0") : v;
  out += "\r\n\r\n";
  return out;
}

namespace {

// Splits "host:port" at its last colon; brackets around an IPv6 host are dropped.
bool split_host_port(const std::string& a, std::string& host, std::string& port) {
  // The last colon is the one before the port: "[::1]:8080" gives "::1" and "8080".
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The host is later passed as a C string, which a NUL byte would cut short.
  if (host.empty() || port.empty() || host.find('\0') != std::string::npos) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Makes the socket non-blocking just for the connect, so that poll can bound the wait. True means
// connected and back to the original flags; the send loop in http_get counts on a blocking socket.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = ::connect(fd, addr, len);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc <= 0) return false;
    int err = 0;
    socklen_t el = sizeof err;
    // Poll reports only that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The Content-Length a response head announces (the first such line), none without one
// or when it is not a plain decimal number.
std::optional<std::size_t> declared_length(std::string_view head) {
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not count. The name stays in lower case, as the head's bytes are lowered before
  // comparing.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at < kName.size()) return std::nullopt;
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i];
    if (!match) continue;
    size_t i = at + kName.size();
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    std::size_t v = 0;
    const size_t first = i;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      // Up to this limit v * 10 + 9 still fits in size_t; beyond it the result is pinned to the
      // maximum instead of wrapping to a small length.
      if (v > (SIZE_MAX - 9) / 10) return SIZE_MAX;  // past any cap
      v = v * 10 + std::size_t(head[i] - '0');
    }
    if (i == first) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

// Rethrows the exception in flight to learn its type. The outer catch covers a failed allocation
// while the text is copied.
std::string current_exception_text(std::string_view none, std::string_view not_std) noexcept {
  try {
    const auto e = std::current_exception();
    if (!e) return std::string(none);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return std::string(not_std);
    }
  } catch (...) {
    return {};  // no memory left for the text
  }
}

std::optional<std::string> http_get(std::string_view url, std::chrono::milliseconds timeout) noexcept {
  try {
    auto t = http_target(url);
    if (!t) return std::nullopt;
    if (timeout.count() <= 0) return std::nullopt;
    const int64_t ms64 = std::min<int64_t>(timeout.count(), 4'294'967'295LL);
    // poll takes an int, and a negative one would wait without end, so the value is capped at the
    // largest int.
    const int poll_ms = static_cast<int>(std::min<int64_t>(ms64, 2'147'483'647LL));
    std::string host, port;
    if (!split_host_port(t->connect, host, port)) return std::nullopt;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
    // Frees the address list on every return path; it must outlive the connect, which reads the
    // address through `res`.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
    // Only the first address is tried.
    Fd s(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
    if (s.fd < 0) return std::nullopt;
    if (!connect_within(s.fd, res->ai_addr, res->ai_addrlen, poll_ms)) return std::nullopt;
    // The request and the whole answer share one deadline: a time-out per read alone would
    // let a host that sends a byte now and then hold the caller for as long as it likes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms64);
    // Bounds each blocking send: 2500 ms becomes 2 s and 500000 µs. A send that times out fails,
    // and the call gives nothing.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms64 / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms64 % 1000) * 1000);
    if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    const std::string req = http_request_text(*t);
    std::string_view left = req;
    while (!left.empty()) {
      // Without MSG_NOSIGNAL, a connection closed by the host would raise SIGPIPE, which ends the
      // process by default.
      const ssize_t n = ::send(s.fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    std::string out;
    char buf[16384];
    bool head_seen = false;
    for (;;) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      pollfd p{s.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining.count(), poll_ms)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;  // the deadline passed, or the poll failed
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      // The host's close is the one successful way out of this loop; a connection held open runs
      // into the deadline.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (out.size() + static_cast<size_t>(n) > kHttpGetMaxBytes) return std::nullopt;
      out.append(buf, static_cast<size_t>(n));
      // An answer that announces more than the cap is dropped at its head, before its body
      // is read into memory (a short read of it is no answer either).
      if (!head_seen) {
        // Searches from the start of `out`, as the blank line may be split across two reads.
        if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
          head_seen = true;
          const auto declared = declared_length(std::string_view(out).substr(0, end + 2));
          // Cannot wrap, because end + 4 is at most out.size(), already held to the cap. A
          // 200-byte head leaves 16777016 bytes for the body.
          if (declared && *declared > kHttpGetMaxBytes - (end + 4)) return std::nullopt;
        }
      }
    }
    // Checked on the whole answer, since a single read may end in the middle of a character.
    if (!vesk_core::is_valid_utf8(out)) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace ormek_top_base
