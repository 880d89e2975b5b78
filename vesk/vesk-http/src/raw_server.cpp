#include "vesk_http/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

// How a request of the threaded serve ended.
enum class ReadEnd {
  nothing,   // no byte arrived
  complete,  // `complete` said so, or the client ended its stream
  cut,       // a silent receive, the request's deadline or a read error
};

// Reads a request of the threaded serve: until `complete`, end of stream, an error, a
// silent receive or the request's deadline.
ReadEnd read_threaded(int fd, vesk_core::Bytes& buf, const RawListener::Complete& complete,
                      const RawListener::ThreadedLimits& limits) {
  const auto deadline = Clock::now() + limits.request_time;
  const size_t chunk_size = std::max<size_t>(limits.chunk, 1);
  // Every byte is written by recv before it is read, so the buffer is not cleared.
  const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
  // The first read does not wait for a poll: a client sends its request as soon as it
  // connects, so it is usually there by the time its connection is served.
  bool try_first = true;
  bool whole = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::min(left, limits.receive_time);
    if (wait.count() <= 0) break;
    if (!try_first) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, int(std::min<int64_t>(wait.count(), 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // an error or a silent spell
    }
    const bool first = std::exchange(try_first, false);
    const ssize_t n = ::recv(fd, chunk.get(), chunk_size, first ? MSG_DONTWAIT : 0);
    // Nothing there yet, or an error: the poll and the read after it decide, as for any read.
    if (n < 0 && (first || errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) whole = true;
    if (n <= 0) break;
    buf.insert(buf.end(), chunk.get(), chunk.get() + n);
    if (complete(buf)) {
      whole = true;
      break;
    }
  }
  if (buf.empty()) return ReadEnd::nothing;
  return whole ? ReadEnd::complete : ReadEnd::cut;
}

// After an answer to a client that is still sending (a head or body past a limit): the
// sending side is shut and what the client still sends is read and dropped for a short
// while, so unread request bytes do not turn the close into a reset that could destroy
// the answer before the client reads it.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  char sink[16'384];
  size_t dropped = 0;
  while (dropped < (4u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    dropped += size_t(n);
  }
}

// One accepted connection of the threaded serve. `shut` is set (under the flight's lock)
// when the accept loop displaced it; the descriptor stays open until its thread closes it.
struct Conn {
  int fd = -1;
  Clock::time_point since;
  std::atomic<bool> shut{false};
};

// One connection of the threaded serve, from its first read to the moment it may close.
void serve_connection(const Conn& conn, const RawListener::Complete& complete, const RawListener::ConnHandler& handler,
                      const RawListener::ThreadedLimits& limits) {
  const int c = conn.fd;
  vesk_core::Bytes request;
  const ReadEnd end = read_threaded(c, request, complete, limits);
  if (end == ReadEnd::nothing || (end == ReadEnd::cut && !limits.answer_cut)) return;
  // A displaced connection's stream was ended by the shut, not by its client.
  if (conn.shut.load(std::memory_order_relaxed)) return;
  std::optional<RawAnswer> answer;
  try {
    answer = handler(std::move(request), c);
  } catch (const std::exception&) {
    // A handler that failed answers nothing; the exception stays on this thread.
  }
  if (answer) {
    RawListener::Limits l;
    l.answer_time = limits.answer_time;
    l.answer_rate = limits.answer_rate;
    l.file_chunk = limits.file_chunk;
    write_answer(c, *answer, l);
  }
  // Only a client that is still sending needs the drain; the others close at once.
  int pending = 0;
  if (::ioctl(c, FIONREAD, &pending) == 0 && pending > 0 && !conn.shut.load(std::memory_order_relaxed))
    linger_close(c);
}

// The connection threads of one threaded serve, shared with them (they outlive the accept
// loop while connections run): accepted connections wait in `queue` for a thread; a thread
// that finishes one takes the next, or waits idle for a while and then ends, so a burst
// of clients does not pay a thread start per connection. `running` counts connections
// queued or being served; a finished one raises `freed` when the accept loop waits for a
// slot (`accept_waiting`), so the loop wakes without a write per connection otherwise.
struct Flight {
  Flight(RawListener::Complete c, RawListener::ConnHandler h, RawListener::ThreadedLimits l)
      : complete(std::move(c)), handler(std::move(h)), limits(l) {}
  ~Flight() {
    if (freed >= 0) ::close(freed);
  }
  const RawListener::Complete complete;
  const RawListener::ConnHandler handler;
  const RawListener::ThreadedLimits limits;
  std::atomic<size_t> running{0};
  std::atomic<bool> accept_waiting{false};
  int freed = -1;

  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable gone;  // the last connection thread ended
  std::deque<std::shared_ptr<Conn>> queue;  // guarded by mu
  // Every connection queued or being served, oldest first; a connection leaves it just
  // before its descriptor closes, so a shut from the accept loop never hits a reused one.
  std::deque<std::shared_ptr<Conn>> live;  // guarded by mu
  size_t threads = 0;     // guarded by mu
  size_t idle = 0;        // guarded by mu
  bool stopping = false;  // guarded by mu

  // Sequentially consistent with the accept loop's announce-then-recheck (`wait_for_slot`):
  // either the loop sees this slot free, or this sees the loop waiting and wakes it.
  void finished() {
    running.fetch_sub(1, std::memory_order_seq_cst);
    if (!accept_waiting.load(std::memory_order_seq_cst)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(freed, &one, sizeof one);
  }
  // True when every slot is taken; the loop then waits on `freed`, which a finished
  // connection raises from now on.
  bool wait_for_slot(size_t cap) {
    if (freed < 0 || running.load(std::memory_order_seq_cst) < cap) {
      accept_waiting.store(false, std::memory_order_relaxed);
      return false;
    }
    accept_waiting.store(true, std::memory_order_seq_cst);
    return running.load(std::memory_order_seq_cst) >= cap;
  }
};

constexpr auto kIdleThreadTime = std::chrono::seconds(30);

// Takes a connection out of the live list and closes it. The caller holds the lock.
void forget(Flight& f, const Conn& c) {
  const auto it = std::find_if(f.live.begin(), f.live.end(), [&](const auto& p) { return p.get() == &c; });
  if (it != f.live.end()) f.live.erase(it);
  ::close(c.fd);
}

// When every slot is taken and a client waits: shuts the connection held longest once it
// has been held `after`, so its thread ends and frees the slot. Returns how long to wait
// before asking again (none: nothing to shut now, wait for a slot).
std::optional<std::chrono::milliseconds> displace_oldest(Flight& f, std::chrono::milliseconds after) {
  std::lock_guard lock(f.mu);
  // One at a time: a connection shut earlier is still on its way out.
  if (std::any_of(f.live.begin(), f.live.end(), [](const auto& c) { return c->shut.load(); })) return std::nullopt;
  if (f.live.empty()) return std::nullopt;
  Conn& oldest = *f.live.front();
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest.since);
  if (held < after) return after - held;
  oldest.shut.store(true);
  ::shutdown(oldest.fd, SHUT_RDWR);
  return std::nullopt;
}

void connection_thread(std::shared_ptr<Flight> f) {
  std::unique_lock lock(f->mu);
  for (;;) {
    ++f->idle;
    const bool got = f->ready.wait_for(lock, kIdleThreadTime, [&] { return !f->queue.empty() || f->stopping; });
    --f->idle;
    if (!got || f->queue.empty()) break;
    std::shared_ptr<Conn> c = std::move(f->queue.front());
    f->queue.pop_front();
    lock.unlock();
    serve_connection(*c, f->complete, f->handler, f->limits);
    lock.lock();
    forget(*f, *c);
    f->finished();
  }
  if (--f->threads == 0) f->gone.notify_all();
}

// Hands an accepted connection to an idle thread, or to a new one while fewer than the
// cap exist. False when no thread could be started for it (the caller closes it).
bool dispatch(const std::shared_ptr<Flight>& f, std::shared_ptr<Conn> c, size_t cap) {
  {
    std::lock_guard lock(f->mu);
    f->live.push_back(c);
    f->queue.push_back(std::move(c));
    if (f->idle <= f->queue.size() - 1) {
      if (f->threads >= cap) return true;  // a busy thread takes it when it is done
      try {
        std::thread(connection_thread, f).detach();
        ++f->threads;
        return true;
      } catch (const std::system_error&) {
        f->queue.pop_back();
        f->live.pop_back();
        return false;
      }
    }
  }
  // Woken after the lock is released, so the idle thread does not wake only to wait for it.
  f->ready.notify_one();
  return true;
}

void drain_event(int fd) {
  uint64_t v = 0;
  [[maybe_unused]] const ssize_t r = ::read(fd, &v, sizeof v);
}

}  // namespace

