// An HTTPS release host of our own on 127.0.0.1 for the update test: a certificate made
// for 127.0.0.1 at start (its file is the client's trusted authority), one thread per
// connection, files by path, Connection: close. Same interface as ReleaseHost. A port of
// 0 takes a free one; a given port that is taken leaves the host not listening.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk_platform/process.hpp"

namespace ormek_top::testing {

// One thread accepts and hands each connection to a thread of its own, which answers a single
// request and closes. The test may change files or read the request log meanwhile: files_, asked_,
// dynamic_ and conns_ are shared between threads and guarded by mu_. The TLS context, socket and
// port are set before the accept thread starts.
class TlsReleaseHost {
 public:
  explicit TlsReleaseHost(uint16_t port = 0, std::string prefix = "/downloads") : prefix_(std::move(prefix)) {
    dir_ = std::filesystem::temp_directory_path() / ("ormek-top-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    vesk_platform::ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    // The certificate signs itself, so the same file serves as the client's authority. The
    // subjectAltName entry is needed because clients match an IP address against it. With -nodes
    // the key is stored unencrypted and loads without a passphrase.
    auto r = vesk_platform::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir_ / "key.pem").string(), "-out", ca_file(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        o);
    // A process that ended without an exit code counts as failed, through value_or(1).
    if (!r.ok() || r->exit_code.value_or(1) != 0) throw std::runtime_error("openssl req failed");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, ca_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS context");
    // Close-on-exec keeps programs started by the test from inheriting the socket and holding the
    // port open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    // Reads back the port the kernel chose when 0 was asked for, since base() needs the real
    // number.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when mu_, conns_ and the other members declared after
    // accept_ already exist.
    accept_ = std::thread([this] { run(); });
  }
  ~TlsReleaseHost() {
    // Set before the socket is shut down, so that the failing accept4 is read as the end and not
    // retried.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the connection threads, so that conns_ can no longer grow while it is walked.
    accept_.join();
    {
      std::lock_guard l(mu_);
      for (auto& t : conns_) t.join();
    }
    SSL_CTX_free(ctx_);
    std::filesystem::remove_all(dir_);
  }

  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  bool listening() const { return listening_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + prefix_; }
  // The host keeps one shared copy of each body: the update test serves builds of
  // hundreds of MB, and a copy per request would hold several at once.
  void put(const std::string& name, std::string body) {
    put(name, std::make_shared<const std::string>(std::move(body)));
  }
  void put(const std::string& name, std::shared_ptr<const std::string> body) {
    std::lock_guard l(mu_);
    // Replacing or removing a body does not disturb a response under way, which holds its own
    // shared pointer to the old one.
    files_[prefix_ + "/" + name] = std::move(body);
  }
  // Answers a request target (path with query) no put file names: a body, or none for 404.
  void answer_with(std::function<std::optional<std::string>(const std::string& target)> f) {
    std::lock_guard l(mu_);
    dynamic_ = std::move(f);
  }
  void remove(const std::string& name) {
    std::lock_guard l(mu_);
    files_.erase(prefix_ + "/" + name);
  }
  // Counts requests for the path whatever the answer, 404 included. Queries are not part of the
  // comparison.
  size_t asked(const std::string& name) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& p : asked_)
      if (p == prefix_ + "/" + name) ++n;
    return n;
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that refuses the certificate fails here, so its attempt never shows up in asked().
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // The target stands between the first two spaces: "GET /downloads/a?x=1 HTTP/1.1" gives
      // "/downloads/a?x=1" as target and "/downloads/a" as path.
      const size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      std::string target = sp1 == std::string::npos ? "" : in.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string path = target.substr(0, target.find('?'));
      std::string status = "404 Not Found";
      std::shared_ptr<const std::string> body = std::make_shared<const std::string>("not found");
      {
        std::lock_guard l(mu_);
        asked_.push_back(path);
        auto it = files_.find(path);
        if (it != files_.end()) {
          status = "200 OK";
          body = it->second;
        }
      }
      std::function<std::optional<std::string>(const std::string&)> dynamic;
      if (status != "200 OK") {
        std::lock_guard l(mu_);
        // Copied under the lock but called after its release, so the function may itself call
        // put() or asked() without blocking on mu_.
        dynamic = dynamic_;
      }
      if (dynamic)
        if (auto made = dynamic(target)) {
          status = "200 OK";
          body = std::make_shared<const std::string>(std::move(*made));
        }
      const std::string head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body->size()) +
                               "\r\nConnection: close\r\n\r\n";
      if (write_all(ssl, head)) (void)write_all(ssl, *body);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  static bool write_all(SSL* ssl, std::string_view out) {
    size_t off = 0;
    while (off < out.size()) {
      // SSL_write takes an int length, so each call offers at most 1 MiB. A body of 2.5 MiB goes
      // out in three or more writes.
      const int n = SSL_write(ssl, out.data() + off, static_cast<int>(std::min<size_t>(out.size() - off, 1 << 20)));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  std::string prefix_;
  bool listening_ = false;
  std::filesystem::path dir_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::vector<std::string> asked_;
  std::function<std::optional<std::string>(const std::string&)> dynamic_;
};

}  // namespace ormek_top::testing
