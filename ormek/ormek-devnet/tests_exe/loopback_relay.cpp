// The relay thread: a poll loop over the wake pipe, the links' listeners and every
// forwarded connection pair, all sockets non-blocking.
#include "loopback_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ormek_devnet::test {

namespace {

// What one direction may hold before the relay stops reading its source (back-pressure
// instead of unbounded memory when a node stops reading).
constexpr size_t kMaxPending = 1 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool unix_address(const std::string& path, sockaddr_un& a) {
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// One forwarded connection: side 0 is the dialer, side 1 the target. pending[d] holds
// bytes read from the other side that still have to be written to side d.
struct LoopbackRelay::Pair {
  size_t link = 0;
  int fd[2] = {-1, -1};
  bool connecting = true;     // side 1's connect has not completed yet
  bool read_eof[2] = {false, false};
  bool write_shut[2] = {false, false};
  std::string pending[2];
  bool dead = false;

  ~Pair() {
    close_fd(fd[0]);
    close_fd(fd[1]);
  }
  bool done() const { return dead || (write_shut[0] && write_shut[1]); }
};

vesk_core::Result<std::unique_ptr<LoopbackRelay>, std::string> LoopbackRelay::start(const std::vector<LinkPlan>& plans) {
  std::unique_ptr<LoopbackRelay> r(new LoopbackRelay());
  auto fail = [](const std::string& what) { return vesk_core::Err(what + ": " + std::strerror(errno)); };
  if (::pipe2(r->wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail("pipe");
  for (const auto& plan : plans) {
    auto link = std::make_unique<Link>();
    link->target = plan.target;
    if (!plan.target.netns.empty()) {
      // A name of /run/netns only: never a path of the caller's choosing.
      if (plan.target.netns.find('/') != std::string::npos || plan.target.netns.starts_with("."))
        return vesk_core::Err("bad network namespace name: " + plan.target.netns);
      if (r->home_netns_ < 0 && (r->home_netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) < 0)
        return fail("opening this thread's network namespace");
      link->netns_fd = ::open(("/run/netns/" + plan.target.netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (link->netns_fd < 0) return fail("opening network namespace " + plan.target.netns);
    }
    const bool unix_end = !plan.listen.path.empty();
    link->listen_fd = ::socket(unix_end ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->listen_fd < 0) return fail("socket");
    // The link owns its descriptor from here: the relay's destructor closes it on errors.
    Link& l = *link;
    r->links_.push_back(std::move(link));
    if (unix_end) {
      sockaddr_un a{};
      if (!unix_address(plan.listen.path, a)) return vesk_core::Err("socket path too long: " + plan.listen.path);
      ::unlink(plan.listen.path.c_str());  // a socket file left by an earlier run
      if (::bind(l.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.listen_fd, 64) != 0)
        return fail("listening on " + plan.listen.path);
      l.listen_path = plan.listen.path;
    } else {
      auto a = loopback(plan.listen.port);
      if (plan.listen.any_address) a.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t len = sizeof a;
      const int one = 1;
      ::setsockopt(l.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(l.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.listen_fd, 64) != 0 ||
          ::getsockname(l.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail("listening on 127.0.0.1:" + std::to_string(plan.listen.port));
      l.listen_port = ntohs(a.sin_port);
    }
  }
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

vesk_core::Result<std::unique_ptr<LoopbackRelay>, std::string> LoopbackRelay::start(const std::vector<uint16_t>& targets) {
  std::vector<LinkPlan> plans;
  for (uint16_t t : targets) plans.push_back({Endpoint::tcp(0), Endpoint::tcp(t)});
  return start(plans);
}

LoopbackRelay::~LoopbackRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const char b = 0;
  if (thread_.joinable()) {
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  pairs_.clear();
  close_fd(home_netns_);
  for (auto& l : links_) {
    close_fd(l->netns_fd);
    close_fd(l->listen_fd);
    if (!l->listen_path.empty()) ::unlink(l->listen_path.c_str());
  }
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void LoopbackRelay::set_cut(size_t i, bool cut) {
  std::unique_lock lock(mu_);
  commands_.emplace_back(i, cut);
  const uint64_t ticket = ++requested_;
  const char b = 0;
  (void)!::write(wake_[1], &b, 1);  // a full pipe already wakes the thread
  applied_cv_.wait(lock, [&] { return applied_ >= ticket || stopping_; });
}

void LoopbackRelay::accept_on(size_t i) {
  Link& l = *links_[i];
  while (true) {
    const int fd = ::accept4(l.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that died before we took it
    if (l.cut) {
      ::close(fd);
      continue;
    }
    auto p = std::make_unique<Pair>();
    p->link = i;
    p->fd[0] = fd;
    const bool unix_end = !l.target.path.empty();
    // A socket belongs to the namespace it was made in, whichever thread uses it later: the
    // relay thread steps into the target's namespace for the socket call alone.
    if (l.netns_fd >= 0 && ::setns(l.netns_fd, CLONE_NEWNET) != 0) continue;
    p->fd[1] = ::socket(unix_end ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.netns_fd >= 0 && ::setns(home_netns_, CLONE_NEWNET) != 0) {
      // Never left listening or dialling from the wrong namespace.
      std::lock_guard lock(mu_);
      stopping_ = true;
      return;
    }
    if (p->fd[1] < 0) continue;  // the pair's destructor closes the dialer's side
    int rc = -1;
    if (unix_end) {
      sockaddr_un a{};
      if (unix_address(l.target.path, a)) rc = ::connect(p->fd[1], reinterpret_cast<const sockaddr*>(&a), sizeof a);
      else errno = ENAMETOOLONG;
    } else {
      const auto a = loopback(l.target.port);
      rc = ::connect(p->fd[1], reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) {
      p->connecting = false;
    } else if (errno != EINPROGRESS) {  // a Unix socket with a full backlog says EAGAIN: no connection
      continue;  // nothing listens there (a node that is down): the dialer sees the close
    }
    l.forwarded.fetch_add(1);
    pairs_.push_back(std::move(p));
  }
}

void LoopbackRelay::run() {
  std::vector<pollfd> fds;
  // For every pollfd past the wake pipe and the listeners: its pair and side.
  std::vector<std::pair<Pair*, int>> owner;
  char buf[65536];
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      for (auto [i, cut] : commands_) {
        links_[i]->cut = cut;
        if (cut)
          for (auto& p : pairs_)
            if (p->link == i) p->dead = true;
      }
      commands_.clear();
      // Closed before cut() returns: its caller may count on the connections being gone.
      std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->done(); });
      applied_ = requested_;
    }
    applied_cv_.notify_all();

    fds.clear();
    owner.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& l : links_) fds.push_back({l->listen_fd, POLLIN, 0});
    for (auto& p : pairs_) {
      for (int d = 0; d < 2; ++d) {
        short ev = 0;
        const int other = 1 - d;
        if (d == 1 && p->connecting) {
          ev = POLLOUT;
        } else if (!p->connecting) {
          if (!p->read_eof[d] && p->pending[other].size() < kMaxPending) ev |= POLLIN;
          if (!p->pending[d].empty()) ev |= POLLOUT;
        }
        // A side done both ways reports POLLHUP for ever: leave it out of the poll.
        const bool finished = p->read_eof[d] && p->write_shut[d];
        fds.push_back({finished ? -1 : p->fd[d], ev, 0});
        owner.emplace_back(p.get(), d);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 0; i < links_.size(); ++i)
      if (fds[1 + i].revents & POLLIN) accept_on(i);

    const size_t first = 1 + links_.size();
    for (size_t k = 0; k < owner.size(); ++k) {
      auto [p, d] = owner[k];
      const short rev = fds[first + k].revents;
      if (p->dead || rev == 0) continue;
      const int other = 1 - d;
      if (d == 1 && p->connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p->fd[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) p->dead = true;
        else p->connecting = false;
        continue;
      }
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(p->fd[d], buf, sizeof buf, 0);
        if (n > 0) {
          p->pending[other].append(buf, size_t(n));
        } else if (n == 0) {
          p->read_eof[d] = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          p->dead = true;  // a reset on one side resets the whole connection
          continue;
        }
      }
      if (p->connecting) continue;  // nothing can be written to the target yet
      for (int t = 0; t < 2 && !p->dead; ++t) {
        std::string& out = p->pending[t];
        while (!out.empty()) {
          const ssize_t n = ::send(p->fd[t], out.data(), out.size(), MSG_NOSIGNAL);
          if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) p->dead = true;
            break;
          }
          out.erase(0, size_t(n));
        }
        // The source side closed its writing half and everything it sent is through:
        // pass the half-close on.
        if (!p->dead && out.empty() && p->read_eof[1 - t] && !p->write_shut[t]) {
          ::shutdown(p->fd[t], SHUT_WR);
          p->write_shut[t] = true;
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  stopping_ = true;
  applied_cv_.notify_all();
}

}  // namespace ormek_devnet::test