vesk_core::Result<std::shared_ptr<RawStop>, std::string> RawStop::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return vesk_core::Err(sys_error());
  return std::shared_ptr<RawStop>(new RawStop(fd));
}
RawStop::~RawStop() {
  if (fd_ >= 0) ::close(fd_);
}
void RawStop::raise() noexcept {
  raised_.store(true, std::memory_order_relaxed);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(fd_, &one, sizeof one);
}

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

namespace {

// A listening IPv4 socket on `address`:`port` (0: any free port) and the port it holds.
vesk_core::Result<std::pair<int, uint16_t>, std::string> listen_ipv4(uint32_t address, uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vesk_core::Err(sys_error());
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    std::string e = sys_error();
    ::close(fd);
    return vesk_core::Err(std::move(e));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::pair<int, uint16_t>(fd, port);
  return std::pair<int, uint16_t>(fd, ntohs(a.sin_port));
}

}  // namespace

vesk_core::Result<RawListener, std::string> RawListener::bind_loopback(uint16_t port) {
  // The backlog holds the clients that wait while every connection slot is busy.
  auto l = listen_ipv4(INADDR_LOOPBACK, port, 1024);
  if (!l.ok()) return vesk_core::Err(l.error());
  return RawListener(l->first, l->second);
}

vesk_core::Result<RawListener, std::string> RawListener::bind_ipv4(const std::string& host, uint16_t port) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return vesk_core::Err("bad IPv4 address: " + host);
  auto l = listen_ipv4(ntohl(a.s_addr), port, 1024);
  if (!l.ok()) return vesk_core::Err(l.error());
  return RawListener(l->first, l->second);
}

