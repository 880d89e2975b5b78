// A scripted model server on 127.0.0.1 for the chat tests: each request takes the next
// scripted reply (a whole answer, or a chunked line stream whose steps may wait on a gate
// the test opens, ending whole, cut off, or held open), and every request is recorded. It
// can stop listening and listen again on the same port (a server that is down, then
// started). Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ormek_top::testing {

// A one-way door: wait() returns once open() was called (or the server stops).
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot check it and then sleep through the
  // notification. It is not reset, so later waits return at once and opening twice is harmless.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct StubReply {
  enum class End { whole, cut, hold };
  int status = 200;
  std::string body;                 // a whole answer (when `lines` is empty)
  std::vector<std::string> lines;   // a chunked stream: each line sent with its line feed
  std::shared_ptr<Gate> gate;       // waited on before line `gate_before`
  // Counted from 0. The response head goes out before this wait, and an index past the last line
  // means no wait at all.
  size_t gate_before = 0;
  // `whole` sends the closing zero chunk, `cut` closes without it, and `hold` keeps the socket
  // open until the peer or the destructor ends it.
  End end = End::whole;
  std::string content_type = "application/json";  // of a whole answer

  static StubReply json(int status, std::string body) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // With an empty `lines`, serve() takes the reply for a whole answer with an empty body and
  // ignores `end`.
  static StubReply stream(std::vector<std::string> lines, End end = End::whole) {
    StubReply r;
    r.lines = std::move(lines);
    r.end = end;
    return r;
  }
};

struct StubRequest {
  std::string head;  // request line and headers
  std::string body;
};

class ModelServerStub {
 public:
  ModelServerStub() {
    ::signal(SIGPIPE, SIG_IGN);
    listen_on(0);
  }
  // The order matters: accepting ends first so that no new connection thread appears, then the
  // shutdowns wake threads blocked in recv and the opened gates wake those in wait(), and only
  // then can the joins finish.
  ~ModelServerStub() {
    stop_listening();
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& g : gates_) g->open();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      // The threads are moved out so that they are joined without the mutex, which finish() needs
      // on each of them.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  ModelServerStub(const ModelServerStub&) = delete;
  ModelServerStub& operator=(const ModelServerStub&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void push(StubReply r) {
    std::lock_guard l(mu_);
    // The stub keeps its own reference, so the destructor can open the gate of a reply that a
    // connection has already taken.
    if (r.gate) gates_.push_back(r.gate);
    replies_.push_back(std::move(r));
  }
  std::vector<StubRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // The port refuses connections until listen_again().
  void stop_listening() {
    // Makes a second call harmless, as when a test stopped listening before the destructor runs.
    // Below, the shutdown makes accept4 fail, and the thread is joined before the descriptor is
    // closed. Connections already accepted go on being served.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    fd_ = -1;
  }
  // Call it after stop_listening(): assigning to a thread that is still joinable terminates the
  // program.
  void listen_again() { listen_on(port_); }

 private:
  void listen_on(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("model server stub cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the system chose a free port. Keeping its number is what lets listen_again()
    // return to it.
    port_ = ntohs(a.sin_port);
    const int fd = fd_;
    accept_ = std::thread([this, fd] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Descriptor and thread are recorded under one lock, so the destructor sees both or
        // neither.
        std::lock_guard l(mu_);
        open_.push_back(c);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }

  bool write_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[16384];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      // Until the blank line is found the needed length is unknown. A head ending at 100 with a
      // Content-Length of 20 gives 100 + 4 + 20 = 124 bytes; the `continue` then tests whether
      // they have already arrived.
      if (need == std::string::npos) {
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t length = 0;
          const size_t at = in.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
          need = end + 4 + length;
          continue;
        }
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return finish(c);
      in.append(buf, static_cast<size_t>(n));
    }
    const size_t head_end = in.find("\r\n\r\n");
    StubReply r;
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is sent, so a client that has its reply finds its request in
      // requests(). A request cut short is not recorded and uses up no reply.
      requests_.push_back({in.substr(0, head_end), in.substr(head_end + 4)});
      if (replies_.empty()) {
        r = StubReply::json(500, "{\"error\":\"no scripted reply\"}");
      } else {
        r = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    const std::string status_line = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
    if (r.lines.empty()) {
      write_all(c, status_line + "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + r.body);
      return finish(c);
    }
    const std::string head = status_line +
                             "Content-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n";
    if (!write_all(c, head))
      return finish(c);
    for (size_t i = 0; i < r.lines.size(); ++i) {
      if (r.gate && i == r.gate_before) r.gate->wait();
      const std::string line = r.lines[i] + "\n";
      char size[32];
      // The chunk size is in hexadecimal and counts the line feed: the line "abc" is sent as size
      // 4.
      std::snprintf(size, sizeof size, "%zx\r\n", line.size());
      if (!write_all(c, size + line + "\r\n")) return finish(c);
    }
    if (r.end == StubReply::End::whole) write_all(c, "0\r\n\r\n");
    if (r.end == StubReply::End::hold)
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    finish(c);
  }

  void finish(int c) {
    // Removal and close share the lock, so the destructor cannot shut down a number that was
    // closed and given to another descriptor.
    std::lock_guard l(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (*it == c) {
        open_.erase(it);
        break;
      }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<int> open_;
  std::deque<StubReply> replies_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<StubRequest> requests_;
};

// Sets and unsets environment variables for one test; restores them at the end.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Newest first: if a variable was set twice, the value from before the first call is restored
    // last and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    // An absent variable is saved as nullopt, which keeps it apart from one set to an empty
    // string.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ormek_top::testing