vesk_core::Result<void, std::string> RawListener::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return vesk_core::Err(sys_error());
  return {};
}

void RawListener::serve_threaded(Complete complete, ConnHandler handler, ThreadedLimits limits,
                                 std::shared_ptr<RawStop> stop) {
  auto flight = std::make_shared<Flight>(std::move(complete), std::move(handler), limits);
  flight->freed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Accepts must never block the loop: a client that resets between poll and accept.
  (void)set_nonblocking();
  const size_t cap = std::max<size_t>(limits.max_in_flight, 1);
  const bool displace = limits.displace_after.count() > 0;
  while (!stop->raised()) {
    const bool full = flight->wait_for_slot(cap);
    // While full, a displacing serve watches the listener too, to learn that a client
    // waits; that client is accepted once the displaced connection's slot is free.
    nfds_t watched = 2;
    int timeout = -1;
    if (full && displace) {
      pollfd w{fd_, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) {
        if (const auto recheck = displace_oldest(*flight, limits.displace_after))
          timeout = int(std::min<int64_t>(recheck->count(), 60'000));
      } else {
        watched = 3;
      }
    }
    pollfd p[3] = {{stop->event_fd(), POLLIN, 0}, {full ? flight->freed : fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int r = ::poll(p, watched, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop->raised()) break;
    if (full) {
      if (p[1].revents != 0) drain_event(flight->freed);
      continue;
    }
    if (p[1].revents == 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, whatever the listener is
    if (c < 0) continue;  // nothing waiting after all, or a client that left: poll again
    auto conn = std::make_shared<Conn>();
    conn->fd = c;
    conn->since = Clock::now();
    flight->running.fetch_add(1, std::memory_order_acq_rel);
    if (!dispatch(flight, conn, cap)) {
      // No thread for it: the client sees its connection closed.
      ::close(c);
      flight->finished();
    }
  }
  ::close(std::exchange(fd_, -1));
  // Idle connection threads end now; busy ones get a moment to finish their connection
  // (and any queued), then what is still open is shut. The serve returns once every
  // connection thread has ended, so none outlives its caller's teardown (a process that
  // exits with them still running races their last steps); a handler that never returns
  // is given up on after the second wait.
  std::unique_lock lock(flight->mu);
  flight->stopping = true;
  flight->ready.notify_all();
  const auto ended = [&] { return flight->threads == 0; };
  if (flight->gone.wait_for(lock, std::chrono::seconds(1), ended)) return;
  for (const auto& c : flight->live) {
    c->shut.store(true);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  flight->gone.wait_for(lock, std::chrono::seconds(1), ended);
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
